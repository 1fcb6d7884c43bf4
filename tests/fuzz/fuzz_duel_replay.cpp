// The replay readers on any bytes: a clear verdict, never a crash, and the
// one that builds the replay in memory and the one `check` streams agree
// on what the bytes are.
#include <cstddef>
#include <cstdint>
#include <string>

#include "replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    duel::replay r;
    std::string error;
    const bool built = duel::parse_replay({data, size}, r, error);
    if (!built && (error.empty() || error.find('\n') != std::string::npos))
        __builtin_trap();
    const duel::check_result c = duel::check_replay({data, size}, nullptr);
    const duel::check_verdict v = duel::verdict_of(c);
    if (v.line.empty() || v.line.find('\n') != std::string::npos)
        __builtin_trap();
    if (v.status != 0 && v.status != 1 && v.status != 3)
        __builtin_trap();
    // Both read the same records up to where check stops.
    if (c.in_sync && (c.status == duel::replay_status::complete) != (built && !r.cut_short))
        __builtin_trap();
    if (c.in_sync && (c.status == duel::replay_status::cut_short) != (built && r.cut_short))
        __builtin_trap();
    return 0;
}
