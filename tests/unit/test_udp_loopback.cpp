// The packet protocol over real sockets on the loopback interface: opening
// a connection, stray datagrams, a long exchange through a relay that
// drops, duplicates and reorders, and a read loop that a datagram too large
// or an unreachable port must not stop (Winsock's WSAEMSGSIZE and
// WSAECONNRESET; this program also runs under wine). Then the session layer
// between a host and a client over Winsock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "net_platform.h"
#include "net_session.h"
#include "udp.h"
#include "udp_test_util.h"

namespace {

uint8_t kLoopback[4] = {127, 0, 0, 1};

class Loopback : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_sockets()); }
    void TearDown() override { shutdown_sockets(); }
};

// Waits for one datagram on the connection's socket and judges it: the
// result is never "nothing waiting" unless a second passes.
int next_packet(UdpConnection* c, RawPacket* packet)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int r;
    while ((r = receive_packet(c, packet)) < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return r;
}

TEST_F(Loopback, ClientOpenAndTheServersFirstReply)
{
    const int server_socket = open_udp(0);
    const uint16_t server_port = net::local_port(server_socket);

    const uint64_t before = current_jiffy();
    UdpConnection client = client_open_connection(kLoopback, server_port, 30, 7);
    const uint64_t after = current_jiffy();

    EXPECT_EQ(client.ip, pack_ip(kLoopback));
    EXPECT_EQ(client.port, server_port);
    EXPECT_EQ(client.timeout, jiffies_per_second() * 7);
    EXPECT_EQ(client.tickout, jiffies_per_second() / 30);
    EXPECT_EQ(client.last_sent_jiffy, 0u);
    EXPECT_EQ(client.local_sequence, 1);
    EXPECT_EQ(client.acked, 0xFFFFFFFEu);
    EXPECT_EQ(client.remote_sequence, 0xFFFF);
    EXPECT_EQ(client.remote_sequence_history, 0xFFFFFFFFu);
    EXPECT_GE(client.packet_times[0], before);
    EXPECT_LE(client.packet_times[0], after);
    EXPECT_EQ(client.packet_times[1], 0u);
    EXPECT_EQ(client.rtt, 0.0);

    // The connection request on the wire, byte for byte.
    RawPacket request{};
    uint32_t ip = 0;
    uint16_t port = 0;
    ASSERT_EQ(next_datagram(server_socket, &ip, &port, &request, sizeof request), 20);
    const uint8_t expected[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0x3D, 0xD2, 0x1D, 0x60,
                                  0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(&request, expected, 20), 0);
    EXPECT_EQ(ip, pack_ip(kLoopback));
    EXPECT_EQ(port, net::local_port(client.socket));

    UdpConnection server = server_open_connection(server_socket, ip, port, &request.header, 30, 7);
    EXPECT_EQ(server.remote_sequence, 0);
    EXPECT_EQ(server.remote_sequence_history, 0xFFFFFFFFu);
    EXPECT_EQ(server.local_sequence, 1);
    EXPECT_EQ(server.acked, 0xFFFFFFFEu);

    RawPacket reply{};
    const uint64_t sent_at = client.packet_times[0];
    ASSERT_EQ(next_packet(&client, &reply), 20);
    const uint64_t arrived = current_jiffy();
    EXPECT_EQ(reply.header.sequence, 0);
    EXPECT_EQ(reply.header.ack, 0);
    EXPECT_EQ(reply.header.ack_history, 0xFFFFFFFFu);
    EXPECT_EQ(client.acked, 0xFFFFFFFFu);
    EXPECT_TRUE(packet_acked(&client, 0));
    EXPECT_GT(client.rtt, 0.0);
    EXPECT_LE(client.rtt, 0.1 * static_cast<double>(arrived - sent_at));
    EXPECT_EQ(client.remote_sequence, 0);
    EXPECT_EQ(client.remote_sequence_history, 0xFFFFFFFFu);

    // The server's sequence 1 is lost; 2 arrives. The client must tell the
    // server exactly that, and the server must not count 1 as delivered.
    server.local_sequence++;
    send_packet(&server, nullptr, 0);
    ASSERT_EQ(next_packet(&client, &reply), 20);
    EXPECT_EQ(client.remote_sequence, 2);
    EXPECT_EQ(client.remote_sequence_history, 0xFFFFFFFEu);

    send_packet(&client, nullptr, 0);
    ASSERT_EQ(next_datagram(server_socket, &ip, &port, &request, sizeof request), 20);
    EXPECT_EQ(filter_packet(&server, ip, port, &request.header, 20), 20);
    EXPECT_TRUE(packet_acked(&server, 0));
    EXPECT_FALSE(packet_acked(&server, 1));
    EXPECT_TRUE(packet_acked(&server, 2));

    client_close_connection(&client);
    close_udp(server_socket);
}

