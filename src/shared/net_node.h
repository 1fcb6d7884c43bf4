// The node of the session layer, shared by its pieces: net_session.cpp (the
// interface, reading, sealing, timers), net_host.cpp and net_client.cpp
// (the two roles' handshakes), net_handshake.cpp (the handshake's formats
// and key derivation) and net_channel.cpp (reliability). Internal.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "net_address.h"
#include "net_channel.h"
#include "net_crypto.h"
#include "net_session.h"
#include "net_session_core.h"

namespace netnode {

constexpr uint8_t kVersion = 3;
constexpr double kKeepAliveMs = 250;     // a datagram at least this often
constexpr double kGoodbyeIntervalMs = 30;
constexpr int kGoodbyes = 3;             // copies of a goodbye
constexpr int kSentTags = 1024;          // client: tags of its datagrams, for resets
constexpr int kMaxReadsPerUpdate = 8192; // reads of any outcome in one net_update
constexpr int kPeerDatagramShare = 256;  // datagrams of one peer opened in one net_update
constexpr size_t kAcceptBytes = NET_CORE_HEADER + 8 + 1 + netcrypto::kKeyBytes + NET_CORE_SEAL;

enum class PeerState { free, open, closing };

// How many places a newcomer's address and /24 (IPv6: /64) already hold:
// the fewer, the better its claim on a silent holder's place.
// A newcomer of the holder's own /24 or /64 ranks after one from elsewhere with
// the same counts: replacing one's own place gains nothing.
struct Claim {
    int prefix = 0;
    int address = 0;
    int same_prefix = 0;
};
inline bool operator<(const Claim& a, const Claim& b)
{
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (a.address != b.address) return a.address < b.address;
    return a.same_prefix < b.same_prefix;
}
inline bool operator<=(const Claim& a, const Claim& b) { return !(b < a); }

struct Traffic {
    uint64_t bytes_sent = 0, datagrams_sent = 0, bytes_received = 0, datagrams_received = 0;
};
struct Rates {
    double bytes_sent = 0, datagrams_sent = 0, bytes_received = 0, datagrams_received = 0;
};

struct Peer {
    PeerState state = PeerState::free;
    NetAddress address{};
    uint32_t session_id = 0;
    uint8_t send_key[netcrypto::kKeyBytes] = {};
    uint8_t receive_key[netcrypto::kKeyBytes] = {};
    double last_recv_ms = 0, last_send_ms = -1e18;
    netchannel::Channel channel;
    // Closing.
    int goodbyes_left = 0;
    double next_goodbye_ms = 0;
    // Host: the answer that made the session, and its accept, sent again
    // for a copy of that answer.
    uint64_t cookie_mac = 0;
    uint8_t accept[kAcceptBytes] = {};
    // Host: the probe of a silent holder on a newcomer's behalf.
    double probe_started_ms = -1;  // -1: never probed
    double next_probe_ms = 0;
    uint64_t probe_number = 0;     // the round's first probe: an ack of it answers
    uint64_t newest_acked = 0;     // the newest of our packets the peer acknowledged
    Claim best_claim;
    // Reading: datagrams opened in this update.
    int datagrams_this_update = 0;
    // Sending within the rate: a bucket of bytes, refilled at send_rate.
    double send_rate = NET_DEFAULT_SEND_RATE;
    double tokens = 0, tokens_at_ms = 0;
    uint64_t held_by_rate = 0;
    // Traffic of the session, and its rates over the last whole second.
    Traffic traffic, traffic_at_window;
    double window_start_ms = 0;
    Rates rates;

    void reset() { *this = Peer(); }
};

// Host: the answer of a session that ended in this place, so that copies of
// it make nothing.
struct PastCookie {
    uint64_t mac = 0;
    NetAddress address{};
};

struct HeldDatagram {
    double due_ms = 0;
    NetAddress to{};
    uint16_t len = 0;
    uint8_t bytes[NET_MAX_DATAGRAM];
};

struct StoredEvent {
    NetEventType type;
    int peer;
    NetDisconnectReason reason;
    NetChannel channel;
    NetAddress address;
    std::vector<uint8_t> data;
    // NET_EVENT_LARGE_MESSAGE: the message, moved out of the channel, so
    // that it outlives its session; and the session that sent it, whose
    // channel holds back what came after it until the program takes it.
    std::vector<uint8_t> large;
    uint32_t session_id = 0;
};

// Host: one ephemeral key pair per period of the cookie's lifetime, named
// in each challenge of the period; the one before stays for answers to it.
struct PeriodKey {
    uint64_t period = UINT64_MAX;
    uint8_t secret[netcrypto::kKeyBytes] = {};
    uint8_t pub[netcrypto::kKeyBytes] = {};
};

// Host: challenges sent in this update to one /24 (IPv6: /64), for the
// first kPrefixTable of them in the update.
struct PrefixCount {
    netaddr::Prefix prefix;
    int count = 0;
};
constexpr int kPrefixTable = 64;
constexpr int kChallengesPerPrefix = 64;  // per update, for each /24 or /64

enum class ClientState { greeting, answering, connected, closing, done };

struct SentTag {
    uint64_t number = 0;
    uint8_t tag[NET_CORE_SEAL] = {};
};

// The events one place may leave waiting: reading that peer pauses beyond.
size_t event_share(int places);
// Slots of the event queue: every place's share, what one datagram adds
// past it, and the handshake's events.
size_t event_slots(int places);

}  // namespace netnode

