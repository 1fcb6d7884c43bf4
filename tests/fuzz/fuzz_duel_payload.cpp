// Feeds arbitrary payloads to the duel's reader, and checks what must hold
// whatever arrives.
//
// Input: one mode byte, then the payload. Mode bit 0: read with the
// session's keys (otherwise with none, as before a session). Bit 1: the
// harness appends the right tag under the session key, so the search gets
// past the tag to the records. A state read as valid is written again and
// must give the same bytes; its records are then taken into a stream and
// replayed into the other snake's view as the program does.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "duel.h"
#include "siphash.h"

namespace {

#define check(ok)                                                                 \
    do {                                                                          \
        if (!(ok)) {                                                              \
            std::fprintf(stderr, "fuzz_duel_payload.cpp:%d: %s\n", __LINE__, #ok); \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

const duel::session_keys kKeys{0x0badf00d, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (mode & 2) {
        uint8_t tag[8];
        siphash_impl(bytes.data(), bytes.size(), kKeys.key.data(), tag, sizeof tag);
        bytes.insert(bytes.end(), tag, tag + 8);
    }
    static duel::payload p;
    const duel::verdict v = duel::decode_payload(bytes, (mode & 1) ? &kKeys : nullptr, p);
    if (v != duel::verdict::ok)
        return 0;
    if (p.k != duel::kind::state) {
        check(p.k == duel::kind::hello || p.k == duel::kind::accept);
        return 0;
    }
    check(mode & 1);
    check(p.session == kKeys.session);
    check(p.count <= duel::max_records_per_packet);

    // The same records written again give the same bytes, when they fit in
    // one datagram.
    static duel::stream_sender s;
    s.pending.clear();
    s.first_unacked = p.first_id;
    for (std::size_t i = 0; i < p.count; ++i) {
        check(std::isfinite(p.records[i].pos[0]) && std::isfinite(p.records[i].pos[1]));
        check(std::isfinite(p.records[i].heading));
        check(duel::stream_push(s, p.records[i]));
    }
    if (bytes.size() <= duel::max_payload) {
        uint8_t again[duel::max_payload];
        uint32_t end_id = 0;
        const std::size_t n = duel::encode_state(again, kKeys, p.sender_ms, s, end_id);
        check(n == bytes.size() && std::memcmp(again, bytes.data(), n) == 0);
        check(end_id == static_cast<uint32_t>(p.first_id + p.count));  // ids wrap
    }

    // Taken from the start of a stream and shown as the program shows it.
    duel::stream_receiver r;
    r.next_id = p.first_id;
    const auto taken = duel::stream_take(r, p);
    check(taken.size() == p.count);
    check(duel::stream_take(r, p).empty());
    static std::unique_ptr<duel::peer_view> view = [] {
        auto v = std::make_unique<duel::peer_view>();
        duel::reset_view(*v);
        return v;
    }();
    duel::reset_view(*view);
    for (const duel::record& rec : taken)
        check(duel::view_receive(*view, rec));
    duel::view_clock(*view, 0, p.sender_ms);
    // A first frame, then one long after the newest record's time.
    duel::view_advance(*view, 0, 16);
    duel::view_advance(*view, 1e12, 1e12);
    check(view->queue.empty());
    check(view->body.snake_verts.size() == 2 * (view->body.length() + 1));
    return 0;
}