TEST_F(Loopback, StrayDatagramsLeaveTheConnectionAlone)
{
    const int peer_socket = open_udp(0);
    const int stray_socket = open_udp(0);
    UdpConnection client = client_open_connection(kLoopback, net::local_port(peer_socket), 30, 5);
    RawPacket buf{};
    uint32_t ip = 0;
    uint16_t port = 0;
    ASSERT_EQ(next_datagram(peer_socket, &ip, &port, &buf, sizeof buf), 20);
    UdpConnection peer = server_open_connection(peer_socket, ip, port, &buf.header, 30, 5);

    RawPacket packet{};
    ASSERT_EQ(next_packet(&client, &packet), 20);

    // A well-formed newer packet, sent from the wrong places.
    RawPacket good{};
    good.header = packet.header;
    good.header.sequence = 9;
    RawPacket wrong_protocol = good;
    wrong_protocol.header.protocol = PROTOCOL ^ 1;

    client.last_received_jiffy = 1;
    const UdpConnection before = client;
    const uint32_t home = pack_ip(kLoopback);
    const uint16_t client_port = net::local_port(client.socket);
    struct Case {
        const char* what;
        int from;
        const RawPacket* datagram;
        size_t len;
    };
    // Order matters: the 10-byte datagram lands in a buffer that still holds
    // the stray's complete, valid-looking header.
    const Case cases[] = {
        {"other protocol", peer_socket, &wrong_protocol, 24},
        {"other sender", stray_socket, &good, 24},
        {"10 bytes", peer_socket, &good, 10},
    };
    for (const Case& k : cases) {
        send_udp(k.from, home, client_port, k.datagram, k.len);
        EXPECT_EQ(next_packet(&client, &packet), 0) << k.what;
        EXPECT_TRUE(same_state(client, before)) << k.what;
    }

    // The peer itself still gets through.
    uint8_t byte = 42;
    send_packet(&peer, &byte, 1);
    EXPECT_EQ(next_packet(&client, &packet), 21);
    EXPECT_GT(client.last_received_jiffy, 1u);
    EXPECT_EQ(client.remote_sequence, 1);

    client_close_connection(&client);
    close_udp(peer_socket);
    close_udp(stray_socket);
}

// Sits between a client and a server on the loopback interface and spoils
// the traffic in each direction from its own seeded pattern: drops,
// duplicates, and holds a datagram back until the next one has gone by.
// The first datagram each way (the request and its answer) always passes.
class Relay {
public:
    struct Direction {
        explicit Direction(uint32_t seed) : rng(seed) {}
        std::mt19937 rng;
        bool first = true;
        std::vector<uint8_t> held;
        std::set<uint16_t> dropped;
        int duplicated = 0;
        int reordered = 0;
    };

    explicit Relay(uint16_t server_port)
        : socket_(open_udp(0)), server_ip_(pack_ip(kLoopback)), server_port_(server_port)
    {
    }
    ~Relay() { close_udp(socket_); }

    uint16_t port() const { return net::local_port(socket_); }

