// Sessions over UDP: what a networked program needs beside the raw packet
// layer of udp.h, written once so that no program rebuilds it.
//
// - Opening a socket and resolving "HOST:PORT" report failures as values
//   (NetError), never by ending the process; so does everything net_update
//   meets on the socket (counted in NetStats::socket_errors).
// - A host accepts up to max_clients clients; a client connects to one host.
//   Peers may be IPv4 or IPv6 (NetAddress, net_resolve); a host takes both
//   where the system allows it.
//   The host answers a greeting with a stateless challenge (a cookie keyed
//   by a host secret, the sender's address and the time) and keeps nothing
//   for a client until the client echoes it.
// - Each session agrees its keys by an X25519 exchange of fresh keys; keys
//   per direction are derived from both public keys, the nonce, the
//   cookie, the join secret (stretched once with Argon2id) and, when the
//   host has one, its long-term identity key. No key travels. Every
//   datagram after the handshake is sealed with ChaCha20-Poly1305: the
//   packet number is its nonce and the clear header its associated data.
//   Whoever reads every datagram can neither read a message nor make a
//   datagram that either side accepts.
// - Without the join secret no party finishes a handshake, even one sitting
//   in the path; a client that pins the host's fingerprint refuses any host
//   without the matching identity key.
// - Events tell the program what happened: connected, a message,
//   disconnected (with its reason; net_reason_text names it).
// - Messages are reliable (delivered once, in order) or unreliable (sent
//   once, maybe lost). Every datagram is at most NET_MAX_DATAGRAM bytes.
//   Reliable messages up to NET_MAX_LARGE_MESSAGE bytes go in pieces
//   (net_send_large) and arrive whole (NET_EVENT_LARGE_MESSAGE).
// - A message that cannot be queued is an error at once; what is queued
//   and later dropped is counted in NetStats, by reason. Each peer's
//   round trip, loss, throughput and queues are in net_peer_health.
// - Every queue and table a sender can fill has a fixed bound, and what one
//   address or one peer can fill is its own share, never a table shared by
//   all (a network's share is its /24's for IPv4, its /64's for IPv6). A
//   full host gives a silent holder's place to a newcomer only after the
//   holder failed to answer a sealed probe.
//
// Nothing here writes to standard output or standard error.
//
// Use, once a frame (or on any steady tick):
//   net_update(node, now);                       // read datagrams, timers
//   while (net_next_event(node, &event)) {...}   // what happened
//   net_send(node, peer, NET_RELIABLE, bytes, n);
//   net_flush(node, now);                        // what is due, within each rate
// `now` is current_jiffy() (udp.h); tests may pass any non-decreasing clock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NetError {
    NET_OK = 0,
    NET_ERROR_PORT_IN_USE,      // try_open_udp, net_host_create: the port is taken
    NET_ERROR_PERMISSION,       // try_open_udp, net_host_create: not allowed to bind that port
    NET_ERROR_SOCKET,           // try_open_udp, net_*_create: any other socket failure
    NET_ERROR_BAD_ADDRESS,      // resolve_address, net_resolve: not HOST:PORT
    NET_ERROR_BAD_PORT,         // resolve_address, net_resolve: port missing, not a number, 0 or
                                // above 65535
    NET_ERROR_UNKNOWN_HOST,     // resolve_address, net_resolve: the name resolves to no address
    NET_ERROR_INVALID_ARGUMENT, // a null pointer, a bad peer index or channel, a bad config
    NET_ERROR_NOT_CONNECTED,    // net_send to a peer with no session
    NET_ERROR_TOO_LARGE,        // net_send: more than NET_MAX_MESSAGE bytes
    NET_ERROR_QUEUE_FULL,       // net_send: NET_SEND_QUEUE reliable messages wait already
    NET_ERROR_IDENTITY,         // an identity key file that cannot be made, read or understood
    NET_ERROR_BAD_FINGERPRINT,  // a pinned fingerprint that is not one (see net_identity_fingerprint)
    NET_ERROR_CRYPTO,           // the cryptography library cannot start, or lacks memory
    NET_ERROR_NOT_JOINABLE,     // net_resolve, resolve_address, net_client_create: an address no
                                // host can be: unspecified (0.0.0.0, ::), the IPv4 broadcast
                                // address, or IPv6 multicast (ff00::/8)
    NET_ERROR_IPV6_ADDRESS,     // resolve_address: an IPv6 address ("[::1]:PORT", or a name with
                                // only IPv6 addresses), which a packed IPv4 address cannot hold
                                // (net_resolve reads them)
} NetError;

