// A live match under any sequence of messages from the other sides: each
// input is a sequence of (length byte, message) with a clock step and the
// sending side's place between them, fed to one match_link (a host or a
// joining side of two to four players) that keeps running and sending.
// Whatever arrives, it never predicts past the limit, never sends more
// than one datagram holds, and its tick and acknowledgements only move
// forward.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t setup = data && size ? data[0] : 0;
    duel::start_message start{size, duel::winning_score, 2 + (setup >> 1) % 3, 1};
    const int local = setup & 1 ? 1 + (setup >> 3) % (start.players - 1) : 0;
    auto link = std::make_unique<duel::match_link>(start, local, 0.0);
    double now = 0;
    uint64_t last_tick = 0;
    uint64_t last_known = 0;
    uint8_t out[duel::max_message];
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::size_t len = data[at];
        now += (data[at + 1] & 15) / 60.0;
        const int from = local == 0 ? 1 + (data[at + 1] >> 4) % (start.players - 1) : 0;
        at += 2;
        const std::size_t n = len < size - at ? len : size - at;
        link->receive_from(from, {data + at, n}, now);
        at += n;
        if (local == 0 && (data[at - 1 < size ? at - 1 : 0] & 0xf0) == 0xf0)
            link->leave(from);
        link->run(now, duel::quantize(dvec2(0.5, 0.5), false));
        duel::match_link::confirmed_tick c;
        while (link->next_confirmed(c)) {
        }
        const duel::rollback& sim = link->sim();
        if (sim.tick() < last_tick || sim.remote_known() < last_known ||
            sim.tick() > sim.remote_known() + duel::max_prediction || link->acked() > sim.tick())
            __builtin_trap();
        last_tick = sim.tick();
        last_known = sim.remote_known();
        for (int p = 0; p < start.players; ++p) {
            if (p == local || (local != 0 && p != 0))
                continue;
            const std::size_t sent = link->outgoing_to(p, out, now);
            if (sent == 0 || sent > duel::max_message)
                __builtin_trap();
        }
    }
    return 0;
}
