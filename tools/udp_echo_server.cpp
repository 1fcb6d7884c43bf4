// Example server for the packet layer: accepts any number of clients on one
// UDP port and echoes every payload back to its sender.
//
//   udp_echo_server <port> [idle_seconds]
//
// Ends after idle_seconds (default 5) without a datagram.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "udp.h"

namespace {

constexpr int kTickrate = 60;
constexpr int kTimeoutSeconds = 5;

void print_peer(const char* what, const UdpConnection& c)
{
    uint8_t ip[4];
    unpack_ip(ip, c.ip);
    std::printf("client %u.%u.%u.%u:%u %s\n", ip[0], ip[1], ip[2], ip[3], c.port, what);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: udp_echo_server <port> [idle_seconds]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const uint64_t idle = jiffies_per_second() * static_cast<uint64_t>(argc > 2 ? std::atoi(argv[2]) : 5);

    if (!init_sockets()) {
        std::fprintf(stderr, "failed to start sockets\n");
        return 1;
    }
    const int handle = open_udp(port);
    std::printf("listening on port %u\n", port);

    std::vector<UdpConnection> clients;
    int echoed = 0;
    int accepted_clients = 0;
    uint64_t last_activity = current_jiffy();
    for (;;) {
        RawPacket packet;
        uint32_t ip;
        uint16_t from_port;
        const int n = receive_udp(handle, &ip, &from_port, &packet, sizeof packet);
        const uint64_t now = current_jiffy();
        if (n > 0) {
            last_activity = now;
            UdpConnection* client = nullptr;
            for (UdpConnection& c : clients) {
                if (c.ip == ip && c.port == from_port) {
                    client = &c;
                }
            }
            if (!client) {
                // A newcomer's first datagram is its connection request;
                // anything that is not even our protocol is ignored.
                if (n >= static_cast<int>(sizeof(PacketHeader)) && packet.header.protocol == PROTOCOL) {
                    clients.push_back(server_open_connection(handle, ip, from_port, &packet.header,
                                                             kTickrate, kTimeoutSeconds));
                    accepted_clients++;
                    print_peer("connected", clients.back());
                }
                continue;
            }
            const int accepted = filter_packet(client, ip, from_port, &packet.header, n);
            const int payload = accepted - static_cast<int>(sizeof(PacketHeader));
            if (payload > 0) {
                send_packet(client, packet.data, payload);
                echoed++;
            }
            continue;
        }

        for (size_t i = 0; i < clients.size();) {
            if (now - clients[i].last_received_jiffy > clients[i].timeout) {
                print_peer("timed out", clients[i]);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        if (now - last_activity > idle) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::printf("echoed %d packets to %d clients\n", echoed, accepted_clients);
    close_udp(handle);
    shutdown_sockets();
    return 0;
}
