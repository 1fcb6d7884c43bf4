// Example server for the packet layer: accepts clients on one UDP port and
// echoes every payload back to its sender.
//
//   udp_echo_server <port> [idle_seconds] [max_clients]
//
// Ends after idle_seconds (default 5) without a datagram. At most
// max_clients (default 256, at most 4096) are served at once. Clients
// silent for longer than their time-out are dropped ten times a second,
// however busy the socket is.
//
// Anyone can send a connection request from a fresh port, so a flood of
// them must neither push out live clients nor lock newcomers out. While
// the table is full, a newcomer takes the place of the entry that has sent
// nothing since its own connection request for the longest time: the
// flood's one-shot entries then only replace one another, a client that
// goes on to send keeps its place, and a newcomer is refused (it gets no
// reply) only when every entry has spoken.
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
constexpr int kMostClients = 4096;

// One entry of the table: the connection, when its request came, and
// whether the client has sent anything since.
struct Client {
    UdpConnection connection;
    uint64_t opened;
    bool spoke;
};

// The entry that has waited longest without a word since its connection
// request, or `end` when every client has spoken.
std::vector<Client>::iterator longest_silent(std::vector<Client>& clients)
{
    auto found = clients.end();
    for (auto c = clients.begin(); c != clients.end(); ++c) {
        if (!c->spoke && (found == clients.end() || c->opened < found->opened)) {
            found = c;
        }
    }
    return found;
}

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
    if (idle_seconds < 1 || max_clients < 1 || max_clients > kMostClients) {
        std::fprintf(stderr, "idle_seconds must be at least 1, max_clients 1 to %d\n", kMostClients);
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
    std::vector<Client> clients;
    clients.reserve(static_cast<size_t>(max_clients));
    size_t most_clients = 0;
    int echoed = 0;
    int accepted_clients = 0;
    int gave_way = 0;
    int refused = 0;
    int full_reported = 0;
    uint64_t last_activity = current_jiffy();
    uint64_t next_sweep = last_activity + sweep_interval;
    uint64_t next_full_report = last_activity;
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
            auto client = std::find_if(clients.begin(), clients.end(), [&](const Client& c) {
                return c.connection.ip == ip && c.connection.port == from_port;
            });
            if (client == clients.end()) {
                // A newcomer's first datagram is its connection request.
                if (clients.size() < static_cast<size_t>(max_clients)) {
                    clients.push_back({server_open_connection(handle, ip, from_port, &packet.header,
                                                              kTickrate, kTimeoutSeconds),
                                       now, false});
                    most_clients = std::max(most_clients, clients.size());
                    accepted_clients++;
                    print_peer("connected", clients.back().connection);
                } else if (auto silent = longest_silent(clients); silent != clients.end()) {
                    // Counted, not printed one by one: a flood brings thousands.
                    *silent = {server_open_connection(handle, ip, from_port, &packet.header, kTickrate,
                                                      kTimeoutSeconds),
                               now, false};
                    accepted_clients++;
                    gave_way++;
                } else {
                    refused++;
                }
            } else {
                client->spoke = true;
                UdpConnection& c = client->connection;
                const int accepted = filter_packet(&c, ip, from_port, &packet.header, n);
                const int payload = accepted - static_cast<int>(sizeof(PacketHeader));
                if (payload > 0) {
                    send_packet(&c, packet.data, payload);
                    echoed++;
                }
            }
        }

        if (now >= next_sweep) {
            // A client heard from since `now` was read must not look as
            // though it were silent for an age (the difference wraps).
            const uint64_t sweep_time = current_jiffy();
            for (size_t i = 0; i < clients.size();) {
                const UdpConnection& c = clients[i].connection;
                const uint64_t heard = c.last_received_jiffy;
                if (heard < sweep_time && sweep_time - heard > c.timeout) {
                    print_peer("timed out", c);
                    clients[i] = clients.back();
                    clients.pop_back();
                } else {
                    ++i;
                }
            }
            next_sweep = now + sweep_interval;
            // Once a second at most, however many newcomers a flood brings.
            if (gave_way + refused > full_reported && now >= next_full_report) {
                std::printf("table full (%zu clients): %d silent clients gave way, %d newcomers refused so far\n",
                            clients.size(), gave_way, refused);
                full_reported = gave_way + refused;
                next_full_report = now + second;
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
    std::printf("at most %zu of %d clients at once, %d silent clients gave way, %d newcomers refused\n",
                most_clients, max_clients, gave_way, refused);
    close_udp(handle);
    shutdown_sockets();
    return 0;
}
