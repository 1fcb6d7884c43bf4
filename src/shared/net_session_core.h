// The session layer's seam for tests and fuzzing; not installed. A node made
// here has no socket and no real clock: the test hands it datagrams with
// net_core_receive, drives time through the `now` of net_update and
// net_flush, and collects what it would have sent with net_core_take_sent.
// Its random numbers come from `seed`, so a run can be repeated.
#pragma once

#include <cstdint>
#include <vector>

#include "net_session.h"

struct NetCoreDatagram {
    uint32_t ip;    // destination (for sent) or source (for received), packed
    uint16_t port;  // host order
    std::vector<uint8_t> bytes;
};

NetError net_core_host_create(const NetHostConfig* config, uint64_t seed, NetNode** node);
NetError net_core_client_create(const NetClientConfig* config, uint64_t seed, NetNode** node);

// One datagram arrives at `now` from ip:port; the results wait as events.
void net_core_receive(NetNode* node, uint64_t now, uint32_t ip, uint16_t port, const void* bytes,
                      size_t len);
// Moves the datagrams sent since the last call into *out (appended).
void net_core_take_sent(NetNode* node, std::vector<NetCoreDatagram>* out);

// The session id and key of `peer` (for tests that forge or check tags);
// false when the peer has no session.
bool net_core_session(const NetNode* node, int peer, uint32_t* id, uint8_t key[16]);

// Writes into bytes[0..8) the tag that `node` expects on this datagram from
// `peer` (the key and packet number as the node would check them): for
// fuzzing the layers behind the tag. False when the peer has no session or
// the datagram is not 25 to NET_MAX_DATAGRAM bytes.
bool net_core_sign(const NetNode* node, int peer, uint8_t* bytes, size_t len);

// Bytes the node holds for its sessions now (queues and buffers), to check
// that no sender grows it past its bound.
size_t net_core_held_bytes(const NetNode* node);
// The fixed ceiling of net_core_held_bytes for a node with that many peers.
size_t net_core_held_bytes_bound(int peers);

// Wire constants, for tests that build datagrams by hand.
enum : uint32_t { NET_CORE_PROTOCOL = 0x5E55D23Du };
enum NetCoreKind : uint8_t {
    NET_KIND_GREETING = 1,
    NET_KIND_CHALLENGE = 2,
    NET_KIND_ANSWER = 3,
    NET_KIND_ACCEPT = 4,
    NET_KIND_REFUSE = 5,
    NET_KIND_DATA = 6,
    NET_KIND_GOODBYE = 7,
    NET_KIND_RESET = 8,
};
constexpr size_t NET_CORE_HEADER = 25;        // PacketHeader, session id, kind
constexpr size_t NET_CORE_HANDSHAKE = 80;     // greetings and answers are padded to this
