// UDP networking: non-blocking datagram sockets, IPv4 addresses, the shared
// monotonic clock, and a small acknowledged packet protocol with connections.
//
// Wire format of every datagram: a 20-byte PacketHeader, all fields
// little-endian, followed by 0 to 1452 bytes of payload.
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

// --- Clock ------------------------------------------------------------------
// The one monotonic clock of the whole program, in ticks ("jiffies").
SNAKE_API uint64_t current_jiffy(void);
SNAKE_API uint64_t jiffies_per_second(void);

// --- Sockets and addresses ---------------------------------------------------
SNAKE_API bool init_sockets(void);
SNAKE_API void shutdown_sockets(void);

// Opens a non-blocking IPv4 UDP socket bound to 0.0.0.0:port (0 picks an
// ephemeral port). Ends the process when the socket cannot be made.
SNAKE_API int open_udp(uint16_t port);
SNAKE_API void close_udp(int handle);
// The port (host order) a socket is bound to, such as the one open_udp(0)
// picked; 0 when it cannot be read.
SNAKE_API uint16_t udp_local_port(int handle);

// Packed addresses are in network byte order: {a, b, c, d} sits in memory as
// a, b, c, d. Ports are in host order everywhere in this interface.
SNAKE_API uint32_t pack_ip(const uint8_t* ip);
SNAKE_API void unpack_ip(uint8_t* ip, uint32_t packed_ip);

SNAKE_API int send_udp(int handle, uint32_t ip, uint16_t port, const void* packet, size_t len);
// The byte count of the next datagram; 0 or below when no datagram with
// bytes in it was waiting. Empty datagrams are consumed on the way (they
// carry nothing), at most 1024 per call; with len 0 nothing is skipped.
SNAKE_API int receive_udp(int handle, uint32_t* ip, uint16_t* port, void* packet, size_t len);

// --- Packet protocol ---------------------------------------------------------
static const uint32_t PROTOCOL = 1612567101u;  // 0x601DD23D

// The wire image of the header. The fields hold little-endian values (the
// host order on every target this builds for); the packet layer converts
// explicitly, so a big-endian host still speaks the same wire format.
#pragma pack(push, 4)
typedef struct PacketHeader {
    uint64_t signature;    // reserved: sent as 0, not examined
    uint32_t protocol;     // PROTOCOL
    uint16_t sequence;     // sender's sequence number of this packet
    uint16_t ack;          // newest sequence the sender accepted from its peer
    uint32_t ack_history;  // bit i: sequence ack - 1 - i was received
} PacketHeader;
#pragma pack(pop)

typedef struct RawPacket {
    PacketHeader header;
    uint8_t data[1452];
} RawPacket;

typedef struct UdpConnection {
    int socket;
    uint32_t ip;     // peer, packed
    uint16_t port;   // peer, host order
    uint64_t timeout;              // jiffies of silence after which the caller may drop the peer
    uint64_t last_received_jiffy;  // last datagram that passed the protocol and address checks
    uint64_t last_sent_jiffy;      // for the caller; this layer leaves it alone
    uint64_t tickout;              // jiffies between the caller's sends
    uint16_t local_sequence;       // sequence of the next packet to send
    uint32_t acked;                // bit i: local_sequence - 1 - i acknowledged
    uint16_t remote_sequence;      // newest sequence accepted from the peer
    uint32_t remote_sequence_history;  // bit i: remote_sequence - 1 - i received
    uint64_t packet_times[32];     // entry i: send time of local_sequence - 1 - i
    double rtt;                    // smoothed round-trip time in jiffies
} UdpConnection;

// Modular comparisons: is s1 newer than s2?
SNAKE_API bool sequence16_greater_than(uint16_t s1, uint16_t s2);
SNAKE_API bool sequence32_greater_than(uint32_t s1, uint32_t s2);

// True only for one of the last 32 packets sent that the peer acknowledged.
SNAKE_API bool packet_acked(UdpConnection* connection, uint16_t sequence);

// Sends len (at most 1452) payload bytes; returns the packet's sequence.
SNAKE_API int send_packet(UdpConnection* connection, void* bytes, int len);

// Judges one received datagram of `bytes` bytes (header included) from
// ip:port. Returns bytes when accepted, 0 when rejected, and bytes itself
// when it is 0 or below (nothing received).
SNAKE_API int filter_packet(UdpConnection* connection, uint32_t ip, uint16_t port,
                            PacketHeader* header, int bytes);
// Receives one datagram on the connection's own socket and judges it.
SNAKE_API int receive_packet(UdpConnection* connection, RawPacket* packet);

// ip: 4 bytes a.b.c.d. Sends the connection request (an empty packet).
SNAKE_API UdpConnection client_open_connection(uint8_t* ip, uint16_t port, int tickrate,
                                               int timeout_seconds);
SNAKE_API void client_close_connection(UdpConnection* connection);
// For a server on its shared socket `handle`: accepts the client at ip:port
// whose first datagram carried `header`, and answers it with an empty packet.
SNAKE_API UdpConnection server_open_connection(int handle, uint32_t ip, uint16_t port,
                                               PacketHeader* header, int tickrate,
                                               int timeout_seconds);

#ifdef __cplusplus
}
#endif
