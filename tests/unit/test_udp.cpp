// The packet layer's bookkeeping on hand-built connections (no sockets),
// plus the socket basics.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "net_platform.h"
#include "udp.h"
#include "udp_test_util.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};
constexpr uint16_t kPeerPort = 4000;

UdpConnection connection(uint16_t local_sequence, uint32_t acked, uint16_t remote_sequence,
                         uint32_t history)
{
    UdpConnection c{};
    c.socket = -1;
    c.ip = pack_ip(kLoopback);
    c.port = kPeerPort;
    c.local_sequence = local_sequence;
    c.acked = acked;
    c.remote_sequence = remote_sequence;
    c.remote_sequence_history = history;
    return c;
}

PacketHeader header(uint16_t sequence, uint16_t ack, uint32_t ack_history,
                    uint32_t protocol = PROTOCOL)
{
    PacketHeader h{};
    h.protocol = protocol;
    h.sequence = sequence;
    h.ack = ack;
    h.ack_history = ack_history;
    return h;
}

int deliver(UdpConnection* c, PacketHeader h, int bytes = 20)
{
    return filter_packet(c, pack_ip(kLoopback), kPeerPort, &h, bytes);
}

TEST(Sequence, ComparisonIsModular)
{
    struct Case {
        uint16_t s1, s2;
        bool newer;
    };
    const Case cases[] = {
        {1, 0, true},     {0, 1, false},      {7, 7, false},
        {32768, 0, true}, {32769, 0, false},  {0, 32768, false}, {0, 32769, true},
        {5, 65530, true}, {65530, 5, false},  {0, 65535, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sequence16_greater_than(c.s1, c.s2), c.newer) << c.s1 << " vs " << c.s2;
    }

    struct Case32 {
        uint32_t s1, s2;
        bool newer;
    };
    const Case32 cases32[] = {
        {2147483648u, 0, true}, {2147483649u, 0, false}, {5, 0xFFFFFFF0u, true},
        {0xFFFFFFF0u, 5, false}, {9, 9, false},
    };
    for (const Case32& c : cases32) {
        EXPECT_EQ(sequence32_greater_than(c.s1, c.s2), c.newer) << c.s1 << " vs " << c.s2;
    }
}

TEST(Sequence, PacketAckedLooksOnlyAtTheLast32Sent)
{
    struct Case {
        uint16_t local_sequence;
        uint32_t acked;
        uint16_t sequence;
        bool expected;
    };
    const Case cases[] = {
        {10, 0x1, 9, true},
        {10, 0x1, 8, false},
        {10, 0xFFFFFFFFu, 10, false},     // not sent yet
        {10, 0xFFFFFFFFu, 11, false},     // further in the future
        {10, 0xFFFFFFFFu, 65514, true},   // 32nd packet back, bit 31
        {10, 0xFFFFFFFFu, 65513, false},  // 33rd back: out of the window
        {2, 0x4, 65535, true},            // across the wrap
        {2, 0x4, 0, false},
    };
    for (const Case& c : cases) {
        UdpConnection conn = connection(c.local_sequence, c.acked, 0, 0);
        EXPECT_EQ(packet_acked(&conn, c.sequence), c.expected)
            << "local " << c.local_sequence << " sequence " << c.sequence;
    }
}

// Sequences arriving one after another: which are accepted, and what the
// receiver then tells its peer in ack / ack_history.
struct Arrival {
    uint16_t sequence;
    bool accepted;
    uint16_t remote_sequence;
    uint32_t history;
};

void run_arrivals(uint16_t remote, uint32_t history, std::initializer_list<Arrival> arrivals)
{
    UdpConnection c = connection(0, 0xFFFFFFFFu, remote, history);
    int step = 0;
    for (const Arrival& a : arrivals) {
        c.last_received_jiffy = 0;
        const int r = deliver(&c, header(a.sequence, 0xFFFF, 0xFFFFFFFFu), 23);
        EXPECT_EQ(r, a.accepted ? 23 : 0) << "step " << step << " sequence " << a.sequence;
        EXPECT_EQ(c.remote_sequence, a.remote_sequence) << "step " << step;
        EXPECT_EQ(c.remote_sequence_history, a.history) << std::hex << "step " << step;
        // Any datagram that passed the address and protocol checks counts
        // as a sign of life, accepted or not.
        EXPECT_NE(c.last_received_jiffy, 0u) << "step " << step;
        ++step;
    }
}