// A short lower-case description ("port in use"); never null.
SNAKE_API const char* net_error_text(NetError error);

// Opens a non-blocking IPv4 UDP socket bound to 0.0.0.0:port (0 picks an
// ephemeral port), with a receive buffer large enough to ride out a flood.
// On success *handle is the socket (close it with close_udp); on failure
// *handle is -1 and the error names the cause. init_sockets must have run.
SNAKE_API NetError try_open_udp(uint16_t port, int* handle);

// Turns "HOST:PORT" into a packed IPv4 address (as pack_ip gives) and a
// port in host order. HOST is a dotted quad (four decimal numbers, nothing
// shorter: "127.1" and "0x7f000001" are refused) or any name the system
// resolves ("localhost") to an IPv4 address. It reads every text as
// net_resolve does; where that gives an IPv6 address ("[::1]:PORT", a name
// with only IPv6 addresses) the result is NET_ERROR_IPV6_ADDRESS, and
// "[::ffff:1.2.3.4]:PORT" is 1.2.3.4. 0.0.0.0 and 255.255.255.255 are
// NET_ERROR_NOT_JOINABLE. init_sockets must have run.
SNAKE_API NetError resolve_address(const char* host_port, uint32_t* ip, uint16_t* port);

// --- Addresses of either family -------------------------------------------------

typedef enum NetFamily { NET_FAMILY_NONE = 0, NET_FAMILY_IPV4 = 4, NET_FAMILY_IPV6 = 6 } NetFamily;

// An IPv4 or IPv6 address and a port. An IPv4 address is never written as
// IPv4-mapped IPv6 (::ffff:a.b.c.d): the layer turns those into IPv4.
typedef struct NetAddress {
    uint8_t family;     // a NetFamily
    uint8_t bytes[16];  // IPv4: the first 4, in the order pack_ip lays them out (the rest 0);
                        // IPv6: all 16, in network order
    uint16_t port;      // host order
    uint32_t scope_id;  // IPv6: the zone (interface index) of a link-local address, else 0
} NetAddress;

enum { NET_ADDRESS_TEXT = 64 };  // chars of net_address_text's text, with the zero

// Turns "HOST:PORT" into an address of either family. HOST is
//   - a dotted quad, as for resolve_address ("127.1" and "0x7f000001" are
//     NET_ERROR_BAD_ADDRESS);
//   - an IPv6 address in brackets: "[::1]:5", "[fe80::1%eth0]:5" (a zone
//     by name or number); "[::ffff:1.2.3.4]:5" is the IPv4 1.2.3.4;
//   - a name the system resolves. A name with an IPv4 address gives its
//     first IPv4 address (a host listens on both families where it can,
//     and an IPv4 path works wherever the host's machine has one); a name
//     with only IPv6 addresses gives its first.
// An IPv6 address without brackets is NET_ERROR_BAD_ADDRESS (its last
// colon is not the port's). The unspecified addresses, 255.255.255.255 and
// IPv6 multicast are NET_ERROR_NOT_JOINABLE. *address is written only on
// success. init_sockets must have run.
SNAKE_API NetError net_resolve(const char* host_port, NetAddress* address);
// Writes the address as "1.2.3.4:5" or "[::1]:5" (a zone as its number:
// "[fe80::1%2]:5"); an address of no family writes "-".
SNAKE_API void net_address_text(const NetAddress* address, char text[NET_ADDRESS_TEXT]);

// --- Sessions -----------------------------------------------------------------

enum {
    NET_MAX_DATAGRAM = 1200,  // bytes, header included, of any datagram sent
    NET_MAX_MESSAGE = 1024,   // bytes of one message (net_send)
    NET_SEND_QUEUE = 256,     // reliable messages waiting for acknowledgement, per peer
    NET_UNRELIABLE_QUEUE = 64,  // unreliable messages waiting for the next flush, per peer
    NET_MAX_LARGE_MESSAGE = 256 * 1024,  // bytes of one message of net_send_large
    NET_FLUSH_DATAGRAMS = 16,   // datagrams to one peer in one net_flush, at most
    NET_DEFAULT_SEND_RATE = 1024 * 1024,  // bytes a second to one peer, unless set otherwise
    NET_SIMULATED_DATAGRAMS = 4096,       // datagrams net_simulate may hold back
    NET_MAX_CLIENTS = 64,     // clients of one host
    NET_MAX_SECRET = 64,      // bytes of a join secret
    NET_FINGERPRINT_TEXT = 50,  // chars of a fingerprint's text, with its terminating zero
};

