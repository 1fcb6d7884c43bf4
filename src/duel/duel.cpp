/*
 * Packs game records into datagrams, gets them to the peer in order although packets may be lost,
 * and replays them into a delayed, smoothed view of the other snake. On the sending side records
 * wait in a stream_sender: send_state packs them starting from the oldest unacknowledged one, and
 * stream_acks drops them once a packet that carried them is acknowledged. On the receiving side
 * decode_payload checks a datagram, receive_state hands on the records not seen before, and
 * view_receive queues them until view_advance reaches their time. view_advance does nothing until
 * view_clock has had a first sample. The apple and collision rules, the trace line and the
 * argument parser stand apart from that stream.
 */
#include "duel.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "sat2d.h"
#include "siphash.h"

namespace duel {

namespace {

// 4 + 1 + 1 + 2 + 4 bytes; put_common and decode_payload must keep the same order and widths.
constexpr std::size_t common_bytes = 12;                 // magic, kind, version, count, session
constexpr std::size_t hello_bytes = common_bytes + 8;
constexpr std::size_t accept_bytes = common_bytes + 8 + 16 + tag_bytes;
constexpr std::size_t state_head_bytes = common_bytes + 8;  // first id, sender ms
// A position or heading further out than this is no snake's.
constexpr double coordinate_limit = 1e6;

// Little-endian writer and reader over a byte span; the reader remembers
// running past the end instead of reading there.
struct writer {
    // Nothing here checks for room, so the caller must pass a span large enough for the whole
    // packet.
    std::span<uint8_t> out;
    std::size_t at = 0;

    template <typename T>
    void put(T v)
    {
        // Unsigned types only, so that the shifts below split the value into bytes without a sign
        // getting in the way.
        static_assert(std::is_unsigned_v<T>);
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out[at + i] = static_cast<uint8_t>(v >> (8 * i));
        at += sizeof(T);
    }
    void put_double(double v) { put(std::bit_cast<uint64_t>(v)); }
    void put_bytes(std::span<const uint8_t> b)
    {
        std::memcpy(out.data() + at, b.data(), b.size());
        at += b.size();
    }
};

struct reader {
    std::span<const uint8_t> in;
    std::size_t at = 0;
    bool overrun = false;