TEST(Sequence, HistoryRecordsExactlyWhatArrived)
{
    run_arrivals(100, 0xFFFFFFFFu,
                 {
                     {101, true, 101, 0xFFFFFFFFu},
                     {101, false, 101, 0xFFFFFFFFu},  // repeat of the newest
                     {104, true, 104, 0xFFFFFFFCu},   // 102 and 103 missing
                     {102, true, 104, 0xFFFFFFFEu},   // late arrival fills its bit
                     {102, false, 104, 0xFFFFFFFEu},  // duplicate
                     {100, false, 104, 0xFFFFFFFEu},  // seen long ago
                     {103, true, 104, 0xFFFFFFFFu},
                     {144, true, 144, 0x00000000u},   // jump past the window
                     {111, false, 144, 0x00000000u},  // 33 back: too old
                     {112, true, 144, 0x80000000u},   // 32 back: last bit
                     {145, true, 145, 0x00000001u},   // 112 slides out
                 });
}

TEST(Sequence, HistoryAcrossTheWrap)
{
    run_arrivals(65534, 0,
                 {
                     {1, true, 1, 0x4},       // 65534 lands 3 back
                     {65535, true, 1, 0x6},
                     {65534, false, 1, 0x6},
                     {0, true, 1, 0x7},
                 });
    // 65530 is older than 5: refused once seen, taken when still missing.
    run_arrivals(5, 0xFFFFFFFFu, {{65530, false, 5, 0xFFFFFFFFu}});
    run_arrivals(5, 0, {{65530, true, 5, 0x400}});
    // Half the sequence space ahead still counts as newer; one more is old.
    run_arrivals(10, 0xFFFFFFFFu, {{32778, true, 32778, 0}});
    run_arrivals(10, 0xFFFFFFFFu, {{32779, false, 10, 0xFFFFFFFFu}});
}

TEST(Acks, HeaderAcknowledgesTheNamedPacketAndItsHistory)
{
    struct Case {
        uint16_t ack;
        uint32_t ack_history;
        uint32_t acked;
    };
    const Case cases[] = {
        {9, 0x0, 0x1},                  // newest sent
        {9, 0x5, 0xB},                  // 9, 8 and 6
        {7, 0x1, 0xC},                  // 7 and 6
        {65515, 0xFFFFFFFFu, 0xC0000000u},  // 31 back: the history mostly falls off
        {65514, 0xFFFFFFFFu, 0x0},      // 32 back: ignored
        {10, 0xFFFFFFFFu, 0x0},         // never sent: acknowledges nothing
        {12, 0xFFFFFFFFu, 0x0},
        {40000, 0xFFFFFFFFu, 0x0},
    };
    for (const Case& c : cases) {
        UdpConnection conn = connection(10, 0, 500, 0xFFFFFFFFu);
        // A repeat of the newest packet is rejected, yet its acks count.
        EXPECT_EQ(deliver(&conn, header(500, c.ack, c.ack_history)), 0);
        EXPECT_EQ(conn.acked, c.acked) << std::hex << "ack " << c.ack;
        if (c.acked == 0) {
            EXPECT_EQ(conn.rtt, 0.0) << "ack " << c.ack;
        }
    }
}

