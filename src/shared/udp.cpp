#include "udp.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net_platform.h"
#include "tg_assert.h"

static_assert(sizeof(PacketHeader) == 20, "the wire header is 20 bytes");
static_assert(offsetof(PacketHeader, protocol) == 8 && offsetof(PacketHeader, sequence) == 12 &&
                  offsetof(PacketHeader, ack) == 14 && offsetof(PacketHeader, ack_history) == 16,
              "header fields sit at their wire offsets");
static_assert(sizeof(RawPacket) == 1472, "header plus the largest payload");

namespace {

constexpr int kHeaderBytes = sizeof(PacketHeader);

// Header fields are little-endian on the wire; these are identities on
// little-endian hosts.
template <typename T>
T little_endian(T v)
{
    if constexpr (std::endian::native == std::endian::little) {
        return v;
    } else {
        T r = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            r = static_cast<T>((r << 8) | ((v >> (8 * i)) & 0xFF));
        }
        return r;
    }
}

UdpConnection make_connection(int socket, uint32_t ip, uint16_t port, int tickrate,
                              int timeout_seconds)
{
    TG_ASSERT(tickrate >= 1);
    UdpConnection c{};
    c.socket = socket;
    c.ip = ip;
    c.port = port;
    c.timeout = jiffies_per_second() * static_cast<uint64_t>(timeout_seconds);
    c.last_received_jiffy = current_jiffy();
    c.tickout = jiffies_per_second() / static_cast<uint64_t>(tickrate);
    // Sequences "before" the first one were never sent; marking them as
    // acknowledged and received keeps them from producing round-trip
    // samples or being accepted later.
    c.acked = 0xFFFFFFFFu;
    c.remote_sequence = 0xFFFF;
    c.remote_sequence_history = 0xFFFFFFFFu;
    return c;
}

void receive_acks(UdpConnection* c, uint16_t ack, uint32_t ack_history)
{
    const int d = static_cast<int16_t>(static_cast<uint16_t>(c->local_sequence - ack));
    // d < 1 names a packet not sent yet: a confused or hostile peer, and
    // nothing it says can be trusted as an acknowledgement.
    if (d < 1 || d > 31) {
        return;
    }
    const uint32_t acks = ((ack_history << 1) | 1u) << (d - 1);
    const uint64_t now = current_jiffy();
    for (int i = 0; i < 32; ++i) {
        const uint32_t bit = 1u << i;
        if ((acks & bit) && !(c->acked & bit)) {
            c->rtt = 0.1 * static_cast<double>(now - c->packet_times[i]) + 0.9 * c->rtt;
        }
    }
    c->acked |= acks;
}

// Records sequence s from the peer; false for a duplicate or a packet too
// old to tell apart from one.
bool accept_sequence(UdpConnection* c, uint16_t s)
{
    const uint16_t r = c->remote_sequence;
    const uint16_t gap = static_cast<uint16_t>(s - r);
    if (gap >= 1 && gap <= 32768) {
        // Newer: the window slides by the gap, and the previous newest
        // packet takes its place among the received ones.
        if (gap <= 32) {
            const uint64_t slid =
                ((static_cast<uint64_t>(c->remote_sequence_history) << 1) | 1u) << (gap - 1);
            c->remote_sequence_history = static_cast<uint32_t>(slid);
        } else {
            c->remote_sequence_history = 0;
        }
        c->remote_sequence = s;
        return true;
    }
    if (gap == 0) {
        return false;
    }
    const uint16_t back = static_cast<uint16_t>(r - s);
    if (back > 32) {
        return false;
    }
    const uint32_t bit = 1u << (back - 1);
    if (c->remote_sequence_history & bit) {
        return false;
    }
    c->remote_sequence_history |= bit;
    return true;
}

}  // namespace

extern "C" {

uint64_t current_jiffy(void) { return net::clock_now(); }

uint64_t jiffies_per_second(void) { return net::clock_rate(); }

bool init_sockets(void) { return net::startup(); }

void shutdown_sockets(void) { net::cleanup(); }

int open_udp(uint16_t port)
{
    std::printf("bout to sock\n");
    const int handle = net::open_socket();
    // Descriptor 0 is a valid socket where standard input has been closed.
    if (handle < 0) {
        std::printf("failed to sock: %d\n", net::last_error());
        std::exit(1);
    }
    std::printf("did a sock\n");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (!net::bind_socket(handle, &addr)) {
        std::printf("failed to bind\n");
        std::fflush(stdout);
        std::abort();
    }
    if (!net::set_nonblocking(handle)) {
        std::fflush(stdout);
        std::abort();
    }
    return handle;
}

void close_udp(int handle) { net::close_socket(handle); }

uint16_t udp_local_port(int handle) { return net::local_port(handle); }

uint32_t pack_ip(const uint8_t* ip)
{
    uint32_t packed;
    std::memcpy(&packed, ip, 4);
    return packed;
}

void unpack_ip(uint8_t* ip, uint32_t packed_ip) { std::memcpy(ip, &packed_ip, 4); }

int send_udp(int handle, uint32_t ip, uint16_t port, const void* packet, size_t len)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    return net::send_to(handle, packet, len, &to);
}

