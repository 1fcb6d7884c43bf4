// Always-on assertions for the platform layer.
//
// A failed check writes the expression exactly as written in the source, the
// source file and the line to standard error, then aborts. NDEBUG does not
// turn it off: a broken contract in the platform layer must never run on.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void tg_assert_fail(const char* expr, const char* file, int line);

#ifdef __cplusplus
}
#endif

#define TG_ASSERT(expr) ((expr) ? (void)0 : tg_assert_fail(#expr, __FILE__, __LINE__))

// For the rare check whose documented text cannot be spelled literally in
// C++ (a C compound literal, say): the condition is evaluated, the given
// text is what a failure reports.
#define TG_ASSERT_TEXT(expr, text) ((expr) ? (void)0 : tg_assert_fail(text, __FILE__, __LINE__))