TEST(Acks, RoundTripSmoothsOverNewlyAcknowledgedPackets)
{
    const double jps = static_cast<double>(jiffies_per_second());
    UdpConnection c = connection(3, 0, 500, 0xFFFFFFFFu);
    const uint64_t now = current_jiffy();
    c.packet_times[0] = now - static_cast<uint64_t>(0.2 * jps);  // sequence 2
    c.packet_times[1] = now - static_cast<uint64_t>(0.4 * jps);  // sequence 1
    c.packet_times[2] = now - static_cast<uint64_t>(0.6 * jps);  // sequence 0
    const double slack = 0.05 * jps;  // time passing during the test

    deliver(&c, header(501, 2, 0));
    EXPECT_NEAR(c.rtt, 0.1 * 0.2 * jps, 0.1 * slack);

    // 0 and 1 are new, 2 is not: two updates, oldest bit last.
    double expected = 0.1 * 0.4 * jps + 0.9 * c.rtt;
    expected = 0.1 * 0.6 * jps + 0.9 * expected;
    deliver(&c, header(502, 2, 0x3));
    EXPECT_NEAR(c.rtt, expected, 0.2 * slack);
    EXPECT_EQ(c.acked, 0x7u);

    const double before = c.rtt;
    deliver(&c, header(503, 2, 0x3));
    EXPECT_EQ(c.rtt, before);
}

TEST(Filter, RejectsWithoutTouchingTheConnection)
{
    const uint8_t other[4] = {127, 0, 0, 2};
    struct Case {
        const char* what;
        uint32_t ip;
        uint16_t port;
        uint32_t protocol;
        int bytes;
        int result;
    };
    const uint32_t home = pack_ip(kLoopback);
    const Case cases[] = {
        {"nothing received", home, kPeerPort, PROTOCOL, 0, 0},
        {"receive error", home, kPeerPort, PROTOCOL, -1, -1},
        {"shorter than a header", home, kPeerPort, PROTOCOL, 10, 0},
        {"one byte short", home, kPeerPort, PROTOCOL, 19, 0},
        {"other protocol", home, kPeerPort, PROTOCOL + 1, 20, 0},
        {"other address", pack_ip(other), kPeerPort, PROTOCOL, 20, 0},
        {"other port", home, kPeerPort + 1, PROTOCOL, 20, 0},
    };
    for (const Case& k : cases) {
        UdpConnection c = connection(10, 0, 500, 0);
        c.last_received_jiffy = 77;
        const UdpConnection before = c;
        // Otherwise a perfectly good packet, newer and acknowledging.
        PacketHeader h = header(501, 9, 0xFFFFFFFFu, k.protocol);
        EXPECT_EQ(filter_packet(&c, k.ip, k.port, &h, k.bytes), k.result) << k.what;
        EXPECT_TRUE(same_state(c, before)) << k.what;
    }
}

TEST(Filter, EmptyPacketIsAccepted)
{
    UdpConnection c = connection(0, 0xFFFFFFFFu, 0xFFFF, 0xFFFFFFFFu);
    EXPECT_EQ(deliver(&c, header(0, 0xFFFF, 0xFFFFFFFFu), 20), 20);
    EXPECT_EQ(c.remote_sequence, 0);
}

TEST(PacketDeathTest, ContractsAreChecked)
{
    uint8_t ip[4] = {127, 0, 0, 1};
    EXPECT_DEATH(client_open_connection(ip, 9, 0, 5), "tickrate >= 1");
    PacketHeader h = header(0, 0, 0);
    EXPECT_DEATH(server_open_connection(-1, pack_ip(ip), 9, &h, -3, 5), "tickrate >= 1");

    UdpConnection c = connection(0, 0, 0, 0);
    static uint8_t big[2000];
    EXPECT_DEATH(send_packet(&c, big, 1453), "sizeof packet\\.data >= len");
    EXPECT_DEATH(send_packet(&c, big, -1), "sizeof packet\\.data >= len");
}

TEST(Sockets, AddressesPackInNetworkOrder)
{
    const uint32_t packed = pack_ip(kLoopback);
    uint8_t bytes[4];
    std::memcpy(bytes, &packed, 4);
    EXPECT_EQ(std::memcmp(bytes, kLoopback, 4), 0);
    EXPECT_EQ(packed, htonl(0x7F000001u));

    uint8_t back[4] = {};
    unpack_ip(back, packed);
    EXPECT_EQ(std::memcmp(back, kLoopback, 4), 0);
}

