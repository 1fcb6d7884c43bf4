// The session layer's seam for tests and fuzzing; not installed. A node made
// here has no socket and no real clock: the test hands it datagrams with
// net_core_receive, drives time through the `now` of net_update and
// net_flush, and collects what it would have sent with net_core_take_sent.
// Its random numbers (nonces, ephemeral keys, session ids) come from
// `seed`, so a run can be repeated. The seam's nodes remember the last few
// join secrets they stretched (the same result, computed once).
#pragma once

#include <cstdint>
#include <vector>

#include "net_session.h"

struct NetCoreDatagram {
    uint32_t ip;    // destination (for sent) or source (for received), packed; 0 for IPv6
    uint16_t port;  // host order
    std::vector<uint8_t> bytes;
    NetAddress address;  // sent: the destination, of either family (ip and port say the same
                         // for IPv4)
};

NetError net_core_host_create(const NetHostConfig* config, uint64_t seed, NetNode** node);
NetError net_core_client_create(const NetClientConfig* config, uint64_t seed, NetNode** node);

// One datagram arrives at `now` from ip:port; the results wait as events.
void net_core_receive(NetNode* node, uint64_t now, uint32_t ip, uint16_t port, const void* bytes,
                      size_t len);
// The same from an address of either family (an IPv4-mapped one counts as
// the IPv4 address, as from a dual-stack socket).
void net_core_receive_from(NetNode* node, uint64_t now, const NetAddress* from, const void* bytes,
                           size_t len);
// Moves the datagrams sent since the last call into *out (appended).
void net_core_take_sent(NetNode* node, std::vector<NetCoreDatagram>* out);

// The keys of a session, for tests that check that two differ.
struct NetCoreKeys {
    uint8_t send[32];
    uint8_t receive[32];
};
// The session id and keys of `peer`; false when the peer has no session.
bool net_core_session(const NetNode* node, int peer, uint32_t* id, NetCoreKeys* keys);

// Makes the datagram that `node` would accept from `peer` as packet
// `number` of kind DATA, GOODBYE or PROBE with plaintext body[0..len)
// (sealed under the peer's key): for fuzzing the layers behind the seal.
// False when the peer has no session or the datagram would be too long.
bool net_core_seal(const NetNode* node, int peer, uint8_t kind, uint64_t number,
                   const uint8_t* body, size_t len, std::vector<uint8_t>* out);

// Sends, through the node's own sealing path, a datagram of `kind` with
// plaintext body[0..len) to `peer`: for tools that play a keyed peer that
// misbehaves (a DATA body packed with empty messages). False when the peer
// has no session or the datagram would be too long.
bool net_core_send_sealed(NetNode* node, int peer, uint8_t kind, const uint8_t* body, size_t len);

// Bytes the node holds for its sessions now (queues, buffers, events), to
// check that no sender grows it past its bound.
size_t net_core_held_bytes(const NetNode* node);
// The fixed ceiling of net_core_held_bytes for a node with that many places.
size_t net_core_held_bytes_bound(int peers);

// Wire constants, for tests that build or read datagrams by hand.
enum : uint32_t { NET_CORE_PROTOCOL = 0x5E55D23Eu };
enum NetCoreKind : uint8_t {
    NET_KIND_GREETING = 1,
    NET_KIND_CHALLENGE = 2,
    NET_KIND_ANSWER = 3,
    NET_KIND_ACCEPT = 4,
    NET_KIND_REFUSE = 5,
    NET_KIND_DATA = 6,
    NET_KIND_GOODBYE = 7,
    NET_KIND_RESET = 8,
    NET_KIND_PROBE = 9,
};
// Where the header's fields sit (see net_session.cpp for the whole format).
constexpr size_t NET_CORE_AT_KIND = 4;
constexpr size_t NET_CORE_AT_SESSION = 5;
constexpr size_t NET_CORE_AT_NUMBER = 9;
constexpr size_t NET_CORE_HEADER = 17;     // protocol, kind, session id, number, ack, history
constexpr size_t NET_CORE_SEAL = 16;       // the tag a sealed datagram ends with
constexpr size_t NET_CORE_HANDSHAKE = 160; // greetings and answers are padded to this