typedef enum NetChannel { NET_UNRELIABLE = 0, NET_RELIABLE = 1 } NetChannel;

typedef enum NetEventType {
    NET_EVENT_NONE = 0,
    NET_EVENT_CONNECTED,     // a session began with `peer`
    NET_EVENT_MESSAGE,       // `peer` sent a message: data[0..len)
    NET_EVENT_DISCONNECTED,  // the session with `peer` ended, for `reason`
    NET_EVENT_LARGE_MESSAGE, // `peer` sent a message with net_send_large: `len` bytes, which
                             // net_large_message copies out (data holds nothing)
} NetEventType;

typedef enum NetDisconnectReason {
    NET_REASON_NONE = 0,
    NET_REASON_GOODBYE,   // the peer closed its session
    NET_REASON_TIMEOUT,   // nothing that passed every check came for the time-out
    NET_REASON_REPLACED,  // host only: the peer failed to answer a sealed probe, and a newcomer
                          // (maybe the same program restarted) took its place
    NET_REASON_CLOSED,    // this side called net_disconnect
    NET_REASON_REFUSED,   // client only: the host refused for a reason not listed below
    NET_REASON_RESET,     // client only: the host no longer knows the session (it restarted)
    NET_REASON_FULL,            // client only: every place of the host is taken
    NET_REASON_WRONG_SECRET,    // client only: the two sides do not hold the same join secret
                                // (the host counts it in NetStats::dropped_bad_secret)
    NET_REASON_WRONG_IDENTITY,  // client only: the host lacks the pinned identity key
    NET_REASON_VERSION,         // client only: the two sides speak different protocol versions
    NET_REASON_NO_HOST,         // client only: for 400 ms of joining, the system reported that
                                // nothing listens at the host's address and port
} NetDisconnectReason;

// Why a session ended or never began, in a few lower-case words ("host is
// full", "wrong join secret"); never null.
SNAKE_API const char* net_reason_text(NetDisconnectReason reason);

typedef struct NetEvent {
    NetEventType type;
    int peer;                    // host: 0 .. max_clients - 1; client: always 0
    NetDisconnectReason reason;  // NET_EVENT_DISCONNECTED
    NetChannel channel;          // NET_EVENT_MESSAGE
    uint32_t ip;                 // the peer's IPv4 address, packed; 0 for an IPv6 peer
    uint16_t port;               // the peer's port, host order
    uint32_t len;                // NET_EVENT_MESSAGE: bytes in data
    uint8_t data[NET_MAX_MESSAGE];
    NetAddress address;          // the peer's address and port, of either family
} NetEvent;

// Datagrams dropped unread, by reason, and what was sent and received.
typedef struct NetStats {
    uint64_t datagrams_received, datagrams_sent, bytes_received, bytes_sent;
    uint64_t dropped_malformed;      // too short, wrong protocol or kind, bad lengths (and empty)
    uint64_t dropped_stranger;       // from an address with no session, other than a greeting
    uint64_t dropped_bad_cookie;     // a challenge answer with a cookie that is not ours or too old
    uint64_t dropped_bad_secret;     // a challenge answer without the join secret
    uint64_t dropped_stale_session;  // a session id that is not the current one
    uint64_t dropped_bad_tag;        // a sealed datagram that does not open, a bad proof or check
    uint64_t dropped_duplicate;      // a datagram already received, or too old to judge
    uint64_t dropped_full;           // a new session refused: the host is full of live peers
    uint64_t reliable_resent;        // reliable messages sent again
    double rtt_ms;                   // smoothed round trip of the first connected peer (with none,
                                     // the last one measured); 0 before any
    uint64_t dropped_backlog;        // not read: the peer's share of waiting events is full
    uint64_t dropped_over_share;     // not read: past a peer's share of one update (datagrams),
                                     // or past a /24's (IPv6: /64's) share of challenges
                                     // (greetings)
    uint64_t socket_errors;          // reads that failed (counted, never fatal)
    uint64_t probes_sent;            // host: sealed probes of a silent holder for a newcomer
    uint64_t places_reclaimed;       // host: places given to a newcomer after a failed probe
    // Messages queued and never sent, and what the send rate held back.
    uint64_t unreliable_over_rate;   // left at the end of a flush: past the peer's send rate or
                                     // NET_FLUSH_DATAGRAMS datagrams
    uint64_t unsent_at_close;        // queued (either channel) when their session ended
    uint64_t datagrams_held_by_rate; // datagrams a flush had to send and the send rate delayed
    uint64_t dropped_bad_pieces;     // pieces of a large message out of order or past its length
    uint64_t simulated_lost;         // datagrams net_simulate dropped on purpose
} NetStats;