int receive_udp(int handle, uint32_t* ip, uint16_t* port, void* packet, size_t len)
{
    // A datagram of zero bytes reads as 0, the same figure as "nothing
    // waiting", so one is consumed and the next read in its place: a caller
    // never sees 0 for a datagram that was there. With a buffer of zero
    // bytes every datagram reads as 0, so nothing is skipped then. A flood
    // of empty datagrams could keep this loop busy for good; after
    // kMaxEmptySkipped of them in one call, 0 goes back to the caller, who
    // gets control back and can read again.
    constexpr int kMaxEmptySkipped = 1024;
    for (int skipped = 0;; ++skipped) {
        errno = 0;
        sockaddr_in from{};
        const int n = net::receive_from(handle, packet, len, &from);
        if (errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            std::fflush(stdout);
            std::abort();
        }
        if (net::receive_failed_fatally(n)) {
            std::fflush(stdout);
            std::abort();
        }
        errno = 0;
        // Windows: a datagram too large for the buffer, or the trace of a
        // send to a closed port, fails the read without touching the
        // datagrams behind it; read on (the same bound as empty ones).
        if (net::receive_skippable(n) && skipped < kMaxEmptySkipped) {
            continue;
        }
        if (n == 0 && len > 0 && skipped < kMaxEmptySkipped) {
            continue;
        }
        *ip = from.sin_addr.s_addr;
        *port = ntohs(from.sin_port);
        return n;
    }
}

bool sequence16_greater_than(uint16_t s1, uint16_t s2)
{
    return (s1 > s2 && s1 - s2 <= 32768) || (s1 < s2 && s2 - s1 > 32768);
}

bool sequence32_greater_than(uint32_t s1, uint32_t s2)
{
    return (s1 > s2 && s1 - s2 <= 2147483648u) || (s1 < s2 && s2 - s1 > 2147483648u);
}

bool packet_acked(UdpConnection* connection, uint16_t sequence)
{
    const uint16_t shift = static_cast<uint16_t>(connection->local_sequence - sequence - 1);
    return shift < 32 && ((connection->acked >> shift) & 1u);
}

int send_packet(UdpConnection* connection, void* bytes, int len)
{
    RawPacket packet{};
    TG_ASSERT_TEXT(sizeof packet.data >= static_cast<size_t>(static_cast<unsigned>(len)),
                   "sizeof packet.data >= len");

    connection->acked <<= 1;
    std::memmove(&connection->packet_times[1], &connection->packet_times[0],
                 31 * sizeof connection->packet_times[0]);
    connection->packet_times[0] = current_jiffy();

    const uint16_t sequence = connection->local_sequence;
    packet.header.signature = 0;
    packet.header.protocol = little_endian(PROTOCOL);
    packet.header.sequence = little_endian(sequence);
    packet.header.ack = little_endian(connection->remote_sequence);
    packet.header.ack_history = little_endian(connection->remote_sequence_history);
    connection->local_sequence = static_cast<uint16_t>(sequence + 1);

    if (len > 0) {
        std::memcpy(packet.data, bytes, static_cast<size_t>(len));
    }
    send_udp(connection->socket, connection->ip, connection->port, &packet,
             static_cast<size_t>(kHeaderBytes + len));
    return sequence;
}

int filter_packet(UdpConnection* connection, uint32_t ip, uint16_t port, PacketHeader* header,
                  int bytes)
{
    if (bytes <= 0) {
        return bytes;
    }
    // Too short to hold a header: whatever the buffer held before is not
    // this datagram's.
    if (bytes < kHeaderBytes) {
        return 0;
    }
    if (little_endian(header->protocol) != PROTOCOL) {
        return 0;
    }
    if (ip != connection->ip || port != connection->port) {
        return 0;
    }
    connection->last_received_jiffy = current_jiffy();
    receive_acks(connection, little_endian(header->ack), little_endian(header->ack_history));
    return accept_sequence(connection, little_endian(header->sequence)) ? bytes : 0;
}

int receive_packet(UdpConnection* connection, RawPacket* packet)
{
    uint32_t ip = 0;
    uint16_t port = 0;
    const int n = receive_udp(connection->socket, &ip, &port, packet, sizeof *packet);
    return filter_packet(connection, ip, port, &packet->header, n);
}

UdpConnection client_open_connection(uint8_t* ip, uint16_t port, int tickrate,
                                     int timeout_seconds)
{
    TG_ASSERT(tickrate >= 1);
    const uint32_t packed = pack_ip(ip);
    const int handle = open_udp(0);
    UdpConnection c = make_connection(handle, packed, port, tickrate, timeout_seconds);
    std::printf("opened udp\n");
    send_packet(&c, nullptr, 0);
    return c;
}

void client_close_connection(UdpConnection* connection) { close_udp(connection->socket); }

UdpConnection server_open_connection(int handle, uint32_t ip, uint16_t port, PacketHeader* header,
                                     int tickrate, int timeout_seconds)
{
    UdpConnection c = make_connection(handle, ip, port, tickrate, timeout_seconds);
    c.remote_sequence = little_endian(header->sequence);
    send_packet(&c, nullptr, 0);
    return c;
}

}  // extern "C"
