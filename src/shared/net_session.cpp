// The session layer of net_session.h. Wire format of every datagram (all
// fields little-endian):
//
//   0  tag          u64  SipHash-2-4 under the session key (session kinds),
//                        else 0
//   8  protocol     u32  NET_CORE_PROTOCOL (not the packet layer's PROTOCOL)
//  12  sequence     u16  low bits of the sender's 64-bit packet number
//  14  ack          u16  low bits of the newest packet number received
//  16  ack_history  u32  bit i: packet ack - 1 - i was received
//  20  session id   u32  0 before the session
//  24  kind         u8   NetCoreKind
//  25  body
//
// The first 20 bytes are the PacketHeader of udp.h. The tag is computed
// with its own 8 bytes zeroed, over the whole datagram followed by the full
// 64-bit packet number (which the receiver reconstructs from the 16 bits),
// so a datagram replayed after the 16-bit number wrapped fails its tag.
//
// Bodies:
//   GREETING  version u8, client nonce u64; padded to NET_CORE_HANDSHAKE
//   CHALLENGE client nonce u64, cookie time u64 (host ms), cookie mac u64
//   ANSWER    nonce, cookie time, cookie mac, proof u64; padded to
//             NET_CORE_HANDSHAKE. proof = SipHash(K, time|mac|nonce), K the
//             128-bit SipHash of the join secret (0 without one)
//   ACCEPT    client nonce u64, session key [16]; the id in the header
//   REFUSE    client nonce u64, reason u8 (1 full, 2 join secret)
//   The tag field of CHALLENGE, ANSWER, ACCEPT and REFUSE holds a check:
//   the SipHash of the datagram (that field zeroed) under the key (client
//   nonce, cookie mac), the mac 0 for a CHALLENGE. It keeps out corrupted
//   and bit-flipped copies and forgeries by anyone who did not see the
//   greeting; whoever reads the traffic can still forge the handshake.
//   DATA      cumulative ack u16 (next reliable id wanted), then messages:
//             channel u8, [id u16 when reliable], length u16, bytes
//   GOODBYE   nothing
//   RESET     nothing: the host's answer to a DATA datagram of a session it
//             does not know (it restarted). The tag field echoes that
//             datagram's tag and the session id its id, so only someone who
//             saw the client's datagram can make one; never larger than the
//             datagram it answers.
#include "net_session.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "net_platform.h"
#include "net_session_core.h"
#include "siphash.h"
#include "udp.h"

namespace {

constexpr uint8_t kVersion = 1;
constexpr double kCookieLifetimeMs = 10000;   // a challenge may be answered this long
constexpr double kGreetingIntervalMs = 50;    // client resends greeting or answer
constexpr double kAnswerRegreetMs = 4000;     // no accept for this long: greet anew
constexpr double kKeepAliveMs = 250;          // a datagram at least this often
constexpr double kGoodbyeIntervalMs = 30;
constexpr int kGoodbyes = 3;                  // copies of a goodbye
constexpr int kRecords = 256;                 // sent packets remembered for acks
constexpr int kMaxReliablePerDatagram = 32;
constexpr uint32_t kWindow = 128;             // reliable ids in flight / buffered
constexpr size_t kOutOfOrderBytes = 64 * 1024;  // bytes held out of order per peer
constexpr size_t kUnreliableQueue = 64;       // unreliable messages waiting for a flush
constexpr size_t kMaxEvents = 4096;           // events waiting: reading pauses beyond
// Room past kMaxEvents for what one datagram (a message and the reliable
// ones held out of order behind it) or one update (a time-out or goodbye
// for each peer) adds.
constexpr size_t kEventSlots = kMaxEvents + 1024;
constexpr int kMaxReadsPerUpdate = 8192;
constexpr int kNonceMemory = 1024;            // sessions made within the cookie lifetime
constexpr int kReceiveBuffer = 8 * 1024 * 1024;
constexpr size_t kMsgHeaderReliable = 5, kMsgHeaderUnreliable = 3;
constexpr uint8_t kRefuseFull = 1, kRefuseSecret = 2;
constexpr int kTagMemory = 64;                // client: tags of its last datagrams

void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
void put64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t sip64(const void* in, size_t len, const uint8_t key[16])
{
    uint8_t out[8];
    siphash_impl(in, len, key, out, 8);
    return get64(out);
}

// The check of a handshake datagram (see the top of the file).
uint64_t handshake_check(const uint8_t* d, size_t len, uint64_t nonce, uint64_t mac)
{
    uint8_t key[16];
    put64(key, nonce);
    put64(key + 8, mac);
    uint8_t buf[NET_MAX_DATAGRAM];
    std::memcpy(buf, d, len);
    std::memset(buf, 0, 8);
    return sip64(buf, len, key);
}

// The tag of datagram d (len bytes) numbered `full`, its own field as zero.
uint64_t datagram_tag(const uint8_t* d, size_t len, uint64_t full, const uint8_t key[16])
{
    uint8_t buf[NET_MAX_DATAGRAM + 8];
    std::memcpy(buf, d, len);
    std::memset(buf, 0, 8);
    put64(buf + len, full);
    return sip64(buf, len + 8, key);
}

// A queue of fixed capacity whose slots keep their buffers' capacity when
// reused: once warm, queueing and taking make no heap allocation.
template <typename T>
class Ring {
public:
    void init(size_t capacity)
    {
        slots_.resize(capacity);
        head_ = count_ = 0;
    }
    size_t size() const { return count_; }
    size_t capacity() const { return slots_.size(); }
    bool empty() const { return count_ == 0; }
    T& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    const T& operator[](size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
    T& front() { return (*this)[0]; }
    // The caller checks size() < capacity() first.
    T& push() { return (*this)[count_++]; }
    void pop_front()
    {
        head_ = (head_ + 1) % slots_.size();
        // Empty: start again at the first slot, so a queue that is drained
        // often keeps using the same few warm slots.
        if (--count_ == 0) head_ = 0;
    }
    void clear() { head_ = count_ = 0; }

private:
    std::vector<T> slots_;
    size_t head_ = 0, count_ = 0;
};

struct OutMessage {
    uint32_t id;
    std::vector<uint8_t> bytes;
    double last_sent_ms = -1;
    bool acked = false;
    int sends = 0;
};

struct Record {
    uint64_t full = 0;  // 0: empty
    double sent_ms = 0;
    bool acked = false;
    uint8_t count = 0;
    uint32_t ids[kMaxReliablePerDatagram];
};

struct InSlot {
    bool have = false;
    std::vector<uint8_t> bytes;
};

enum class PeerState { free, open, closing };

struct Peer {
    PeerState state = PeerState::free;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint32_t session_id = 0;
    uint8_t key[16] = {};
    uint64_t nonce = 0;
    double last_recv_ms = 0, last_send_ms = -1e18;
    bool ack_owed = false;
    // Sending.
    uint64_t next_seq = 1;
    std::array<Record, kRecords> records;
    Ring<OutMessage> reliable;  // NET_SEND_QUEUE slots once open
    uint32_t next_msg_id = 0;
    Ring<std::vector<uint8_t>> unreliable;  // kUnreliableQueue slots once open
    double srtt_ms = 0, rttvar_ms = 0;
    // Receiving.
    uint64_t newest = 0;
    std::bitset<256> seen;  // bit i: packet newest - i arrived
    uint32_t next_expected = 0;
    std::array<InSlot, kWindow> ooo;
    size_t ooo_bytes = 0;
    // Closing.
    int goodbyes_left = 0;
    double next_goodbye_ms = 0;

