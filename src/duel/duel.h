// Two players over the packet layer: the parts of snake_duel that need no
// window.
//
// Each side owns one snake and simulates it with the game's own code. What
// the peer needs of it travels as one ordered stream of records: the head's
// path (one step record per simulation step) and the events (apple eaten,
// new apple, restart, score). Every datagram carries every record the peer
// has not yet acknowledged, so a record is resent until the packet layer's
// acknowledgement bits show that a packet holding it arrived; the receiver
// takes each record once, in order. The peer rebuilds the body from the
// path by the game's own rule and draws it about 100 ms behind the newest
// state it has.
//
// Payloads (little-endian), after the packet layer's 20-byte header:
//   u32 magic "DUEL", u8 kind, u8 version, u16 record count, u32 session
//   hello:  u64 nonce                                   (no tag: no key yet)
//   accept: u64 nonce, 16-byte key, tag
//   state:  u32 first record id, u32 sender clock ms, records, tag
// The tag is SipHash-2-4 (64-bit) of everything before it under the
// session key. The key travels in the clear inside accept: the tag keeps
// out datagrams forged blindly from off the path, not someone who can read
// the traffic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "main.h"
#include "udp.h"
#include "vec.h"

namespace duel {

inline constexpr int tickrate = 60;             // datagrams a second, at most, each way
inline constexpr int timeout_seconds = 3;       // silence after which the peer is lost
inline constexpr std::size_t max_datagram = 1200;
inline constexpr std::size_t max_payload = max_datagram - sizeof(PacketHeader);
inline constexpr std::size_t tag_bytes = 8;
inline constexpr std::size_t max_records_per_packet = 64;
inline constexpr double view_delay_ms = 100;    // the peer is drawn this far behind its newest state
inline constexpr uint32_t magic = 0x4C455544u;  // "DUEL" in memory
inline constexpr uint8_t version = 1;

using key128 = std::array<uint8_t, 16>;

enum class kind : uint8_t { hello = 1, accept = 2, state = 3 };

enum class record_type : uint8_t { step = 1, apple_eaten = 2, new_apple = 3, restart = 4, score = 5 };

// One entry of the stream. Fields beyond the type by type:
//   step: t_ms (owner's clock), pos (new head), heading
//   apple_eaten: value (apple id); the eater grows by the game's count
//   new_apple: value (apple id), pos
//   restart: none
//   score: value (the owner's score)
struct record {
    record_type type = record_type::restart;
    uint32_t t_ms = 0;
    dvec2 pos;
    double heading = 0;
    uint32_t value = 0;

    friend bool operator==(const record&, const record&) = default;
};

// True for the records that change the owner's body, which the peer replays
// in order at the moment it shows them.
bool shapes_body(record_type t);

// ---------------------------------------------------------------------------
// Payload codec

struct session_keys {
    uint32_t session = 0;
    key128 key{};
};

struct payload {
    kind k = kind::hello;
    uint32_t session = 0;
    uint64_t nonce = 0;           // hello, accept
    key128 key{};                 // accept
    uint32_t first_id = 0;        // state: id of records[0]
    uint32_t sender_ms = 0;       // state
    std::size_t count = 0;        // state
    std::array<record, max_records_per_packet> records{};
};

enum class verdict {
    ok,
    too_short,      // shorter than the smallest payload of its kind
    foreign,        // not this program's payload (magic, version, kind)
    stale_session,  // a state of another (earlier) session, or with no session yet
    bad_tag,
    malformed,      // tag right but the contents do not parse
};

// Reads one payload. A state is checked against keys (its session, then its
// tag); an accept against the key it carries. out is filled only as far as
// the checks got.
verdict decode_payload(std::span<const uint8_t> bytes, const session_keys* keys, payload& out);

std::size_t encode_hello(std::span<uint8_t> out, uint64_t nonce);
std::size_t encode_accept(std::span<uint8_t> out, const session_keys& keys, uint64_t nonce);
// Bytes one record takes on the wire.
std::size_t record_bytes(record_type t);

// ---------------------------------------------------------------------------
// The ordered stream

// Records kept in a fixed ring: nothing is allocated while the match runs.
class record_ring {
public:
    static constexpr std::size_t capacity = 4096;
    bool push(const record& r);
    void pop_front(std::size_t n = 1);
    const record& operator[](std::size_t i) const { return items_[(head_ + i) % capacity]; }
    record& operator[](std::size_t i) { return items_[(head_ + i) % capacity]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { head_ = size_ = 0; }

private:
    std::array<record, capacity> items_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The sending end: records first_unacked .. next_id - 1 wait in pending.
struct stream_sender {
    record_ring pending;
    uint32_t first_unacked = 0;
    // Per packet sent (by sequence modulo 32): one past the last record id
    // it carried.
    struct sent_packet {
        uint16_t sequence = 0;
        uint32_t end_id = 0;
        bool used = false;
    };
    std::array<sent_packet, 32> sent{};

