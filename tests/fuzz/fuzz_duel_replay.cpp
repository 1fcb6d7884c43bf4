// The replay reader on any bytes: a clear verdict, never a crash; what it
// accepts is run (a bounded number of ticks) as `check` would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    duel::replay r;
    std::string error;
    if (!duel::parse_replay({data, size}, r, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            __builtin_trap();
        return 0;
    }
    std::size_t ticks = 0;
    for (const duel::replay_match& m : r.matches)
        ticks += m.ticks.size();
    if (ticks <= 2000)
        duel::check_replay(r, nullptr);
    return 0;
}