    void reset() { *this = Peer(); }
};

struct StoredEvent {
    NetEventType type;
    int peer;
    NetDisconnectReason reason;
    NetChannel channel;
    uint32_t ip;
    uint16_t port;
    std::vector<uint8_t> data;
};

struct NonceEntry {
    uint64_t nonce = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint32_t session_id = 0;
    int slot = -1;
    double made_ms = -1e18;
};

enum class ClientState { greeting, answering, connected, closing, done };

uint64_t splitmix(uint64_t& s)
{
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

struct NetNode {
    bool is_host = false;
    bool scripted = false;
    int socket = -1;
    uint64_t rng_state = 0;
    uint64_t jps = 1;
    double now_ms = 0;
    double timeout_ms = 5000;
    uint8_t secret_key[16] = {};  // SipHash-128 of the join secret
    bool has_secret = false;
    NetStats stats{};
    Ring<StoredEvent> events;  // kEventSlots slots
    std::vector<NetCoreDatagram> sent;  // scripted nodes only
    std::vector<std::unique_ptr<Peer>> peers;
    // Host.
    uint8_t cookie_key[16] = {};
    std::array<NonceEntry, kNonceMemory> nonces;
    int nonce_next = 0;
    // Client.
    ClientState cstate = ClientState::greeting;
    uint32_t host_ip = 0;
    uint16_t host_port = 0;
    uint64_t cnonce = 0;
    uint64_t cookie_time = 0, cookie_mac = 0;
    double started_ms = -1, last_hello_ms = -1e18, answering_since_ms = 0;
    double last_rtt_ms = 0;  // the round trip of the last session measured
    std::array<uint64_t, kTagMemory> sent_tags{};
    int sent_tag_next = 0;

    bool random(void* out, size_t len)
    {
        if (scripted) {
            auto* p = static_cast<uint8_t*>(out);
            for (size_t i = 0; i < len; ++i) p[i] = uint8_t(splitmix(rng_state));
            return true;
        }
        return net::system_random(out, len);
    }

    void set_now(uint64_t now)
    {
        const double ms = double(now) * 1000.0 / double(jps);
        if (ms > now_ms) now_ms = ms;
    }

    void send(uint32_t ip, uint16_t port, const uint8_t* bytes, size_t len)
    {
        stats.datagrams_sent++;
        stats.bytes_sent += len;
        if (scripted) {
            sent.push_back(NetCoreDatagram{ip, port, std::vector<uint8_t>(bytes, bytes + len)});
        } else {
            send_udp(socket, ip, port, bytes, len);
        }
    }

    void event(NetEventType type, int peer, uint32_t ip, uint16_t port,
               NetDisconnectReason reason = NET_REASON_NONE, NetChannel channel = NET_UNRELIABLE,
               const uint8_t* data = nullptr, size_t len = 0)
    {
        // Reading stops at kMaxEvents; the slots beyond take what one
        // datagram or one update can add, so this never runs full.
        if (events.size() == events.capacity()) return;
        StoredEvent& e = events.push();
        e.type = type;
        e.peer = peer;
        e.reason = reason;
        e.channel = channel;
        e.ip = ip;
        e.port = port;
        e.data.assign(data, data + (data ? len : 0));
    }
};

namespace {

void header(uint8_t* d, uint16_t seq, uint16_t ack, uint32_t history, uint32_t sid, uint8_t kind)
{
    put64(d, 0);
    put32(d + 8, NET_CORE_PROTOCOL);
    put16(d + 12, seq);
    put16(d + 14, ack);
    put32(d + 16, history);
    put32(d + 20, sid);
    d[24] = kind;
}

double rto_ms(const Peer& p)
{
    if (p.srtt_ms <= 0) return 300;
    return std::clamp(p.srtt_ms + std::max(4 * p.rttvar_ms, 30.0), 50.0, 2500.0);
}

// Sends one tagged datagram of the session: header, then body.
void send_session(NetNode* n, Peer& p, uint8_t kind, const uint8_t* body, size_t body_len)
{
    uint8_t d[NET_MAX_DATAGRAM];
    const uint64_t full = p.next_seq++;
    uint32_t history = 0;
    for (int i = 0; i < 32; ++i) {
        if (p.seen[size_t(i) + 1]) history |= 1u << i;
    }
    header(d, uint16_t(full), uint16_t(p.newest), history, p.session_id, kind);
    if (body_len) std::memcpy(d + NET_CORE_HEADER, body, body_len);
    const size_t len = NET_CORE_HEADER + body_len;
    const uint64_t tag = datagram_tag(d, len, full, p.key);
    put64(d, tag);
    if (!n->is_host) {
        n->sent_tags[size_t(n->sent_tag_next)] = tag;
        n->sent_tag_next = (n->sent_tag_next + 1) % kTagMemory;
    }
    n->send(p.ip, p.port, d, len);
    p.last_send_ms = n->now_ms;
}

void send_goodbye(NetNode* n, Peer& p)
{
    send_session(n, p, NET_KIND_GOODBYE, nullptr, 0);
    p.goodbyes_left--;
    p.next_goodbye_ms = n->now_ms + kGoodbyeIntervalMs;
}

void start_closing(NetNode* n, int index, NetDisconnectReason reason)
{
    Peer& p = *n->peers[size_t(index)];
    const uint32_t ip = p.ip;
    const uint16_t port = p.port;
    p.goodbyes_left = kGoodbyes;
    send_goodbye(n, p);
    p.state = PeerState::closing;
    p.reliable.clear();
    p.unreliable.clear();
    for (auto& s : p.ooo) {
        s.have = false;
        s.bytes.clear();
    }
    p.ooo_bytes = 0;
    if (!n->is_host) n->cstate = ClientState::closing;
    n->event(NET_EVENT_DISCONNECTED, index, ip, port, reason);
}

// Ends a session without a goodbye (the peer said goodbye, timed out or
// was replaced).
void end_session(NetNode* n, int index, NetDisconnectReason reason)
{
    Peer& p = *n->peers[size_t(index)];
    n->event(NET_EVENT_DISCONNECTED, index, p.ip, p.port, reason);
    p.reset();
    if (!n->is_host) n->cstate = ClientState::done;
}

void open_session(NetNode* n, int index, uint32_t ip, uint16_t port, uint32_t sid,
                  const uint8_t key[16], uint64_t nonce)
{
    Peer& p = *n->peers[size_t(index)];
    p.reset();
    p.state = PeerState::open;
    p.ip = ip;
    p.port = port;
    p.session_id = sid;
    std::memcpy(p.key, key, 16);
    p.nonce = nonce;
    p.reliable.init(NET_SEND_QUEUE);
    p.unreliable.init(kUnreliableQueue);
    p.last_recv_ms = n->now_ms;
    p.ack_owed = true;  // the first flush speaks at once
    p.seen.set(0);      // packet 0 is never sent
    n->event(NET_EVENT_CONNECTED, index, ip, port);
}

// --- Host handshake ------------------------------------------------------------

uint64_t cookie_mac(const NetNode* n, uint32_t ip, uint16_t port, uint64_t time, uint64_t nonce)
{
    uint8_t b[22];
    std::memcpy(b, &ip, 4);
    put16(b + 4, port);
    put64(b + 6, time);
    put64(b + 14, nonce);
    return sip64(b, sizeof b, n->cookie_key);
}

uint64_t answer_proof(const uint8_t key[16], uint64_t time, uint64_t mac, uint64_t nonce)
{
    uint8_t b[24];
    put64(b, time);
    put64(b + 8, mac);
    put64(b + 16, nonce);
    return sip64(b, sizeof b, key);
}

void host_greeting(NetNode* n, uint32_t ip, uint16_t port, const uint8_t* d, size_t len)
{
    if (len < NET_CORE_HANDSHAKE || d[NET_CORE_HEADER] != kVersion) {
        n->stats.dropped_malformed++;
        return;
    }
    const uint64_t nonce = get64(d + NET_CORE_HEADER + 1);
    const uint64_t time = uint64_t(n->now_ms);
    uint8_t r[NET_CORE_HEADER + 24];
    header(r, 0, 0, 0, 0, NET_KIND_CHALLENGE);
    put64(r + NET_CORE_HEADER, nonce);
    put64(r + NET_CORE_HEADER + 8, time);
    put64(r + NET_CORE_HEADER + 16, cookie_mac(n, ip, port, time, nonce));
    put64(r, handshake_check(r, sizeof r, nonce, 0));
    n->send(ip, port, r, sizeof r);
}

void send_accept(NetNode* n, const Peer& p, uint64_t nonce, uint64_t mac)
{
    uint8_t r[NET_CORE_HEADER + 24];
    header(r, 0, 0, 0, p.session_id, NET_KIND_ACCEPT);
    put64(r + NET_CORE_HEADER, nonce);
    std::memcpy(r + NET_CORE_HEADER + 8, p.key, 16);
    put64(r, handshake_check(r, sizeof r, nonce, mac));
    n->send(p.ip, p.port, r, sizeof r);
}

// The host does not know the session of DATA datagram d: it says so, in a
// datagram no larger than d (25 bytes), echoing d's tag and session id.
void send_reset(NetNode* n, uint32_t ip, uint16_t port, const uint8_t* d)
{
    uint8_t r[NET_CORE_HEADER];
    header(r, 0, 0, 0, get32(d + 20), NET_KIND_RESET);
    std::memcpy(r, d, 8);
    n->send(ip, port, r, sizeof r);
}

void send_refuse(NetNode* n, uint32_t ip, uint16_t port, uint64_t nonce, uint64_t mac,
                 uint8_t reason)
{
    uint8_t r[NET_CORE_HEADER + 9];
    header(r, 0, 0, 0, 0, NET_KIND_REFUSE);
    put64(r + NET_CORE_HEADER, nonce);
    r[NET_CORE_HEADER + 8] = reason;
    put64(r, handshake_check(r, sizeof r, nonce, mac));
    n->send(ip, port, r, sizeof r);
}

void host_answer(NetNode* n, uint32_t ip, uint16_t port, const uint8_t* d, size_t len)
{
    if (len < NET_CORE_HANDSHAKE) {
        n->stats.dropped_malformed++;
        return;
    }
    const uint8_t* b = d + NET_CORE_HEADER;
    const uint64_t nonce = get64(b), time = get64(b + 8), mac = get64(b + 16), proof = get64(b + 24);
    const double age = n->now_ms - double(time);
    if (mac != cookie_mac(n, ip, port, time, nonce) || age < -1 || age > kCookieLifetimeMs ||
        get64(d) != handshake_check(d, len, nonce, mac)) {
        n->stats.dropped_bad_cookie++;
        return;
    }
    // An answer seen before: the accept again if that session still lives
    // at this address (the first accept was lost), else a replay.
    for (const NonceEntry& e : n->nonces) {
        if (e.nonce == nonce && e.ip == ip && e.port == port &&
            n->now_ms - e.made_ms <= kCookieLifetimeMs + 1) {
            const Peer& p = *n->peers[size_t(e.slot)];
            if (p.state == PeerState::open && p.session_id == e.session_id && p.ip == ip &&
                p.port == port) {
                n->stats.dropped_duplicate++;
                send_accept(n, p, nonce, mac);
            } else {
                n->stats.dropped_bad_cookie++;
            }
            return;
        }
    }
    if (n->has_secret && proof != answer_proof(n->secret_key, time, mac, nonce)) {
        n->stats.dropped_bad_secret++;
        send_refuse(n, ip, port, nonce, mac, kRefuseSecret);
        return;
    }
    NonceEntry& slot_entry = n->nonces[size_t(n->nonce_next)];
    int index = -1;
    for (size_t i = 0; i < n->peers.size(); ++i) {
        const Peer& p = *n->peers[i];
        if (p.state == PeerState::open && p.ip == ip && p.port == port) index = int(i);
    }
    const bool replacing = index >= 0;
    if (!replacing) {
        for (size_t i = 0; i < n->peers.size() && index < 0; ++i) {
            if (n->peers[i]->state == PeerState::free) index = int(i);
        }
    }
    // Full, or the memory of recent answers would forget one still valid.
    if (index < 0 || n->now_ms - slot_entry.made_ms <= kCookieLifetimeMs + 1) {
        n->stats.dropped_full++;
        send_refuse(n, ip, port, nonce, mac, kRefuseFull);
        return;
    }
    uint32_t sid = 0;
    uint8_t key[16];
    while (sid == 0) {
        if (!n->random(&sid, sizeof sid)) return;
    }
    if (!n->random(key, sizeof key)) return;
    if (replacing) end_session(n, index, NET_REASON_REPLACED);
    open_session(n, index, ip, port, sid, key, nonce);
    slot_entry = NonceEntry{nonce, ip, port, sid, index, n->now_ms};
    n->nonce_next = (n->nonce_next + 1) % kNonceMemory;
    send_accept(n, *n->peers[size_t(index)], nonce, mac);
}

// --- Client handshake ----------------------------------------------------------

void client_send_hello(NetNode* n)
{
    uint8_t d[NET_CORE_HANDSHAKE] = {};
    if (n->cstate == ClientState::greeting) {
        header(d, 0, 0, 0, 0, NET_KIND_GREETING);
        d[NET_CORE_HEADER] = kVersion;
        put64(d + NET_CORE_HEADER + 1, n->cnonce);
    } else {
        header(d, 0, 0, 0, 0, NET_KIND_ANSWER);
        uint8_t* b = d + NET_CORE_HEADER;
        put64(b, n->cnonce);
        put64(b + 8, n->cookie_time);
        put64(b + 16, n->cookie_mac);
        put64(b + 24, answer_proof(n->secret_key, n->cookie_time, n->cookie_mac, n->cnonce));
        put64(d, handshake_check(d, sizeof d, n->cnonce, n->cookie_mac));
    }
    n->send(n->host_ip, n->host_port, d, sizeof d);
    n->last_hello_ms = n->now_ms;
}

void client_new_greeting(NetNode* n)
{
    n->cstate = ClientState::greeting;
    n->random(&n->cnonce, sizeof n->cnonce);
    client_send_hello(n);
}

void client_handshake(NetNode* n, const uint8_t* d, size_t len, uint8_t kind)
{
    const uint8_t* b = d + NET_CORE_HEADER;
    const size_t need = kind == NET_KIND_REFUSE ? NET_CORE_HEADER + 9 : NET_CORE_HEADER + 24;
    if (len < need) {
        n->stats.dropped_malformed++;
        return;
    }
    // Only what answers our own greeting or answer, intact. Once answering,
    // the client keeps its first cookie: the accept is checked under it,
    // and the challenges to its other greetings bring other cookies.
    const bool answered = n->cstate == ClientState::answering;
    if (kind == NET_KIND_CHALLENGE ? n->cstate != ClientState::greeting : !answered) {
        n->stats.dropped_duplicate++;
        return;
    }
    if (get64(b) != n->cnonce ||
        get64(d) != handshake_check(d, len, n->cnonce,
                                    kind == NET_KIND_CHALLENGE ? 0 : n->cookie_mac)) {
        n->stats.dropped_bad_tag++;
        return;
    }
    if (kind == NET_KIND_CHALLENGE) {
        n->answering_since_ms = n->now_ms;
        n->cstate = ClientState::answering;
        n->cookie_time = get64(b + 8);
        n->cookie_mac = get64(b + 16);
        client_send_hello(n);
    } else if (kind == NET_KIND_ACCEPT) {
        if (get32(d + 20) == 0) {
            n->stats.dropped_malformed++;
            return;
        }
        n->cstate = ClientState::connected;
        open_session(n, 0, n->host_ip, n->host_port, get32(d + 20), b + 8, n->cnonce);
    } else {
        n->cstate = ClientState::done;
        n->event(NET_EVENT_DISCONNECTED, 0, n->host_ip, n->host_port, NET_REASON_REFUSED);
    }
}

// --- Session datagrams -----------------------------------------------------------

void take_acks(NetNode* n, Peer& p, uint16_t ack16, uint32_t history, uint16_t cum16)
{
    const uint64_t last = p.next_seq - 1;
    const int64_t d = int16_t(uint16_t(ack16 - uint16_t(last)));
    if (d <= 0 && int64_t(last) + d >= 1) {
        const uint64_t ack = uint64_t(int64_t(last) + d);
        for (int i = 0; i <= 32; ++i) {
            if (i > 0 && !(history & (1u << (i - 1)))) continue;
            if (ack < uint64_t(i) + 1) break;
            const uint64_t s = ack - uint64_t(i);
            Record& r = p.records[s % kRecords];
            if (r.full != s || r.acked) continue;
            r.acked = true;
            if (i == 0) {
                const double sample = std::max(0.0, n->now_ms - r.sent_ms);
                if (p.srtt_ms <= 0) {
                    p.srtt_ms = std::max(sample, 0.001);
                    p.rttvar_ms = sample / 2;
                } else {
                    p.rttvar_ms = 0.75 * p.rttvar_ms + 0.25 * std::fabs(p.srtt_ms - sample);
                    p.srtt_ms = 0.875 * p.srtt_ms + 0.125 * sample;
                }
                n->last_rtt_ms = p.srtt_ms;
            }
            if (!p.reliable.empty()) {
                const uint32_t front = p.reliable.front().id;
                for (int k = 0; k < r.count; ++k) {
                    const uint32_t off = r.ids[k] - front;
                    if (off < p.reliable.size()) p.reliable[off].acked = true;
                }
            }
        }
    }
    if (!p.reliable.empty()) {
        const uint32_t front = p.reliable.front().id;
        const uint16_t upto = uint16_t(cum16 - uint16_t(front));
        if (upto <= p.reliable.size()) {
            for (uint16_t k = 0; k < upto; ++k) p.reliable[k].acked = true;
        }
    }
    while (!p.reliable.empty() && p.reliable.front().acked) p.reliable.pop_front();
}

void deliver_reliable(NetNode* n, int index, Peer& p, uint16_t id16, const uint8_t* bytes,
                      size_t len)
{
    const int32_t d = int16_t(uint16_t(id16 - uint16_t(p.next_expected)));
    if (d < 0) return;  // delivered before
    if (d > 0) {
        if (uint32_t(d) >= kWindow) return;  // beyond the window: the sender tries again
        InSlot& s = p.ooo[(p.next_expected + uint32_t(d)) % kWindow];
        if (s.have || p.ooo_bytes + len > kOutOfOrderBytes) return;
        s.have = true;
        s.bytes.assign(bytes, bytes + len);
        p.ooo_bytes += len;
        return;
    }
    n->event(NET_EVENT_MESSAGE, index, p.ip, p.port, NET_REASON_NONE, NET_RELIABLE, bytes, len);
    p.next_expected++;
    for (;;) {
        InSlot& s = p.ooo[p.next_expected % kWindow];
        if (!s.have) break;
        n->event(NET_EVENT_MESSAGE, index, p.ip, p.port, NET_REASON_NONE, NET_RELIABLE,
                 s.bytes.data(), s.bytes.size());
        p.ooo_bytes -= s.bytes.size();
        s.have = false;
        s.bytes.clear();
        p.next_expected++;
    }
}

// True when the message list of a DATA body is well formed.
bool messages_valid(const uint8_t* b, size_t len)
{
    size_t at = 2;
    if (len < 2) return false;
    while (at < len) {
        const uint8_t ch = b[at];
        if (ch > 1) return false;
        const size_t h = ch ? kMsgHeaderReliable : kMsgHeaderUnreliable;
        if (len - at < h) return false;
        const size_t m = get16(b + at + h - 2);
        if (m > NET_MAX_MESSAGE || len - at - h < m) return false;
        at += h + m;
    }
    return true;
}

void session_datagram(NetNode* n, int index, const uint8_t* d, size_t len, uint8_t kind)
{
    Peer& p = *n->peers[size_t(index)];
    const uint16_t seq16 = get16(d + 12);
    const int64_t delta = int16_t(uint16_t(seq16 - uint16_t(p.newest)));
    const int64_t full_signed = int64_t(p.newest) + delta;
    if (full_signed <= 0 || get64(d) != datagram_tag(d, len, uint64_t(full_signed), p.key)) {
        n->stats.dropped_bad_tag++;
        return;
    }
    const uint64_t full = uint64_t(full_signed);
    if (full <= p.newest) {
        const uint64_t back = p.newest - full;
        if (back >= p.seen.size() || p.seen[size_t(back)]) {
            n->stats.dropped_duplicate++;
            return;
        }
    }
    const uint8_t* body = d + NET_CORE_HEADER;
    const size_t body_len = len - NET_CORE_HEADER;
    if (kind == NET_KIND_DATA && !messages_valid(body, body_len)) {
        n->stats.dropped_malformed++;
        return;
    }
    // Passed every check.
    if (full > p.newest) {
        const uint64_t shift = full - p.newest;
        if (shift >= p.seen.size()) p.seen.reset();
        else p.seen <<= size_t(shift);
        p.seen.set(0);
        p.newest = full;
    } else {
        p.seen.set(size_t(p.newest - full));
    }
    p.last_recv_ms = n->now_ms;
    if (kind == NET_KIND_GOODBYE) {
        end_session(n, index, NET_REASON_GOODBYE);
        return;
    }
    take_acks(n, p, get16(d + 14), get32(d + 16), get16(body));
    size_t at = 2;
    while (at < body_len) {
        const uint8_t ch = body[at];
        p.ack_owed = true;
        if (ch == 1) {
            const uint16_t id = get16(body + at + 1);
            const size_t m = get16(body + at + 3);
            deliver_reliable(n, index, p, id, body + at + 5, m);
            at += 5 + m;
        } else {
            const size_t m = get16(body + at + 1);
            n->event(NET_EVENT_MESSAGE, index, p.ip, p.port, NET_REASON_NONE, NET_UNRELIABLE,
                     body + at + 3, m);
            at += 3 + m;
        }
    }
}

void receive(NetNode* n, uint32_t ip, uint16_t port, const uint8_t* d, size_t len)
{
    n->stats.datagrams_received++;
    n->stats.bytes_received += len;
    if (len < NET_CORE_HEADER || len > NET_MAX_DATAGRAM || get32(d + 8) != NET_CORE_PROTOCOL) {
        n->stats.dropped_malformed++;
        return;
    }
    const uint8_t kind = d[24];
    if (kind < NET_KIND_GREETING || kind > NET_KIND_RESET) {
        n->stats.dropped_malformed++;
        return;
    }
    if (n->is_host) {
        if (kind == NET_KIND_GREETING) return host_greeting(n, ip, port, d, len);
        if (kind == NET_KIND_ANSWER) return host_answer(n, ip, port, d, len);
        if (kind != NET_KIND_DATA && kind != NET_KIND_GOODBYE) {
            n->stats.dropped_malformed++;
            return;
        }
        for (size_t i = 0; i < n->peers.size(); ++i) {
            const Peer& p = *n->peers[i];
            if (p.state == PeerState::open && p.ip == ip && p.port == port) {
                if (get32(d + 20) != p.session_id) {
                    // No reset: this address has a live session, and an
                    // older one of it has no one left to hear a reset.
                    n->stats.dropped_stale_session++;
                    return;
                }
                return session_datagram(n, int(i), d, len, kind);
            }
        }
        n->stats.dropped_stranger++;
        // A session this host is closing hears its goodbyes, not a reset.
        for (const auto& p : n->peers) {
            if (p->state == PeerState::closing && p->ip == ip && p->port == port) return;
        }
        if (kind == NET_KIND_DATA) send_reset(n, ip, port, d);
        return;
    }
    if (ip != n->host_ip || port != n->host_port) {
        n->stats.dropped_stranger++;
        return;
    }
    if (kind == NET_KIND_CHALLENGE || kind == NET_KIND_ACCEPT || kind == NET_KIND_REFUSE) {
        return client_handshake(n, d, len, kind);
    }
    if (kind == NET_KIND_RESET) {
        const Peer& p = *n->peers[0];
        const uint64_t tag = get64(d);
        const bool ours = std::find(n->sent_tags.begin(), n->sent_tags.end(), tag) !=
                          n->sent_tags.end();
        if (n->cstate != ClientState::connected || p.state != PeerState::open ||
            get32(d + 20) != p.session_id || tag == 0 || !ours) {
            n->stats.dropped_stale_session++;
            return;
        }
        return end_session(n, 0, NET_REASON_RESET);
    }
    if (kind != NET_KIND_DATA && kind != NET_KIND_GOODBYE) {
        n->stats.dropped_malformed++;
        return;
    }
    const Peer& p = *n->peers[0];
    if (n->cstate != ClientState::connected || p.state != PeerState::open) {
        n->stats.dropped_stale_session++;
        return;
    }
    if (get32(d + 20) != p.session_id) {
        n->stats.dropped_stale_session++;
        return;
    }
    session_datagram(n, 0, d, len, kind);
}

void flush_peer(NetNode* n, Peer& p)
{
    uint8_t body[NET_MAX_DATAGRAM];
    const size_t room = NET_MAX_DATAGRAM - NET_CORE_HEADER;
    size_t at = 2;
    put16(body, uint16_t(p.next_expected));
    Record r;
    r.count = 0;
    const double rto = rto_ms(p);
    if (!p.reliable.empty()) {
        const uint32_t front = p.reliable.front().id;
        for (size_t k = 0; k < p.reliable.size(); ++k) {
            OutMessage& m = p.reliable[k];
            if (m.id - front >= kWindow || r.count >= kMaxReliablePerDatagram) break;
            if (m.acked || (m.sends > 0 && n->now_ms - m.last_sent_ms < rto)) continue;
            if (room - at < kMsgHeaderReliable + m.bytes.size()) break;
            body[at] = 1;
            put16(body + at + 1, uint16_t(m.id));
            put16(body + at + 3, uint16_t(m.bytes.size()));
            if (!m.bytes.empty()) std::memcpy(body + at + 5, m.bytes.data(), m.bytes.size());
            at += kMsgHeaderReliable + m.bytes.size();
            if (m.sends > 0) n->stats.reliable_resent++;
            m.sends++;
            m.last_sent_ms = n->now_ms;
            r.ids[r.count++] = m.id;
        }
    }
    bool unreliable = false;
    for (size_t k = 0; k < p.unreliable.size(); ++k) {
        const std::vector<uint8_t>& m = p.unreliable[k];
        if (room - at < kMsgHeaderUnreliable + m.size()) continue;  // dropped
        body[at] = 0;
        put16(body + at + 1, uint16_t(m.size()));
        if (!m.empty()) std::memcpy(body + at + 3, m.data(), m.size());
        at += kMsgHeaderUnreliable + m.size();
        unreliable = true;
    }
    p.unreliable.clear();
    if (r.count == 0 && !unreliable && !p.ack_owed && n->now_ms - p.last_send_ms < kKeepAliveMs) {
        return;
    }
    const uint64_t full = p.next_seq;
    r.full = full;
    r.sent_ms = n->now_ms;
    r.acked = false;
    p.records[full % kRecords] = r;
    send_session(n, p, NET_KIND_DATA, body, at);
    p.ack_owed = false;
}

NetError make_node(bool host, bool scripted, uint64_t seed, double timeout_s, int peers,
                   const uint8_t* secret, size_t secret_len, NetNode** out)
{
    auto* n = new (std::nothrow) NetNode();
    if (!n) return NET_ERROR_SOCKET;
    n->is_host = host;
    n->scripted = scripted;
    n->rng_state = seed;
    n->jps = jiffies_per_second();
    if (n->jps == 0) n->jps = 1;
    n->timeout_ms = (timeout_s > 0 ? timeout_s : 5.0) * 1000.0;
    for (int i = 0; i < peers; ++i) n->peers.push_back(std::make_unique<Peer>());
    n->events.init(kEventSlots);
    if (secret_len > 0) {
        static const uint8_t kSecretKey[16] = {'s', 'n', 'a', 'k', 'e', ' ', 'j', 'o',
                                               'i', 'n', ' ', 's', 'e', 'c', 'r', 't'};
        siphash_impl(secret, secret_len, kSecretKey, n->secret_key, 16);
        n->has_secret = true;
    }
    if (!n->random(n->cookie_key, sizeof n->cookie_key) || !n->random(&n->cnonce, 8)) {
        delete n;
        return NET_ERROR_SOCKET;
    }
    *out = n;
    return NET_OK;
}

bool host_config_ok(const NetHostConfig* c)
{
    return c && c->max_clients >= 1 && c->max_clients <= NET_MAX_CLIENTS &&
           c->join_secret_len <= NET_MAX_SECRET && (c->join_secret || !c->join_secret_len) &&
           c->timeout_seconds >= 0 && std::isfinite(c->timeout_seconds);
}

bool client_config_ok(const NetClientConfig* c)
{
    return c && c->port != 0 && c->join_secret_len <= NET_MAX_SECRET &&
           (c->join_secret || !c->join_secret_len) && c->timeout_seconds >= 0 &&
           std::isfinite(c->timeout_seconds);
}

void update_timers(NetNode* n)
{
    for (size_t i = 0; i < n->peers.size(); ++i) {
        Peer& p = *n->peers[i];
        if (p.state == PeerState::closing) {
            if (p.goodbyes_left <= 0) {
                p.reset();
                if (!n->is_host) n->cstate = ClientState::done;
            } else if (n->now_ms >= p.next_goodbye_ms) {
                send_goodbye(n, p);
            }
        } else if (p.state == PeerState::open && n->now_ms - p.last_recv_ms > n->timeout_ms) {
            end_session(n, int(i), NET_REASON_TIMEOUT);
        }
    }
    if (n->is_host) return;
    if (n->started_ms < 0) {
        n->started_ms = n->now_ms;
        client_new_greeting(n);
        return;
    }
    if (n->cstate != ClientState::greeting && n->cstate != ClientState::answering) return;
    if (n->now_ms - n->started_ms > n->timeout_ms) {
        n->cstate = ClientState::done;
        n->event(NET_EVENT_DISCONNECTED, 0, n->host_ip, n->host_port, NET_REASON_TIMEOUT);
        return;
    }
    if (n->cstate == ClientState::answering && n->now_ms - n->answering_since_ms > kAnswerRegreetMs) {
        client_new_greeting(n);
    } else if (n->now_ms - n->last_hello_ms >= kGreetingIntervalMs) {
        client_send_hello(n);
    }
}

}  // namespace

// --- The seam ------------------------------------------------------------------------

NetError net_core_host_create(const NetHostConfig* config, uint64_t seed, NetNode** node)
{
    if (!node) return NET_ERROR_INVALID_ARGUMENT;
    *node = nullptr;
    if (!host_config_ok(config)) return NET_ERROR_INVALID_ARGUMENT;
    return make_node(true, true, seed, config->timeout_seconds, config->max_clients,
                     config->join_secret, config->join_secret_len, node);
}

NetError net_core_client_create(const NetClientConfig* config, uint64_t seed, NetNode** node)
{
    if (!node) return NET_ERROR_INVALID_ARGUMENT;
    *node = nullptr;
    if (!client_config_ok(config)) return NET_ERROR_INVALID_ARGUMENT;
    const NetError e = make_node(false, true, seed, config->timeout_seconds, 1,
                                 config->join_secret, config->join_secret_len, node);
    if (e == NET_OK) {
        (*node)->host_ip = config->ip;
        (*node)->host_port = config->port;
    }
    return e;
}

void net_core_receive(NetNode* node, uint64_t now, uint32_t ip, uint16_t port, const void* bytes,
                      size_t len)
{
    if (!node || (!bytes && len)) return;
    node->set_now(now);
    if (node->events.size() >= kMaxEvents) {
        node->stats.datagrams_received++;
        node->stats.dropped_backlog++;
        return;
    }
    receive(node, ip, port, static_cast<const uint8_t*>(bytes), len);
}

void net_core_take_sent(NetNode* node, std::vector<NetCoreDatagram>* out)
{
    for (auto& d : node->sent) out->push_back(std::move(d));
    node->sent.clear();
}

bool net_core_session(const NetNode* node, int peer, uint32_t* id, uint8_t key[16])
{
    if (!node || peer < 0 || size_t(peer) >= node->peers.size()) return false;
    const Peer& p = *node->peers[size_t(peer)];
    if (p.state != PeerState::open) return false;
    *id = p.session_id;
    std::memcpy(key, p.key, 16);
    return true;
}

bool net_core_sign(const NetNode* node, int peer, uint8_t* bytes, size_t len)
{
    if (!node || peer < 0 || size_t(peer) >= node->peers.size() || len < NET_CORE_HEADER ||
        len > NET_MAX_DATAGRAM) {
        return false;
    }
    const Peer& p = *node->peers[size_t(peer)];
    if (p.state != PeerState::open) return false;
    const int64_t delta = int16_t(uint16_t(get16(bytes + 12) - uint16_t(p.newest)));
    const int64_t full = int64_t(p.newest) + delta;
    if (full <= 0) return false;
    put64(bytes, datagram_tag(bytes, len, uint64_t(full), p.key));
    return true;
}

size_t net_core_held_bytes(const NetNode* node)
{
    size_t total = 0;
    for (const auto& pp : node->peers) {
        const Peer& p = *pp;
        total += p.ooo_bytes;
        for (size_t k = 0; k < p.reliable.size(); ++k) total += p.reliable[k].bytes.size();
        for (size_t k = 0; k < p.unreliable.size(); ++k) total += p.unreliable[k].size();
    }
    for (size_t k = 0; k < node->events.size(); ++k) total += node->events[k].data.size();
    return total;
}

size_t net_core_held_bytes_bound(int peers)
{
    const size_t per_peer = kOutOfOrderBytes + size_t(NET_SEND_QUEUE) * NET_MAX_MESSAGE +
                            kUnreliableQueue * NET_MAX_MESSAGE;
    // Events: up to kMaxEvents waiting, plus what one datagram can add
    // (one message and the out-of-order window behind it).
    return size_t(peers) * per_peer + (kMaxEvents + kWindow + 1) * NET_MAX_MESSAGE;
}

// --- The interface -----------------------------------------------------------------

extern "C" {

const char* net_error_text(NetError error)
{
    switch (error) {
    case NET_OK: return "no error";
    case NET_ERROR_PORT_IN_USE: return "port in use";
    case NET_ERROR_PERMISSION: return "permission denied";
    case NET_ERROR_SOCKET: return "socket failure";
    case NET_ERROR_BAD_ADDRESS: return "not HOST:PORT";
    case NET_ERROR_BAD_PORT: return "bad port (1 to 65535)";
    case NET_ERROR_UNKNOWN_HOST: return "unknown host";
    case NET_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case NET_ERROR_NOT_CONNECTED: return "not connected";
    case NET_ERROR_TOO_LARGE: return "message too large";
    case NET_ERROR_QUEUE_FULL: return "send queue full";
    }
    return "unknown error";
}

NetError try_open_udp(uint16_t port, int* handle)
{
    if (!handle) return NET_ERROR_INVALID_ARGUMENT;
    *handle = -1;
    const int h = net::open_socket();
    if (h < 0) {
        return net::classify_bind_error(net::last_error()) == net::bind_failure::permission
                   ? NET_ERROR_PERMISSION
                   : NET_ERROR_SOCKET;
    }
    net::set_exclusive_port(h);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (!net::bind_socket(h, &addr)) {
        const net::bind_failure f = net::classify_bind_error(net::last_error());
        net::close_socket(h);
        return f == net::bind_failure::in_use       ? NET_ERROR_PORT_IN_USE
               : f == net::bind_failure::permission ? NET_ERROR_PERMISSION
                                                    : NET_ERROR_SOCKET;
    }
    if (!net::set_nonblocking(h)) {
        net::close_socket(h);
        return NET_ERROR_SOCKET;
    }
    net::grow_receive_buffer(h, kReceiveBuffer);
    *handle = h;
    return NET_OK;
}

NetError resolve_address(const char* host_port, uint32_t* ip, uint16_t* port)
{
    if (!host_port || !ip || !port) return NET_ERROR_INVALID_ARGUMENT;
    const char* colon = std::strrchr(host_port, ':');
    if (!colon || colon == host_port) return NET_ERROR_BAD_ADDRESS;
    const size_t host_len = size_t(colon - host_port);
    if (host_len > 253 || std::memchr(host_port, ':', host_len)) return NET_ERROR_BAD_ADDRESS;
    const char* p = colon + 1;
    if (*p == '\0' || std::strlen(p) > 5) return NET_ERROR_BAD_PORT;
    unsigned long value = 0;
    for (const char* c = p; *c; ++c) {
        if (*c < '0' || *c > '9') return NET_ERROR_BAD_PORT;
        value = value * 10 + unsigned(*c - '0');
    }
    if (value == 0 || value > 65535) return NET_ERROR_BAD_PORT;
    char host[254];
    std::memcpy(host, host_port, host_len);
    host[host_len] = '\0';
    for (size_t i = 0; i < host_len; ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        if (c <= ' ' || c == '/' || c >= 127) return NET_ERROR_BAD_ADDRESS;
    }
    // Dotted quads are read here, so that "1.2.3" or "300.1.1.1" are not
    // left to a resolver that reads them in older ways.
    int dots = 0;
    bool digits_and_dots = true;
    for (size_t i = 0; i < host_len; ++i) {
        if (host[i] == '.') dots++;
        else if (host[i] < '0' || host[i] > '9') digits_and_dots = false;
    }
    if (digits_and_dots) {
        uint8_t q[4];
        int parts = 0;
        const char* c = host;
        while (parts < 4) {
            if (*c < '0' || *c > '9') return NET_ERROR_BAD_ADDRESS;
            unsigned v = 0;
            int len = 0;
            while (*c >= '0' && *c <= '9') {
                v = v * 10 + unsigned(*c - '0');
                if (++len > 3 || v > 255) return NET_ERROR_BAD_ADDRESS;
                ++c;
            }
            q[parts++] = uint8_t(v);
            if (parts < 4) {
                if (*c != '.') return NET_ERROR_BAD_ADDRESS;
                ++c;
            }
        }
        if (*c != '\0' || dots != 3) return NET_ERROR_BAD_ADDRESS;
        *ip = pack_ip(q);
        *port = uint16_t(value);
        return NET_OK;
    }
    uint32_t found = 0;
    if (!net::lookup_ipv4(host, &found)) return NET_ERROR_UNKNOWN_HOST;
    *ip = found;
    *port = uint16_t(value);
    return NET_OK;
}

NetError net_host_create(const NetHostConfig* config, NetNode** node)
{
    if (!node) return NET_ERROR_INVALID_ARGUMENT;
    *node = nullptr;
    if (!host_config_ok(config)) return NET_ERROR_INVALID_ARGUMENT;
    int handle = -1;
    const NetError e = try_open_udp(config->port, &handle);
    if (e != NET_OK) return e;
    NetNode* n = nullptr;
    const NetError m = make_node(true, false, 0, config->timeout_seconds, config->max_clients,
                                 config->join_secret, config->join_secret_len, &n);
    if (m != NET_OK) {
        close_udp(handle);
        return m;
    }
    n->socket = handle;
    *node = n;
    return NET_OK;
}

NetError net_client_create(const NetClientConfig* config, NetNode** node)
{
    if (!node) return NET_ERROR_INVALID_ARGUMENT;
    *node = nullptr;
    if (!client_config_ok(config)) return NET_ERROR_INVALID_ARGUMENT;
    int handle = -1;
    const NetError e = try_open_udp(0, &handle);
    if (e != NET_OK) return e;
    NetNode* n = nullptr;
    const NetError m = make_node(false, false, 0, config->timeout_seconds, 1, config->join_secret,
                                 config->join_secret_len, &n);
    if (m != NET_OK) {
        close_udp(handle);
        return m;
    }
    n->socket = handle;
    n->host_ip = config->ip;
    n->host_port = config->port;
    *node = n;
    return NET_OK;
}

void net_destroy(NetNode* node)
{
    if (!node) return;
    for (auto& pp : node->peers) {
        Peer& p = *pp;
        if (p.state == PeerState::open) {
            for (int i = 0; i < kGoodbyes; ++i) send_session(node, p, NET_KIND_GOODBYE, nullptr, 0);
        } else if (p.state == PeerState::closing) {
            while (p.goodbyes_left-- > 0) send_session(node, p, NET_KIND_GOODBYE, nullptr, 0);
        }
    }
    if (node->socket >= 0) close_udp(node->socket);
    delete node;
}

void net_update(NetNode* node, uint64_t now)
{
    if (!node) return;
    node->set_now(now);
    if (!node->scripted) {
        uint8_t buf[NET_MAX_DATAGRAM + 1];
        for (int i = 0; i < kMaxReadsPerUpdate && node->events.size() < kMaxEvents; ++i) {
            uint32_t ip = 0;
            uint16_t port = 0;
            const int got = receive_udp(node->socket, &ip, &port, buf, sizeof buf);
            if (got <= 0) break;
            // One byte more than any datagram of ours: a longer one reads
            // as NET_MAX_DATAGRAM + 1 and is malformed.
            receive(node, ip, port, buf, size_t(got));
        }
    }
    update_timers(node);
}

bool net_next_event(NetNode* node, NetEvent* event)
{
    if (!node || !event || node->events.empty()) return false;
    StoredEvent& e = node->events.front();
    event->type = e.type;
    event->peer = e.peer;
    event->reason = e.reason;
    event->channel = e.channel;
    event->ip = e.ip;
    event->port = e.port;
    event->len = uint32_t(e.data.size());
    if (!e.data.empty()) std::memcpy(event->data, e.data.data(), e.data.size());
    node->events.pop_front();
    return true;
}

NetError net_send(NetNode* node, int peer, NetChannel channel, const void* bytes, size_t len)
{
    if (!node || (!bytes && len) || (channel != NET_RELIABLE && channel != NET_UNRELIABLE) ||
        peer < 0 || size_t(peer) >= node->peers.size()) {
        return NET_ERROR_INVALID_ARGUMENT;
    }
    Peer& p = *node->peers[size_t(peer)];
    if (p.state != PeerState::open) return NET_ERROR_NOT_CONNECTED;
    if (len > NET_MAX_MESSAGE) return NET_ERROR_TOO_LARGE;
    const auto* b = static_cast<const uint8_t*>(bytes);
    if (channel == NET_RELIABLE) {
        if (p.reliable.size() >= size_t(NET_SEND_QUEUE)) return NET_ERROR_QUEUE_FULL;
        OutMessage& m = p.reliable.push();
        m.id = p.next_msg_id++;
        m.bytes.assign(b, b + len);
        m.last_sent_ms = -1;
        m.acked = false;
        m.sends = 0;
    } else {
        if (p.unreliable.size() >= kUnreliableQueue) return NET_ERROR_QUEUE_FULL;
        p.unreliable.push().assign(b, b + len);
    }
    return NET_OK;
}

void net_flush(NetNode* node, uint64_t now)
{
    if (!node) return;
    node->set_now(now);
    for (auto& pp : node->peers) {
        if (pp->state == PeerState::open) flush_peer(node, *pp);
    }
}

void net_disconnect(NetNode* node, int peer)
{
    if (!node || peer < 0 || size_t(peer) >= node->peers.size()) return;
    Peer& p = *node->peers[size_t(peer)];
    if (p.state == PeerState::open) {
        start_closing(node, peer, NET_REASON_CLOSED);
    } else if (!node->is_host &&
               (node->cstate == ClientState::greeting || node->cstate == ClientState::answering)) {
        node->cstate = ClientState::done;
        node->event(NET_EVENT_DISCONNECTED, 0, node->host_ip, node->host_port, NET_REASON_CLOSED);
    }
}

bool net_wait(const NetNode* node, int timeout_ms)
{
    if (!node || node->socket < 0) return false;
    return net::wait_readable(node->socket, std::max(timeout_ms, 0));
}

int net_unacknowledged(const NetNode* node, int peer)
{
    if (!node || peer < 0 || size_t(peer) >= node->peers.size()) return 0;
    const Peer& p = *node->peers[size_t(peer)];
    if (p.state != PeerState::open) return 0;
    int waiting = 0;
    for (size_t k = 0; k < p.reliable.size(); ++k) waiting += !p.reliable[k].acked;
    return waiting;
}

bool net_peer_connected(const NetNode* node, int peer)
{
    return node && peer >= 0 && size_t(peer) < node->peers.size() &&
           node->peers[size_t(peer)]->state == PeerState::open;
}

uint16_t net_local_port(const NetNode* node)
{
    return node && node->socket >= 0 ? udp_local_port(node->socket) : 0;
}

void net_get_stats(const NetNode* node, NetStats* stats)
{
    if (!node || !stats) return;
    *stats = node->stats;
    stats->rtt_ms = node->last_rtt_ms;
    for (const auto& p : node->peers) {
        if (p->state == PeerState::open) {
            stats->rtt_ms = p->srtt_ms;
            break;
        }
    }
}

}  // extern "C"