struct NetNode {
    bool is_host = false;
    bool scripted = false;
    int socket = -1;
    bool socket_v6 = false;  // an IPv6 socket (a host's dual-stack one, or an IPv6 host's client)
    uint64_t rng_state = 0;
    uint64_t jps = 1;
    double now_ms = 0;
    double timeout_ms = 5000;
    double join_timeout_ms = 5000;  // client
    double send_rate = NET_DEFAULT_SEND_RATE;  // of sessions to come
    // The large message of the event taken last, for net_large_message;
    // empty when that event was no large message (one has a byte at least).
    std::vector<uint8_t> large_taken;
    NetStats stats{};
    netchannel::Ring<netnode::StoredEvent> events;
    std::vector<size_t> waiting;  // events waiting, per place
    size_t share = 0;             // netnode::event_share of this node
    std::vector<NetCoreDatagram> sent;  // scripted nodes only
    // net_simulate: its settings, and the datagrams it holds back.
    bool simulating = false;
    NetSimulation simulation{};
    uint64_t simulation_rng = 0;
    std::vector<netnode::HeldDatagram> held;
    void transmit(const NetAddress& to, const uint8_t* bytes, size_t len);
    // Sends what net_simulate held until now (all of it when `all`).
    void release_held(bool all);
    std::vector<std::unique_ptr<netnode::Peer>> peers;
    // What both roles mix into their keys: the stretched join secret (zero
    // without one).
    bool has_secret = false;
    uint8_t secret_key[netcrypto::kKeyBytes] = {};
    // Host.
    bool has_identity = false;
    uint8_t identity_secret[netcrypto::kKeyBytes] = {};
    uint8_t identity_public[netcrypto::kKeyBytes] = {};
    bool has_reset_root = false;  // a restarted host can prove its resets
    uint8_t reset_root[netcrypto::kKeyBytes] = {};
    uint8_t cookie_key[16] = {};
    std::array<netnode::PeriodKey, 2> period_keys;
    std::vector<netnode::PastCookie> past_cookies;  // one per place
    std::array<netnode::PrefixCount, netnode::kPrefixTable> challenges;  // this update
    // Client.
    netnode::ClientState client_state = netnode::ClientState::greeting;
    NetAddress host{};
    bool pinned = false;
    uint8_t pin[netcrypto::kFingerprintBytes] = {};
    uint64_t nonce = 0;
    uint64_t cookie_time = 0, cookie_mac = 0;
    uint8_t ephemeral_secret[netcrypto::kKeyBytes] = {};
    uint8_t ephemeral_public[netcrypto::kKeyBytes] = {};
    uint8_t pending_send_key[netcrypto::kKeyBytes] = {};     // keys of the answer sent
    uint8_t pending_receive_key[netcrypto::kKeyBytes] = {};
    bool bad_accept_this_answer = false;
    int bad_accept_answers = 0;
    bool keyed_reset = false;
    uint8_t reset_key[netcrypto::kKeyBytes] = {};
    double started_ms = -1, last_hello_ms = -1e18, answering_since_ms = 0;
    double full_since_ms = -1;  // the host's first "full" to this join; -1: none yet
    double last_rtt_ms = 0;  // the round trip of the last session measured
    double unreachable_since_ms = -1;  // the system's first report that nobody listens
    std::vector<netnode::SentTag> sent_tags;  // kSentTags, by packet number

    ~NetNode();
    bool random(void* out, size_t len);
    void set_now(uint64_t now);
    void send(const NetAddress& to, const uint8_t* bytes, size_t len);
    // The event queued, or null in the case that cannot happen: no room.
    netnode::StoredEvent* event(NetEventType type, int peer, const NetAddress& address,
                       NetDisconnectReason reason = NET_REASON_NONE, NetChannel channel = NET_UNRELIABLE,
                       const uint8_t* data = nullptr, size_t len = 0);
};

namespace netnode {

// net_session.cpp: the session's own datagrams.
void header(uint8_t* d, uint8_t kind, uint32_t session_id, uint16_t number, uint16_t ack,
            uint32_t history);
void send_sealed(NetNode* n, Peer& p, uint8_t kind, const uint8_t* body, size_t body_len);
void open_session(NetNode* n, int index, const NetAddress& address, uint32_t session_id,
                  const uint8_t send_key[32], const uint8_t receive_key[32]);
void end_session(NetNode* n, int index, NetDisconnectReason reason);

// net_host.cpp
void host_receive(NetNode* n, const NetAddress& from, const uint8_t* d, size_t len);
void host_timers(NetNode* n);
void host_new_update(NetNode* n);
// True when `p` failed its probe: nothing more is sent to it.
bool host_gave_up(const NetNode* n, const Peer& p);

// net_client.cpp
void client_receive(NetNode* n, const NetAddress& from, const uint8_t* d, size_t len);
void client_timers(NetNode* n);
void client_remember_tag(NetNode* n, uint64_t number, const uint8_t* tag);
// The system says nothing listens at the host's port: joining ends.
void client_unreachable(NetNode* n);
// When the client next greets or answers, or gives up joining.
double client_next_timer(const NetNode* n);

// net_session.cpp: the rate's bucket of `p` is full again (a new session).
void fill_bucket(NetNode* n, Peer& p);

// net_session.cpp: a sealed datagram of `index`'s session (DATA, GOODBYE,
// PROBE), after the caller matched its address and session id.
void session_datagram(NetNode* n, int index, const uint8_t* d, size_t len);
// The program has taken the large message of `index`'s session
// `session_id`: what waited behind it is delivered (nothing, when that
// session has ended).
void release_large(NetNode* n, int index, uint32_t session_id);

}  // namespace netnode
