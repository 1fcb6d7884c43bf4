/*
 * Reports a failed check, then kills the process.
 */
#include "tg_assert.h"

#include <cstdio>
#include <cstdlib>

extern "C" void tg_assert_fail(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "assertion failed: %s (%s:%d)\n", expr, file, line);
    // abort() need not flush buffered streams.
    std::fflush(stderr);
    std::abort();
}
