// Example server for the packet layer: accepts clients on one UDP port and
// echoes every payload back to its sender.
//
//   udp_echo_server <port> [idle_seconds] [max_clients]
//
// Ends after idle_seconds (default 5) without a datagram. At most
// max_clients (default 256) are served at once. Clients silent for longer
// than their time-out are dropped ten times a second, however busy the
// socket is.
//
// While the table is full, a newcomer is refused (it gets no reply) rather
// than taking the place of a client already served. Anyone can send a
// connection request from a fresh port, so a flood of them must not be
// able to push out live clients; it can only fill the free places, which
// its silent entries give back when they time out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "net_platform.h"
#include "udp.h"

namespace {

constexpr int kTickrate = 60;
constexpr int kTimeoutSeconds = 5;
constexpr int kSweepsPerSecond = 10;

void print_peer(const char* what, const UdpConnection& c)
{
    uint8_t ip[4];
    unpack_ip(ip, c.ip);
    std::printf("client %u.%u.%u.%u:%u %s\n", ip[0], ip[1], ip[2], ip[3], c.port, what);
}

// Room beyond the largest datagram of the protocol, so that a larger one
// shows up as longer than a RawPacket instead of being cut to a plausible
// length.
struct Datagram {
    RawPacket packet;
    unsigned char beyond[8];
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: udp_echo_server <port> [idle_seconds] [max_clients]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int max_clients = argc > 3 ? std::atoi(argv[3]) : 256;
    if (idle_seconds < 1 || max_clients < 1) {
        std::fprintf(stderr, "idle_seconds and max_clients must be at least 1\n");
        return 2;
    }
    const uint64_t second = jiffies_per_second();
    const uint64_t idle = second * static_cast<uint64_t>(idle_seconds);
    const uint64_t sweep_interval = second / kSweepsPerSecond;

    if (!init_sockets()) {
        std::fprintf(stderr, "failed to start sockets\n");
        return 1;
    }
    const int handle = open_udp(port);
    // Room for bursts: datagrams that arrive while the server is not
    // scheduled wait here instead of being dropped.
    net::set_receive_buffer(handle, 1 << 20);
    std::printf("listening on port %u\n", port);

    // Reserved once: the table never allocates while serving.
    std::vector<UdpConnection> clients;
    clients.reserve(static_cast<size_t>(max_clients));
    size_t most_clients = 0;
    int echoed = 0;
    int accepted_clients = 0;
    int refused = 0;
    int refused_reported = 0;
    uint64_t last_activity = current_jiffy();
    uint64_t next_sweep = last_activity + sweep_interval;
    uint64_t next_refusal_report = last_activity;
    for (;;) {
        Datagram in;
        RawPacket& packet = in.packet;
        uint32_t ip;
        uint16_t from_port;
        const int n = receive_udp(handle, &ip, &from_port, &in, sizeof in);
        const uint64_t now = current_jiffy();
        if (n > 0) {
            last_activity = now;
        }
        // Anything shorter than a header, longer than a packet, or of
        // another protocol is not ours, whoever sent it.
        const bool ours = n >= static_cast<int>(sizeof(PacketHeader)) &&
                          n <= static_cast<int>(sizeof(RawPacket)) &&
                          packet.header.protocol == PROTOCOL;
        if (ours) {
            auto client = std::find_if(clients.begin(), clients.end(), [&](const UdpConnection& c) {
                return c.ip == ip && c.port == from_port;
            });
            if (client == clients.end()) {
                // A newcomer's first datagram is its connection request.
                if (clients.size() < static_cast<size_t>(max_clients)) {
                    clients.push_back(server_open_connection(handle, ip, from_port, &packet.header,
                                                             kTickrate, kTimeoutSeconds));
                    most_clients = std::max(most_clients, clients.size());
                    accepted_clients++;
                    print_peer("connected", clients.back());
                } else {
                    refused++;
                }
            } else {
                const int accepted = filter_packet(&*client, ip, from_port, &packet.header, n);
                const int payload = accepted - static_cast<int>(sizeof(PacketHeader));
                if (payload > 0) {
                    send_packet(&*client, packet.data, payload);
                    echoed++;
                }
            }
        }

        if (now >= next_sweep) {
            // A client heard from since `now` was read must not look as
            // though it were silent for an age (the difference wraps).
            const uint64_t sweep_time = current_jiffy();
            for (size_t i = 0; i < clients.size();) {
                const uint64_t heard = clients[i].last_received_jiffy;
                if (heard < sweep_time && sweep_time - heard > clients[i].timeout) {
                    print_peer("timed out", clients[i]);
                    clients[i] = clients.back();
                    clients.pop_back();
                } else {
                    ++i;
                }
            }
            next_sweep = now + sweep_interval;
            if (refused > refused_reported && now >= next_refusal_report) {
                std::printf("table full (%zu clients): %d newcomers refused so far\n", clients.size(),
                            refused);
                refused_reported = refused;
                next_refusal_report = now + second;
            }
        }
        if (n <= 0) {
            if (now - last_activity > idle) {
                break;
            }
            // Nothing waiting: sleep on the socket until a datagram comes
            // or the next sweep is due.
            const uint64_t until_sweep = next_sweep > now ? next_sweep - now : 0;
            const int wait_ms = static_cast<int>(until_sweep * 1000 / second) + 1;
            net::wait_readable(handle, wait_ms);
        }
    }

    std::printf("echoed %d packets to %d clients\n", echoed, accepted_clients);
    std::printf("at most %zu of %d clients at once, %d newcomers refused\n", most_clients, max_clients,
                refused);
    close_udp(handle);
    shutdown_sockets();
    return 0;
}