TEST(Sockets, EphemeralPortsAndNonBlockingReceive)
{
    ASSERT_TRUE(init_sockets());
    const int a = open_udp(0);
    const int b = open_udp(0);
    ASSERT_GT(a, 0);
    // The ports the system picked, as the interface reports them: a
    // datagram sent to port_a arrives, from port_b.
    const uint16_t port_a = udp_local_port(a);
    const uint16_t port_b = udp_local_port(b);
    EXPECT_NE(port_a, 0);
    EXPECT_NE(port_a, port_b);
    EXPECT_EQ(udp_local_port(-1), 0) << "no socket, no port";

    uint8_t buf[64];
    uint32_t ip = 1;
    uint16_t port = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LE(receive_udp(a, &ip, &port, buf, sizeof buf), 0);
    // A blocking socket would wait here for good; the bound only tells the
    // two apart, it is no speed target.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    const char msg[] = "hello, datagram";
    EXPECT_EQ(send_udp(b, pack_ip(kLoopback), port_a, msg, sizeof msg), static_cast<int>(sizeof msg));
    const int n = next_datagram(a, &ip, &port, buf, sizeof buf);
    EXPECT_EQ(n, static_cast<int>(sizeof msg));
    EXPECT_EQ(std::memcmp(buf, msg, sizeof msg), 0);
    EXPECT_EQ(ip, pack_ip(kLoopback));
    EXPECT_EQ(port, port_b);

    close_udp(a);
    close_udp(b);
    shutdown_sockets();
}

TEST(Sockets, EmptyDatagramsAreNeverTakenForAnEmptyQueue)
{
    // Empty datagrams before, between and after real ones: every result a
    // reader sees is a real datagram or "nothing waiting", never a 0 that
    // would tell a polling caller to go to sleep with data queued.
    ASSERT_TRUE(init_sockets());
    const int a = open_udp(0);
    const int b = open_udp(0);
    const uint16_t port_b = net::local_port(b);
    for (const char* msg : {"", "", "one", "", "two", "", "", "end"}) {
        ASSERT_EQ(send_udp(b, pack_ip(kLoopback), net::local_port(a), msg, std::strlen(msg)),
                  static_cast<int>(std::strlen(msg)));
    }

    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((seen.empty() || seen.back() != "end") && std::chrono::steady_clock::now() < deadline) {
        char buf[16] = {};
        uint32_t ip = 0;
        uint16_t port = 0;
        const int n = receive_udp(a, &ip, &port, buf, sizeof buf);
        if (n < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        seen.emplace_back(buf, static_cast<size_t>(n));
        EXPECT_EQ(ip, pack_ip(kLoopback));
        EXPECT_EQ(port, port_b);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "end"}));

    // Only empty datagrams waiting: they are drained, and the answer is
    // "nothing".
    for (int i = 0; i < 3; ++i) {
        send_udp(b, pack_ip(kLoopback), net::local_port(a), "", 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buf[16];
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_LT(receive_udp(a, &ip, &port, buf, sizeof buf), 0);
    send_udp(b, pack_ip(kLoopback), net::local_port(a), "x", 1);
    EXPECT_EQ(next_datagram(a, &ip, &port, buf, sizeof buf), 1);

    close_udp(a);
    close_udp(b);
    shutdown_sockets();
}

#ifndef _WIN32
TEST(SocketsDeathTest, DescriptorZeroIsAUsableSocket)
{
    // With standard input closed the system hands out descriptor 0 for the
    // next socket; that is a working socket, not a failure.
    EXPECT_EXIT(
        {
            close(0);
            init_sockets();
            const int h = open_udp(0);
            std::exit(h == 0 && net::local_port(h) != 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST(Clock, IsMonotonicWithAPlausibleRate)
{
    EXPECT_GE(jiffies_per_second(), 1000u);
    const uint64_t t0 = current_jiffy();
    const uint64_t t1 = current_jiffy();
    EXPECT_LE(t0, t1);
}

}  // namespace