// One peer's health, from net_peer_health. Rates are over the last whole
// second; the round trip leaves out the time the peer held a datagram
// before acknowledging it (it says how long, on the wire).
typedef struct NetPeerHealth {
    double rtt_ms;                 // smoothed round trip; 0 before the first measurement
    double rtt_variation_ms;       // its smoothed mean deviation
    double loss;                   // 0..1: share of the recent datagrams sent that were not
                                   // acknowledged in time
    double bytes_sent_per_second, bytes_received_per_second;
    double datagrams_sent_per_second, datagrams_received_per_second;
    uint64_t reliable_resent;      // reliable messages sent again
    int reliable_queued;           // reliable messages (large ones as pieces) not yet sent
    int reliable_in_flight;        // sent and not yet acknowledged
    int unreliable_queued;         // waiting for the next flush
    double since_heard_ms;         // since the last datagram of the session that passed every check
    double retransmit_timeout_ms;  // the time-out in force, backoff included
    double send_rate;              // bytes a second this peer may be sent
    uint64_t datagrams_held_by_rate;  // what that rate delayed
} NetPeerHealth;

// A host listens on IPv6 and IPv4 at once (one dual-stack socket) where
// the system allows it, else on IPv4 only.
typedef struct NetHostConfig {
    uint16_t port;             // 0 picks one (net_local_port tells which)
    int max_clients;           // 1 .. NET_MAX_CLIENTS
    double timeout_seconds;    // 0 means 5
    const uint8_t* join_secret;  // optional; clients must present the same bytes
    size_t join_secret_len;      // 0 .. NET_MAX_SECRET
    const char* identity_file;   // optional: the host's long-term identity key (net_identity_create)
} NetHostConfig;

typedef struct NetClientConfig {
    uint32_t ip;               // the host, packed
    uint16_t port;             // the host's port, host order
    double timeout_seconds;    // 0 means 5; also the time to wait for the host, unless
                               // join_timeout_seconds is given
    const uint8_t* join_secret;
    size_t join_secret_len;
    const char* host_fingerprint;  // optional: the host must hold the identity key of this
                                   // fingerprint (text of net_identity_fingerprint)
    double join_timeout_seconds;   // 0 means timeout_seconds: how long to try to join
    NetAddress host;               // when its family is set, the host (either family), in place
                                   // of ip and port; the client's socket is of that family
} NetClientConfig;

typedef struct NetNode NetNode;

// Writes a new identity key file at `path` (readable by its owner only; an
// existing file is never replaced). Its fingerprint is what clients pin.
SNAKE_API NetError net_identity_create(const char* path);
// The fingerprint of the identity key in file `path`, as text
// ("1a2b-3c4d-...", NET_FINGERPRINT_TEXT bytes with the zero) that a
// program may print and a user may pass on; it reveals nothing secret.
SNAKE_API NetError net_identity_fingerprint(const char* path, char text[NET_FINGERPRINT_TEXT]);

// Opens the socket and makes a host or a client; *node is null on failure.
// With a join secret, creation stretches it (Argon2id: 32 MiB, tens of ms).
// A client starts greeting the host on its first net_update.
SNAKE_API NetError net_host_create(const NetHostConfig* config, NetNode** node);
SNAKE_API NetError net_client_create(const NetClientConfig* config, NetNode** node);
// Sends a goodbye to every connected peer (repeated a few times), closes the
// socket and frees the node. Null is allowed.
SNAKE_API void net_destroy(NetNode* node);