    // Forwards what is waiting; false when nothing was.
    bool pump()
    {
        RawPacket buf;
        uint32_t ip;
        uint16_t port;
        const int n = receive_udp(socket_, &ip, &port, &buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        const bool from_server = ip == server_ip_ && port == server_port_;
        if (!from_server) {
            client_ip_ = ip;
            client_port_ = port;
        }
        Direction& dir = from_server ? to_client : to_server;
        const uint32_t to_ip = from_server ? client_ip_ : server_ip_;
        const uint16_t to_port = from_server ? client_port_ : server_port_;
        const std::vector<uint8_t> datagram(reinterpret_cast<uint8_t*>(&buf),
                                            reinterpret_cast<uint8_t*>(&buf) + n);

        const unsigned roll = dir.first || !faults ? 99 : dir.rng() % 100;
        dir.first = false;
        if (roll < 15) {
            dir.dropped.insert(buf.header.sequence);
        } else if (roll < 25) {
            send(to_ip, to_port, datagram);
            send(to_ip, to_port, datagram);
            dir.duplicated++;
        } else if (roll < 40 && dir.held.empty()) {
            dir.held = datagram;
            return true;
        } else {
            send(to_ip, to_port, datagram);
        }
        if (!dir.held.empty()) {
            send(to_ip, to_port, dir.held);
            dir.held.clear();
            dir.reordered++;
        }
        return true;
    }

    Direction to_server{12345};
    Direction to_client{67890};
    bool faults = true;

private:
    void send(uint32_t ip, uint16_t port, const std::vector<uint8_t>& d)
    {
        send_udp(socket_, ip, port, d.data(), d.size());
    }

    int socket_;
    uint32_t server_ip_;
    uint16_t server_port_;
    uint32_t client_ip_ = 0;
    uint16_t client_port_ = 0;
};

TEST_F(Loopback, AcknowledgementsSurviveLossDuplicationAndReordering)
{
    const int server_socket = open_udp(0);
    Relay relay(net::local_port(server_socket));
    UdpConnection client = client_open_connection(kLoopback, relay.port(), 60, 5);
    std::optional<UdpConnection> server;

    std::set<uint16_t> sent = {0};
    std::set<uint16_t> accepted_by_server = {0};  // the request, taken on opening
    std::set<uint16_t> acked_at_client;
    int server_rejected = 0;
    int client_rejected = 0;

    // One round: everything in flight is delivered and answered, until the
    // loopback interface has been quiet for a number of 1 ms polls.
    auto settle = [&](int quiet_polls) {
        int quiet = 0;
        while (quiet < quiet_polls) {
            bool busy = relay.pump();
            RawPacket p;
            uint32_t ip;
            uint16_t port;
            const int n = receive_udp(server_socket, &ip, &port, &p, sizeof p);
            if (n > 0) {
                busy = true;
                if (!server) {
                    server = server_open_connection(server_socket, ip, port, &p.header, 60, 5);
                } else if (filter_packet(&*server, ip, port, &p.header, n) > 0) {
                    EXPECT_TRUE(accepted_by_server.insert(p.header.sequence).second)
                        << "accepted twice: " << p.header.sequence;
                    send_packet(&*server, p.data, n - 20);  // echo
                } else {
                    server_rejected++;
                }
            }
            const int r = receive_packet(&client, &p);
            if (r >= 0) {
                busy = true;
                if (r == 0) {
                    client_rejected++;
                }
                for (int back = 0; back < 32; ++back) {
                    const uint16_t s = static_cast<uint16_t>(client.local_sequence - 1 - back);
                    if (sent.count(s) && packet_acked(&client, s)) {
                        acked_at_client.insert(s);
                    }
                }
            }
            if (busy) {
                quiet = 0;
            } else {
                quiet++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };

    settle(50);
    ASSERT_TRUE(server.has_value());
    for (uint32_t i = 1; i <= 200; ++i) {
        sent.insert(static_cast<uint16_t>(send_packet(&client, &i, sizeof i)));
        settle(5);
    }
    // A clean tail so the last acknowledgements get home.
    relay.faults = false;
    for (int i = 0; i < 3; ++i) {
        sent.insert(static_cast<uint16_t>(send_packet(&client, nullptr, 0)));
        settle(50);
    }

    const std::set<uint16_t>& dropped = relay.to_server.dropped;
    ASSERT_GT(dropped.size(), 10u);
    ASSERT_GT(relay.to_server.duplicated, 10);
    ASSERT_GT(relay.to_server.reordered, 10);
    ASSERT_GT(relay.to_client.reordered, 10);

    // Everything that got through was taken exactly once...
    std::set<uint16_t> delivered;
    for (uint16_t s : sent) {
        if (!dropped.count(s)) {
            delivered.insert(s);
        }
    }
    EXPECT_EQ(accepted_by_server, delivered);
    EXPECT_EQ(server_rejected, relay.to_server.duplicated);
    EXPECT_EQ(client_rejected, relay.to_client.duplicated);
    // ...and the client learned precisely that: no lost packet counts as
    // acknowledged, and no delivered one goes unacknowledged.
    EXPECT_EQ(acked_at_client, accepted_by_server);

    const double rtt_seconds = client.rtt / static_cast<double>(jiffies_per_second());
    EXPECT_GT(rtt_seconds, 0.0);
    EXPECT_LT(rtt_seconds, 0.5);

    client_close_connection(&client);
    close_udp(server_socket);
}

// Reads until receive_udp reports nothing, as a program's poll does; the
// payloads of the datagrams read, in order.
std::vector<std::vector<uint8_t>> read_loop(int handle)
{
    std::vector<std::vector<uint8_t>> got;
    RawPacket buf;
    uint32_t ip = 0;
    uint16_t port = 0;
    int n;
    while ((n = receive_udp(handle, &ip, &port, &buf, sizeof buf)) > 0 && got.size() < 16) {
        const auto* b = reinterpret_cast<const uint8_t*>(&buf);
        got.emplace_back(b, b + n);
    }
    return got;
}

TEST_F(Loopback, ADatagramTooLargeDoesNotStopTheReadLoop)
{
    const int a = open_udp(0);
    const int b = open_udp(0);
    std::vector<uint8_t> big(2000, 0xEE);
    const char normal[] = "a normal datagram";
    ASSERT_EQ(send_udp(a, pack_ip(kLoopback), udp_local_port(b), big.data(), big.size()), 2000);
    ASSERT_EQ(send_udp(a, pack_ip(kLoopback), udp_local_port(b), normal, sizeof normal),
              static_cast<int>(sizeof normal));
    ASSERT_TRUE(net::wait_readable(b, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One poll: the read loop goes on past the large datagram (cut to the
    // buffer here, skipped on Windows) to the normal one.
    const auto got = read_loop(b);
    ASSERT_FALSE(got.empty());
    const auto& last = got.back();
    ASSERT_EQ(last.size(), sizeof normal);
    EXPECT_EQ(std::memcmp(last.data(), normal, sizeof normal), 0);
    close_udp(a);
    close_udp(b);
}

TEST_F(Loopback, AnUnreachablePortDoesNotStopTheReadLoop)
{
    const int a = open_udp(0);
    const int gone = open_udp(0);
    const uint16_t gone_port = udp_local_port(gone);
    close_udp(gone);
    const int b = open_udp(0);
    // The send to a closed port leaves an ICMP "port unreachable" behind,
    // which Winsock reports on a later read of `a` as WSAECONNRESET.
    ASSERT_GT(send_udp(a, pack_ip(kLoopback), gone_port, "x", 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const char normal[] = "after the reset";
    ASSERT_GT(send_udp(b, pack_ip(kLoopback), udp_local_port(a), normal, sizeof normal), 0);
    ASSERT_TRUE(net::wait_readable(a, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto got = read_loop(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::memcmp(got[0].data(), normal, sizeof normal), 0);
    close_udp(a);
    close_udp(b);
}

TEST_F(Loopback, SessionHostAndClient)
{
    NetHostConfig hc{};
    hc.max_clients = 2;
    NetNode* host = nullptr;
    ASSERT_EQ(net_host_create(&hc, &host), NET_OK);
    int taken = -1;
    EXPECT_EQ(try_open_udp(net_local_port(host), &taken), NET_ERROR_PORT_IN_USE);
    NetClientConfig cc{};
    ASSERT_EQ(resolve_address(("localhost:" + std::to_string(net_local_port(host))).c_str(),
                              &cc.ip, &cc.port),
              NET_OK);
    NetNode* client = nullptr;
    ASSERT_EQ(net_client_create(&cc, &client), NET_OK);
    int echoed = 0;
    bool bye = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!bye && std::chrono::steady_clock::now() < deadline) {
        net_update(host, current_jiffy());
        if (client) net_update(client, current_jiffy());
        NetEvent e;
        while (client && net_next_event(client, &e)) {
            if (e.type == NET_EVENT_CONNECTED) {
                for (uint32_t i = 0; i < 20; ++i) {
                    ASSERT_EQ(net_send(client, 0, NET_RELIABLE, &i, 4), NET_OK);
                }
            }
            if (e.type == NET_EVENT_MESSAGE && ++echoed == 20) {
                net_destroy(client);
                client = nullptr;
            }
        }
        while (net_next_event(host, &e)) {
            if (e.type == NET_EVENT_MESSAGE) net_send(host, e.peer, e.channel, e.data, e.len);
            if (e.type == NET_EVENT_DISCONNECTED) {
                EXPECT_EQ(e.reason, NET_REASON_GOODBYE);
                bye = true;
            }
        }
        net_flush(host, current_jiffy());
        if (client) net_flush(client, current_jiffy());
        net_wait(host, 2);
    }
    EXPECT_EQ(echoed, 20);
    EXPECT_TRUE(bye);
    net_destroy(client);
    net_destroy(host);
}

}  // namespace