    template <typename T>
    T get()
    {
        // at never passes in.size(), so the subtraction cannot wrap. After an overrun at stays at
        // the end and further reads give 0, which lets callers read several fields and check
        // overrun once.
        if (in.size() - at < sizeof(T)) {
            overrun = true;
            at = in.size();
            return 0;
        }
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v = static_cast<T>(v | (static_cast<T>(in[at + i]) << (8 * i)));
        at += sizeof(T);
        return v;
    }
    double get_double() { return std::bit_cast<double>(get<uint64_t>()); }
};

// out[0] becomes the lowest byte of the result, and the writer puts the lowest byte first, so the
// tag travels in the byte order siphash_impl produced.
uint64_t tag_of(std::span<const uint8_t> bytes, const key128& key)
{
    uint8_t out[8];
    siphash_impl(bytes.data(), bytes.size(), key.data(), out, sizeof out);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | out[i];
    return v;
}

void put_common(writer& w, kind k, uint16_t count, uint32_t session)
{
    w.put(magic);
    w.put(static_cast<uint8_t>(k));
    w.put(version);
    w.put(count);
    w.put(session);
}

// Covers every byte written so far, so it has to be the last thing put into a packet.
void put_tag(writer& w, const key128& key)
{
    w.put(tag_of(w.out.first(w.at), key));
}

// bytes must hold at least tag_bytes; decode_payload checks the length before calling.
bool tag_matches(std::span<const uint8_t> bytes, const key128& key)
{
    const std::span<const uint8_t> body = bytes.first(bytes.size() - tag_bytes);
    reader r{bytes.subspan(bytes.size() - tag_bytes)};
    return r.get<uint64_t>() == tag_of(body, key);
}

// The finite check turns away NaN and infinities, which would otherwise spread through the snake's
// geometry once replayed. The limit itself is already out of range.
bool sane(double v) { return std::isfinite(v) && std::fabs(v) < coordinate_limit; }

// The fields, their order and their widths must agree with get_record and with the sizes in
// record_bytes.
void put_record(writer& w, const record& r)
{
    w.put(static_cast<uint8_t>(r.type));
    switch (r.type) {
    case record_type::step:
        w.put(r.t_ms);
        w.put_double(r.pos[0]);
        w.put_double(r.pos[1]);
        w.put_double(r.heading);
        break;
    case record_type::apple_eaten:
    case record_type::score:
        w.put(r.value);
        break;
    case record_type::new_apple:
        w.put(r.value);
        w.put_double(r.pos[0]);
        w.put_double(r.pos[1]);
        break;
    case record_type::restart:
        break;
    }
}

// Clears r first, so fields a type does not carry keep their defaults. False means an unknown
// type, a body cut short or a coordinate out of range; r may then be half filled.
bool get_record(reader& rd, record& r)
{
    const uint8_t t = rd.get<uint8_t>();
    r = record{};
    switch (t) {
    case static_cast<uint8_t>(record_type::step):
        r.type = record_type::step;
        r.t_ms = rd.get<uint32_t>();
        r.pos[0] = rd.get_double();
        r.pos[1] = rd.get_double();
        r.heading = rd.get_double();
        return !rd.overrun && sane(r.pos[0]) && sane(r.pos[1]) && sane(r.heading);
    case static_cast<uint8_t>(record_type::apple_eaten):
    case static_cast<uint8_t>(record_type::score):
        r.type = static_cast<record_type>(t);
        r.value = rd.get<uint32_t>();
        return !rd.overrun;
    case static_cast<uint8_t>(record_type::new_apple):
        r.type = record_type::new_apple;
        r.value = rd.get<uint32_t>();
        r.pos[0] = rd.get_double();
        r.pos[1] = rd.get_double();
        return !rd.overrun && sane(r.pos[0]) && sane(r.pos[1]);
    case static_cast<uint8_t>(record_type::restart):
        r.type = record_type::restart;
        return !rd.overrun;
    default:
        return false;
    }
}

}  // namespace

// These are the types replay acts on; view_receive uses this to keep the others out of the queue.
bool shapes_body(record_type t)
{
    return t == record_type::step || t == record_type::apple_eaten || t == record_type::restart;
}

// Must equal what put_record writes, since encode_state plans the packet with these sizes: a step
// is 1 + 4 + 24 = 29 bytes, a new apple 1 + 4 + 16 = 21.
std::size_t record_bytes(record_type t)
{
    switch (t) {
    case record_type::step:
        return 1 + 4 + 3 * 8;
    case record_type::apple_eaten:
    case record_type::score:
        return 1 + 4;
    case record_type::new_apple:
        return 1 + 4 + 2 * 8;
    case record_type::restart:
        return 1;
    }
    // For a value outside the enumerators put_record writes the type byte alone, hence 1.
    return 1;
}

// Use out only when the verdict is ok: session and other fields are filled in before the later
// checks can fail. keys may be null while no session exists; a state packet is then stale_session,
// while hello and accept do not need keys.
verdict decode_payload(std::span<const uint8_t> bytes, const session_keys* keys, payload& out)
{
    if (bytes.size() < common_bytes)
        return verdict::too_short;
    reader rd{bytes};
    if (rd.get<uint32_t>() != magic)
        return verdict::foreign;
    const uint8_t k = rd.get<uint8_t>();
    if (rd.get<uint8_t>() != version)
        return verdict::foreign;
    const uint16_t count = rd.get<uint16_t>();
    out.session = rd.get<uint32_t>();
    switch (k) {
    case static_cast<uint8_t>(kind::hello):
        if (bytes.size() < hello_bytes)
            return verdict::too_short;
        if (bytes.size() != hello_bytes || count != 0)
            return verdict::malformed;
        out.k = kind::hello;
        out.nonce = rd.get<uint64_t>();
        return verdict::ok;
    case static_cast<uint8_t>(kind::accept):
        if (bytes.size() < accept_bytes)
            return verdict::too_short;
        if (bytes.size() != accept_bytes)
            return verdict::malformed;
        out.k = kind::accept;
        out.nonce = rd.get<uint64_t>();
        // The tag was made with the key carried in this same packet, so the key has to be read
        // before the tag can be checked.
        for (uint8_t& b : out.key)
            b = rd.get<uint8_t>();
        if (!tag_matches(bytes, out.key))
            return verdict::bad_tag;
        return count == 0 && out.session != 0 ? verdict::ok : verdict::malformed;
    case static_cast<uint8_t>(kind::state): {
        if (bytes.size() < state_head_bytes + tag_bytes)
            return verdict::too_short;
        // Compared before the tag, because the tag can only be checked with the key of the
        // packet's own session.
        if (!keys || out.session != keys->session)
            return verdict::stale_session;
        if (!tag_matches(bytes, keys->key))
            return verdict::bad_tag;
        out.k = kind::state;
        out.first_id = rd.get<uint32_t>();
        out.sender_ms = rd.get<uint32_t>();
        // Checked before the loop, which uses count to index out.records.
        if (count > max_records_per_packet)
            return verdict::malformed;
        // Carries on where the header ended but stops short of the tag, so a record cut short
        // fails as an overrun instead of reading tag bytes as data.
        reader body{bytes.first(bytes.size() - tag_bytes), rd.at};
        for (std::size_t i = 0; i < count; ++i)
            if (!get_record(body, out.records[i]))
                return verdict::malformed;
        // The records must fill the body exactly; bytes left over mean that count and contents
        // disagree.
        if (body.at != body.in.size())
            return verdict::malformed;
        out.count = count;
        return verdict::ok;
    }
    default:
        return verdict::foreign;
    }
}

// A hello has no session yet, so it carries session 0 and no tag.
std::size_t encode_hello(std::span<uint8_t> out, uint64_t nonce)
{
    writer w{out};
    put_common(w, kind::hello, 0, 0);
    w.put(nonce);
    return w.at;
}

std::size_t encode_accept(std::span<uint8_t> out, const session_keys& keys, uint64_t nonce)
{
    writer w{out};
    put_common(w, kind::accept, 0, keys.session);
    w.put(nonce);
    w.put_bytes(keys.key);
    put_tag(w, keys.key);
    return w.at;
}

// ---------------------------------------------------------------------------
// The ordered stream

bool record_ring::push(const record& r)
{
    // A full ring refuses the new record rather than overwrite the oldest, which may still be
    // unsent or unacknowledged.
    if (size_ == capacity)
        return false;
    // The modulo wraps past the end: with head_ on the last slot and one record held, the next
    // goes into slot 0.
    items_[(head_ + size_) % capacity] = r;
    ++size_;
    return true;
}

void record_ring::pop_front(std::size_t n)
{
    // Clamped so that size_ cannot wrap below zero; popping more than is held just empties the
    // ring.
    n = std::min(n, size_);
    head_ = (head_ + n) % capacity;
    size_ -= n;
}

// False when the ring is full; the record is then not in the stream and gets no id.
bool stream_push(stream_sender& s, const record& r) { return s.pending.push(r); }

// Packs as many whole records as fit, beginning with the oldest unacknowledged, so records from a
// lost packet go out again in the next one. end_id is set to the id after the last record packed,
// or to first_unacked when none are pending.
std::size_t encode_state(std::span<uint8_t> out, const session_keys& keys, uint32_t sender_ms,
                         const stream_sender& s, uint32_t& end_id)
{
    // Keeps the tag's bytes back; out must be larger than the header and tag together. If room
    // were 100, steps would bring the size from 20 to 49 and 78, and a third would make 107, so
    // two would go.
    const std::size_t room = std::min(out.size(), max_payload) - tag_bytes;
    std::size_t n = 0;
    std::size_t bytes = state_head_bytes;
    while (n < s.pending.size() && n < max_records_per_packet) {
        const std::size_t b = record_bytes(s.pending[n].type);
        if (bytes + b > room)
            break;
        bytes += b;
        ++n;
    }
    writer w{out};
    put_common(w, kind::state, static_cast<uint16_t>(n), keys.session);
    w.put(s.first_unacked);
    w.put(sender_ms);
    for (std::size_t i = 0; i < n; ++i)
        put_record(w, s.pending[i]);
    put_tag(w, keys.key);
    end_id = s.first_unacked + static_cast<uint32_t>(n);
    return w.at;
}

// Remembers which records a packet reached, by its sequence number. A newer packet takes over the
// slot of one sent s.sent.size() earlier, whose acknowledgement is then no longer looked for.
void stream_sent(stream_sender& s, uint16_t sequence, uint32_t end_id)
{
    s.sent[sequence % s.sent.size()] = {sequence, end_id, true};
}

// An acknowledged packet confirms everything before its end_id, because the receiver leaves
// packets that start past a gap unacknowledged.
void stream_acks(stream_sender& s, UdpConnection& connection)
{
    for (auto& p : s.sent) {
        if (!p.used || !packet_acked(&connection, p.sequence))
            continue;
        p.used = false;
        // The signed difference survives ids wrapping round: first_unacked 4294967294 and end_id 2
        // give 4. Slots are not visited in sending order, so an end_id already passed gives zero
        // or less and changes nothing.
        const int32_t ahead = static_cast<int32_t>(p.end_id - s.first_unacked);
        if (ahead > 0) {
            s.pending.pop_front(static_cast<std::size_t>(ahead));
            s.first_unacked = p.end_id;
        }
    }
}

// True when the packet starts at or before the next id wanted. With next_id 5, a first_id of 3
// gives -2 and fits, while 7 gives 2 and leaves a gap. Signed, so that it holds across the wrap.
bool stream_fits(const stream_receiver& r, const payload& p)
{
    return static_cast<int32_t>(p.first_id - r.next_id) <= 0;
}

// Skips the records already taken and moves next_id past the rest. With next_id 5, first_id 3 and
// count 5, seen is 2: the records with ids 5, 6 and 7 are returned and next_id becomes 8. The span
// points into p, so it is good only while p is unchanged.
std::span<const record> stream_take(stream_receiver& r, const payload& p)
{
    if (!stream_fits(r, p))
        return {};
    const uint32_t seen = r.next_id - p.first_id;
    if (seen >= p.count)
        return {};
    r.next_id = p.first_id + static_cast<uint32_t>(p.count);
    return std::span<const record>(p.records.data() + seen, p.count - seen);
}

// The sequence number is known only after send_packet, so the packet's end_id is noted afterwards
// for stream_acks to find. scratch must have room for the largest state packet.
std::size_t send_state(UdpConnection& c, stream_sender& s, const session_keys& keys, uint32_t sender_ms,
                       std::span<uint8_t> scratch)
{
    uint32_t end_id = 0;
    const std::size_t n = encode_state(scratch, keys, sender_ms, s, end_id);
    const int sequence = send_packet(&c, scratch.data(), static_cast<int>(n));
    stream_sent(s, static_cast<uint16_t>(sequence), end_id);
    return n;
}

std::span<const record> receive_state(UdpConnection& c, stream_receiver& r, uint32_t ip, uint16_t port,
                                      PacketHeader& header, int bytes, const payload& p)
{
    // Past a gap the packet is left unjudged, so it is not acknowledged
    // either; the sender's later packets start early enough to fill it.
    if (!stream_fits(r, p))
        return {};
    // next_id moves only after the connection has accepted the packet, so one it turns down yields
    // no records.
    if (filter_packet(&c, ip, port, &header, bytes) <= 0)
        return {};
    return stream_take(r, p);
}

// ---------------------------------------------------------------------------
// The peer's snake

snake_body new_body()
{
    snake_body b;
    snake::reset_snake(b);
    return b;
}

// Repeats on the copy what the peer's own snake did, so records must come in stream order. Scores
// and new apples do not change a body and fall through to the default.
void replay(snake_body& b, const record& r)
{
    switch (r.type) {
    case record_type::step: {
        const snake::sim_result s = snake::advance_snake(r.pos, r.heading, 0, b.head_pos, b.heading, b.snake_verts,
                                                         b.pos_history, b.heading_history, b.history_index);
        b.head_pos = s.head_pos;
        b.heading = s.heading;
        b.history_index = s.history_index;
        break;
    }
    case record_type::apple_eaten:
        snake::grow_by_eating(b);
        break;
    case record_type::restart:
        snake::reset_snake(b);
        break;
    default:
        break;
    }
}

// With have_clock false the next packet's sample is taken whole, and with started false the shown
// time begins at its target instead of drifting there from 0.
void reset_view(peer_view& v)
{
    snake::reset_snake(v.body);
    v.queue.clear();
    v.have_clock = false;
    v.offset_ms = 0;
    v.started = false;
    v.display_ms = 0;
    v.last_step_ms = 0;
    v.head = v.body.head_pos;
    v.heading = v.body.heading;
}

// Records that do not shape the body are dropped and still give true, so false means that the
// queue is full.
bool view_receive(peer_view& v, const record& r)
{
    if (!shapes_body(r.type))
        return true;
    return v.queue.push(r);
}

void view_clock(peer_view& v, double local_ms, uint32_t sender_ms)
{
    // The difference of the two clocks plus the packet's transit time. After a first sample of
    // 100, one of 120 moves the offset by 0.05 * 20 to 101.
    const double sample = local_ms - static_cast<double>(sender_ms);
    if (!v.have_clock) {
        v.offset_ms = sample;
        v.have_clock = true;
    } else {
        // Averages the transit time over the last few dozen packets, so the
        // shown time moves smoothly whatever each packet's delay.
        v.offset_ms += 0.05 * (sample - v.offset_ms);
    }
}

void view_advance(peer_view& v, double local_ms, double dt_ms)
{
    if (!v.have_clock)
        return;
    // Showing the peer a little in the past gives the step after the shown moment time to arrive,
    // which the blending at the end needs.
    const double target = local_ms - v.offset_ms - view_delay_ms;
    if (!v.started) {
        v.display_ms = target;
        v.started = true;
    } else {
        // Goes on by the frame's time, then closes part of the remaining error: with dt_ms 16 and
        // 100 ms to go, it adds 100 * 0.032 = 3.2 ms. The min keeps a frame longer than 500 ms
        // from overshooting the target.
        double next = v.display_ms + dt_ms;
        const double err = target - next;
        if (std::fabs(err) > 500)
            next = target;  // far off (a stall or a clock jump): start over there
        else
            next += err * std::min(1.0, dt_ms / 500);
        // The shown time never runs backwards, because steps already replayed cannot be taken out
        // of the body again.
        v.display_ms = std::max(v.display_ms, next);
    }
    // Replay what the shown time has passed: a step when its time comes,
    // and the events that follow a step together with it.
    while (!v.queue.empty()) {
        // r refers to the slot at the front of the queue, so it must be replayed before pop_front.
        const record& r = v.queue[0];
        if (r.type == record_type::step) {
            if (static_cast<double>(r.t_ms) > v.display_ms)
                break;
            v.last_step_ms = r.t_ms;
        }
        replay(v.body, r);
        v.queue.pop_front();
    }
    v.head = v.body.head_pos;
    v.heading = v.body.heading;
    // Only the shown head and heading are blended towards the next step; the body stays at the
    // last one replayed. With steps at 1000 and 1050 ms and the shown time at 1020, f is 0.4. With
    // no step queued, the head rests where the last one left it.
    if (!v.queue.empty() && v.queue[0].type == record_type::step) {
        const record& next = v.queue[0];
        const double span = static_cast<double>(next.t_ms) - v.last_step_ms;
        // Two steps bearing the same time would otherwise divide by zero.
        if (span > 0) {
            const double f = std::clamp((v.display_ms - v.last_step_ms) / span, 0.0, 1.0);
            v.head = dvec2(v.body.head_pos[0] + f * (next.pos[0] - v.body.head_pos[0]),
                           v.body.head_pos[1] + f * (next.pos[1] - v.body.head_pos[1]));
            v.heading = v.body.heading + f * (next.heading - v.body.heading);
        }
    }
}

bool hits_body(const snake::quad& head_quad, std::span<const dvec2> snake_verts, std::size_t length)
{
    bool hit = false;
    for (std::size_t i = 0; i < length; ++i)
        if (convex_sat_collision(head_quad, snake::grab_quad(snake_verts, i)))
            hit = true;
    return hit;
}

// apple and other may be null, meaning that there is none to test against. Both outcomes can be
// true in one call, when the head reaches an apple in the same step as it collides.
rule_outcome apply_duel_rules(snake::game_state& s, const snake::quad& head_quad, const dvec2* apple,
                              const snake_body* other)
{
    rule_outcome out;
    bool collided = false;
    // Tested before the apple, so the grace set by eating first counts on the next call and the
    // body is tested at its length before growing. This function sets the grace but does not count
    // it down.
    if (s.collision_grace == 0) {
        collided = snake::self_collision(s.snake_verts, s.length(), head_quad);
        if (other && hits_body(head_quad, other->snake_verts, other->length()))
            collided = true;
    }
    if (apple && convex_sat_collision(head_quad, snake::apple_box(*apple))) {
        snake::grow_by_eating(s);
        s.collision_grace = snake::eat_grace;
        out.ate = true;
    }
    // Outside the grace test, so leaving the field ends the run even just after eating.
    if (snake::head_outside_field(s.head_pos))
        collided = true;
    if (collided) {
        snake::restart_game(s);
        out.restarted = true;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Trace line

const char* role_name(role r) { return r == role::host ? "host" : "join"; }

const char* state_name(link_state s)
{
    switch (s) {
    case link_state::waiting:
        return "waiting";
    case link_state::playing:
        return "playing";
    case link_state::lost:
        return "lost";
    }
    return "waiting";
}

// out must not be empty. A missing peer or apple is written as -,- so that the line has the same
// fields in the same order.
std::size_t format_trace(std::span<char> out, const trace_values& v)
{
    char peer[64] = "-,-";
    char apple[64] = "-,-";
    if (v.has_peer)
        std::snprintf(peer, sizeof peer, "%.6f,%.6f", v.peer[0], v.peer[1]);
    if (v.has_apple)
        std::snprintf(apple, sizeof apple, "%.6f,%.6f", v.apple[0], v.apple[1]);
    const int n = std::snprintf(out.data(), out.size(),
                                "duel t_ms=%llu role=%s state=%s self=%.6f,%.6f peer=%s apple=%s score=%u:%u "
                                "rtt_ms=%.1f\n",
                                static_cast<unsigned long long>(v.t_ms), role_name(v.r), state_name(v.state),
                                v.self[0], v.self[1], peer, apple, v.score_self, v.score_peer, v.rtt_ms);
    if (n < 0)
        return 0;
    // snprintf returns the length the full line would have had: with 100 bytes of room and a line
    // of 130, the text kept is 99 characters and its terminator.
    return std::min(static_cast<std::size_t>(n), out.size() - 1);
}

// ---------------------------------------------------------------------------
// Arguments

namespace {

bool parse_number(std::string_view s, unsigned long max, unsigned long& out)
{
    if (s.empty())
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be digits: 80x stops early and fails the pointer test, and a number too
    // large for the type sets ec.
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && out <= max;
}

}  // namespace

// Accepts an optional --trace, as the first argument only, then host PORT or join A.B.C.D:PORT. On
// false, out may already be partly filled.
bool parse_arguments(int argc, const char* const* argv, arguments& out)
{
    int i = 1;
    if (i < argc && std::string_view(argv[i]) == "--trace") {
        out.trace = true;
        ++i;
    }
    // Exactly two arguments must remain, which also makes both argv reads below valid.
    if (argc - i != 2)
        return false;
    const std::string_view what = argv[i];
    std::string_view where = argv[i + 1];
    unsigned long n = 0;
    if (what == "host") {
        out.r = role::host;
        if (!parse_number(where, 65535, n) || n == 0)
            return false;
        out.port = static_cast<uint16_t>(n);
        return true;
    }
    if (what != "join")
        return false;
    out.r = role::join;
    const std::size_t colon = where.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    if (!parse_number(where.substr(colon + 1), 65535, n) || n == 0)
        return false;
    out.port = static_cast<uint16_t>(n);
    std::string_view address = where.substr(0, colon);
    for (int part = 0; part < 4; ++part) {
        // The first three parts must end at a dot and the fourth takes all that is left, so in
        // 1.2.3.4.5 the last part is 4.5, which parse_number turns down.
        const std::size_t dot = part < 3 ? address.find('.') : address.size();
        if (dot == std::string_view::npos)
            return false;
        if (!parse_number(address.substr(0, dot), 255, n))
            return false;
        out.ip[part] = static_cast<uint8_t>(n);
        address = part < 3 ? address.substr(dot + 1) : std::string_view();
    }
    return true;
}

}  // namespace duel