// Reads the waiting datagrams (a bounded number), resends greetings and
// goodbyes, and ends sessions that timed out; the results wait as events.
SNAKE_API void net_update(NetNode* node, uint64_t now);
// Takes the oldest waiting event; false when there is none.
SNAKE_API bool net_next_event(NetNode* node, NetEvent* event);
// Queues one message for `peer`; any result but NET_OK means it was not
// queued. Unreliable messages go with the next net_flush (or are counted
// in unreliable_over_rate); reliable ones until acknowledged. From the
// moment a session ends (even before the program has taken its
// NET_EVENT_DISCONNECTED) the result is NET_ERROR_NOT_CONNECTED, as
// net_peer_connected says false.
SNAKE_API NetError net_send(NetNode* node, int peer, NetChannel channel, const void* bytes,
                            size_t len);
// Queues one reliable message of up to NET_MAX_LARGE_MESSAGE bytes, sent in
// pieces; the peer gets it whole as NET_EVENT_LARGE_MESSAGE.
// While its pieces are not yet all in the reliable queue (a message of
// more than about NET_SEND_QUEUE KiB, or a queue already holding others),
// both this and net_send's reliable messages to that peer are
// NET_ERROR_QUEUE_FULL: nothing comes between the pieces.
SNAKE_API NetError net_send_large(NetNode* node, int peer, const void* bytes, size_t len);
// The large message of the NET_EVENT_LARGE_MESSAGE last taken, until the
// next net_next_event: copies min(len, capacity) bytes and returns the
// whole length (0 when the last event taken was not one).
SNAKE_API size_t net_large_message(const NetNode* node, void* buffer, size_t capacity);
// Sends what is due to each connected peer: queued messages, reliable
// messages due again, acknowledgements, and a keep-alive when the peer has
// heard nothing for a while. Messages that do not fit one datagram go in
// more, up to NET_FLUSH_DATAGRAMS and within the peer's send rate.
SNAKE_API void net_flush(NetNode* node, uint64_t now);
// Sets the bytes a second that `peer` may be sent (datagrams, headers
// included; at least NET_MAX_DATAGRAM); peer -1 sets it for every place,
// present and future. Otherwise sessions begin at NET_DEFAULT_SEND_RATE.
SNAKE_API NetError net_set_send_rate(NetNode* node, int peer, double bytes_per_second);
// Fills *health for `peer`; NET_ERROR_NOT_CONNECTED when it has no session.
SNAKE_API NetError net_peer_health(const NetNode* node, int peer, NetPeerHealth* health);

// A bad network for what this node sends, to test a program under it
// without a relay. Each datagram is lost with chance `loss`; the others
// leave after latency_ms plus a random 0..jitter_ms, a second copy with
// chance `duplicate`, and with chance `reorder` held back another
// 2 * jitter_ms + 10 ms, so later ones overtake it. Held datagrams leave in
// net_update, net_flush and net_wait; at most NET_SIMULATED_DATAGRAMS wait
// (more are lost, and counted in simulated_lost with the rest).
typedef struct NetSimulation {
    double loss;        // 0..1
    double latency_ms;  // 0..10000
    double jitter_ms;   // 0..10000
    double duplicate;   // 0..1
    double reorder;     // 0..1
} NetSimulation;
// Sets the node's simulation; null, or all zero, turns it off (the
// default): what it holds then leaves at once.
SNAKE_API NetError net_simulate(NetNode* node, const NetSimulation* simulation);
// Ends the session with `peer`: a goodbye goes out (repeated a few times
// by later updates) and NET_EVENT_DISCONNECTED with NET_REASON_CLOSED follows.
SNAKE_API void net_disconnect(NetNode* node, int peer);

// A program's idle wait between ticks: waits until a datagram comes, one
// of the node's own timers (a greeting, a goodbye, a time-out) is due, or
// timeout_ms passes. Datagrams are read as they come (as net_update would,
// at current_jiffy()), so a datagram never makes it return at once twice.
// True when net_update has work: events wait to be taken, or a timer is due.
SNAKE_API bool net_wait(NetNode* node, int timeout_ms);
// The node's socket, for a program's own poll or event loop (readable:
// call net_update); -1 for none. The node keeps owning it.
SNAKE_API int net_socket(const NetNode* node);

// Reliable messages to `peer` not yet acknowledged (queued or in flight);
// 0 when none or no session. A program that wants its last messages
// delivered waits for 0 before net_disconnect.
SNAKE_API int net_unacknowledged(const NetNode* node, int peer);

SNAKE_API bool net_peer_connected(const NetNode* node, int peer);
SNAKE_API uint16_t net_local_port(const NetNode* node);
SNAKE_API void net_get_stats(const NetNode* node, NetStats* stats);

#ifdef __cplusplus
}
#endif