    uint32_t next_id() const { return first_unacked + static_cast<uint32_t>(pending.size()); }
};

// False when the ring is full (the peer has acknowledged nothing for far
// longer than the time-out).
bool stream_push(stream_sender& s, const record& r);
// A state payload with as many pending records as fit, oldest first; its
// length. end_id is one past the last record it carries.
std::size_t encode_state(std::span<uint8_t> out, const session_keys& keys, uint32_t sender_ms,
                         const stream_sender& s, uint32_t& end_id);
// Notes the packet layer's sequence of a state packet just sent.
void stream_sent(stream_sender& s, uint16_t sequence, uint32_t end_id);
// Drops every record that an acknowledged packet carried (and so every one
// before it: each packet starts at the oldest unacknowledged record).
void stream_acks(stream_sender& s, UdpConnection& connection);

struct stream_receiver {
    uint32_t next_id = 0;
};

// True when p holds no record past a gap: it can be taken whole.
bool stream_fits(const stream_receiver& r, const payload& p);
// The records of p not taken before, in order, and advances past them.
std::span<const record> stream_take(stream_receiver& r, const payload& p);

// Sends one state packet on the connection with as many pending records as
// fit, its payload built in scratch (at least max_payload bytes); the
// payload's length.
std::size_t send_state(UdpConnection& c, stream_sender& s, const session_keys& keys, uint32_t sender_ms,
                       std::span<uint8_t> scratch);
// A state payload p, decoded and checked, that came in a datagram of bytes
// bytes from ip:port with header: the packet layer judges the datagram
// (acknowledgements, duplicates) and the new records come back. None when
// the packet layer rejects it or it lies past a gap; then the packet layer
// does not count it as received either.
std::span<const record> receive_state(UdpConnection& c, stream_receiver& r, uint32_t ip, uint16_t port,
                                      PacketHeader& header, int bytes, const payload& p);

// ---------------------------------------------------------------------------
// The peer's snake, rebuilt from its path

using snake_body = snake::snake_body;

// The game's start and restart shape.
snake_body new_body();
// Applies one body record: a step moves the head and the body follows by
// the game's rule; apple eaten grows by the game's count; restart starts
// again at the centre.
void replay(snake_body& b, const record& r);

// What the other side shows of a snake: the rebuilt body as of the records
// it has passed, and the head between the last step shown and the next.
struct peer_view {
    snake_body body;
    record_ring queue;          // body records received, not yet shown
    bool have_clock = false;
    double offset_ms = 0;       // local clock minus the owner's, at arrival
    bool started = false;
    double display_ms = 0;      // owner's clock time being shown
    double last_step_ms = 0;    // owner's time of the last step shown
    dvec2 head = snake::field_centre;  // drawn head
    double heading = 0;
};

void reset_view(peer_view& v);
// False when the queue is full.
bool view_receive(peer_view& v, const record& r);
// A state packet stamped sender_ms by the owner arrived at local_ms.
void view_clock(peer_view& v, double local_ms, uint32_t sender_ms);
// Moves the shown time on to about view_delay_ms behind the newest state,
// smoothly, replays the body records it passes and places the drawn head.
void view_advance(peer_view& v, double local_ms, double dt_ms);

// True when quad touches any segment of another snake's body.
bool hits_body(const snake::quad& head_quad, std::span<const dvec2> snake_verts, std::size_t length);

// The game's rules for the snake one side owns, with the other snake's body
// (when shown) as one more thing to hit: self-collision and the other body
// (only at grace 0), eating the apple (when there is one), leaving the
// field, and the restart. What happened, for the owner to tell the peer.
struct rule_outcome {
    bool ate = false;
    bool restarted = false;
};
rule_outcome apply_duel_rules(snake::game_state& s, const snake::quad& head_quad, const dvec2* apple,
                              const snake_body* other);

// ---------------------------------------------------------------------------
// Trace line

enum class role { host, join };
enum class link_state { waiting, playing, lost };

const char* role_name(role r);
const char* state_name(link_state s);

struct trace_values {
    uint64_t t_ms = 0;
    role r = role::host;
    link_state state = link_state::waiting;
    dvec2 self;
    bool has_peer = false;
    dvec2 peer;
    bool has_apple = false;
    dvec2 apple;
    uint32_t score_self = 0;
    uint32_t score_peer = 0;
    double rtt_ms = 0;
};

// "duel t_ms=... rtt_ms=..." with a line end, into out; its length.
std::size_t format_trace(std::span<char> out, const trace_values& v);

// ---------------------------------------------------------------------------
// Addresses and arguments

struct arguments {
    bool trace = false;
    role r = role::host;
    uint8_t ip[4] = {0, 0, 0, 0};
    uint16_t port = 0;
};

// [--trace] host PORT | [--trace] join A.B.C.D:PORT. False on anything else.
bool parse_arguments(int argc, const char* const* argv, arguments& out);

}  // namespace duel
