// The session layer (net_session.h) on a scripted network: nodes made
// through the seam of net_session_core.h, datagrams carried by this test
// with chosen delay, loss, reordering and duplication, time chosen by the
// test. No sockets, no real clock. The last tests use real sockets for
// try_open_udp and resolve_address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "net_session.h"
#include "net_session_core.h"
#include "siphash.h"
#include "udp.h"

namespace {

uint32_t ip_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t q[4] = {a, b, c, d};
    return pack_ip(q);
}

const uint32_t kHostIp = ip_of(10, 0, 0, 1);
const uint16_t kHostPort = 4000;
const uint32_t kClientIp = ip_of(10, 0, 0, 2);
const uint16_t kClientPort = 5000;

uint64_t jiffies(double ms)
{
    return static_cast<uint64_t>(ms * static_cast<double>(jiffies_per_second()) / 1000.0);
}

struct InFlight {
    double due_ms;
    uint64_t order;
    bool to_host;
    NetCoreDatagram d;  // ip/port: the sender
};

// One host and one client joined by a network this test controls.
struct Sim {
    NetNode* host = nullptr;
    NetNode* client = nullptr;
    uint32_t client_ip = kClientIp;
    uint16_t client_port = kClientPort;
    double now_ms = 1000;
    double one_way_ms = 20;
    double jitter_ms = 0;
    double loss = 0;
    double duplicate = 0;
    std::mt19937_64 rng{7};
    std::vector<InFlight> flight;
    uint64_t order = 0;
    std::vector<NetEvent> host_events, client_events;
    std::vector<std::vector<uint8_t>> host_large;  // the bytes of each large message, in order
    bool take_host_events = true;  // false: the host's program takes no events for a while
    // Returns false to drop a datagram (to_host, datagram).
    std::function<bool(bool, NetCoreDatagram&)> filter;
    // Every datagram sent before the session, checked for amplification.
    size_t largest_sent = 0;
    // What the host sent to addresses other than the client's.
    std::vector<NetCoreDatagram> elsewhere;

    explicit Sim(const uint8_t* host_secret = nullptr, size_t host_secret_len = 0,
                 const uint8_t* client_secret = nullptr, size_t client_secret_len = 0,
                 int max_clients = 4, double timeout = 5)
    {
        NetHostConfig hc{};
        hc.port = kHostPort;
        hc.max_clients = max_clients;
        hc.timeout_seconds = timeout;
        hc.join_secret = host_secret;
        hc.join_secret_len = host_secret_len;
        EXPECT_EQ(net_core_host_create(&hc, 11, &host), NET_OK);
        make_client(client_secret, client_secret_len, 12, timeout);
    }

    // A host with an identity key file and a client that pins `pin`, both
    // with `secret` (when given).
    Sim(const char* identity_file, const char* pin, const uint8_t* secret, size_t secret_len)
    {
        NetHostConfig hc{};
        hc.port = kHostPort;
        hc.max_clients = 4;
        hc.join_secret = secret;
        hc.join_secret_len = secret_len;
        hc.identity_file = identity_file;
        EXPECT_EQ(net_core_host_create(&hc, 11, &host), NET_OK);
        make_client(secret, secret_len, 12, 5, pin);
    }

    void make_client(const uint8_t* secret, size_t len, uint64_t seed, double timeout = 5,
                     const char* pin = nullptr)
    {
        NetClientConfig cc{};
        cc.ip = kHostIp;
        cc.port = kHostPort;
        cc.timeout_seconds = timeout;
        cc.join_secret = secret;
        cc.join_secret_len = len;
        cc.host_fingerprint = pin;
        EXPECT_EQ(net_core_client_create(&cc, seed, &client), NET_OK);
    }

    ~Sim()
    {
        net_destroy(host);
        net_destroy(client);
    }

    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    void carry(NetNode* from, bool to_host)
    {
        std::vector<NetCoreDatagram> out;
        net_core_take_sent(from, &out);
        for (auto& d : out) {
            EXPECT_LE(d.bytes.size(), static_cast<size_t>(NET_MAX_DATAGRAM));
            largest_sent = std::max(largest_sent, d.bytes.size());
            if (to_host) {
                EXPECT_EQ(d.ip, kHostIp);
                EXPECT_EQ(d.port, kHostPort);
                d.ip = client_ip;
                d.port = client_port;
            } else {
                if (d.ip != client_ip || d.port != client_port) {
                    elsewhere.push_back(std::move(d));  // to another client of the test's
                    continue;
                }
                d.ip = kHostIp;
                d.port = kHostPort;
            }
            if (filter && !filter(to_host, d)) continue;
            if (uniform() < loss) continue;
            const int copies = uniform() < duplicate ? 2 : 1;
            for (int c = 0; c < copies; ++c) {
                flight.push_back(
                    {now_ms + one_way_ms + jitter_ms * uniform(), order++, to_host, d});
            }
        }
    }

    void deliver()
    {
        std::sort(flight.begin(), flight.end(), [](const InFlight& a, const InFlight& b) {
            return a.due_ms != b.due_ms ? a.due_ms < b.due_ms : a.order < b.order;
        });
        size_t i = 0;
        for (; i < flight.size() && flight[i].due_ms <= now_ms; ++i) {
            InFlight& f = flight[i];
            if (f.to_host) {
                net_core_receive(host, jiffies(now_ms), f.d.ip, f.d.port, f.d.bytes.data(),
                                 f.d.bytes.size());
            } else if (client) {
                net_core_receive(client, jiffies(now_ms), f.d.ip, f.d.port, f.d.bytes.data(),
                                 f.d.bytes.size());
            }
        }
        flight.erase(flight.begin(), flight.begin() + static_cast<long>(i));
    }

    void drain()
    {
        NetEvent e;
        while (take_host_events && net_next_event(host, &e)) {
            host_events.push_back(e);
            if (e.type == NET_EVENT_LARGE_MESSAGE) {
                std::vector<uint8_t> bytes(e.len);
                EXPECT_EQ(net_large_message(host, bytes.data(), bytes.size()), e.len);
                host_large.push_back(std::move(bytes));
            }
        }
        while (client && net_next_event(client, &e)) client_events.push_back(e);
    }

    // One tick of `dt` ms: deliver what is due, update, flush, carry.
    void tick(double dt = 1000.0 / 60)
    {
        now_ms += dt;
        deliver();
        net_update(host, jiffies(now_ms));
        if (client) net_update(client, jiffies(now_ms));
        drain();
        net_flush(host, jiffies(now_ms));
        if (client) net_flush(client, jiffies(now_ms));
        carry(host, false);
        if (client) carry(client, true);
    }

    void run(double ms)
    {
        const double end = now_ms + ms;
        while (now_ms < end) tick();
    }

    bool connect(double within_ms = 2000)
    {
        const double end = now_ms + within_ms;
        while (now_ms < end) {
            tick();
            if (net_peer_connected(host, 0) && net_peer_connected(client, 0)) return true;
        }
        return false;
    }

    NetStats host_stats() const
    {
        NetStats s{};
        net_get_stats(host, &s);
        return s;
    }
};

int count(const std::vector<NetEvent>& events, NetEventType type,
          NetDisconnectReason reason = NET_REASON_NONE)
{
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const NetEvent& e) {
        return e.type == type && (type != NET_EVENT_DISCONNECTED || e.reason == reason);
    }));
}

std::vector<uint32_t> reliable_numbers(const std::vector<NetEvent>& events)
{
    std::vector<uint32_t> out;
    for (const NetEvent& e : events) {
        if (e.type == NET_EVENT_MESSAGE && e.channel == NET_RELIABLE && e.len >= 4) {
            uint32_t v;
            std::memcpy(&v, e.data, 4);
            out.push_back(v);
        }
    }
    return out;
}

void expect_sequence(const std::vector<uint32_t>& got, uint32_t n)
{
    ASSERT_EQ(got.size(), n);
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(got[i], i) << "message " << i << " out of order or missing";
    }
}

// Sends `n` numbered reliable messages from the client, one a tick, then
// runs until all arrived or `limit_ms` passed.
void stream(Sim& sim, uint32_t n, double limit_ms, size_t size = 4)
{
    std::vector<uint8_t> msg(size, 0xAB);
    uint32_t sent = 0;
    const double end = sim.now_ms + limit_ms;
    while (sim.now_ms < end) {
        if (sent < n) {
            std::memcpy(msg.data(), &sent, 4);
            if (net_send(sim.client, 0, NET_RELIABLE, msg.data(), msg.size()) == NET_OK) sent++;
        }
        sim.tick();
        if (reliable_numbers(sim.host_events).size() >= n) break;
    }
}

TEST(NetSession, HandshakeWithTheChallengeEchoed)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    EXPECT_EQ(count(sim.host_events, NET_EVENT_CONNECTED), 1);
    EXPECT_EQ(count(sim.client_events, NET_EVENT_CONNECTED), 1);
    EXPECT_EQ(sim.host_events[0].ip, kClientIp);
    EXPECT_EQ(sim.host_events[0].port, kClientPort);
    EXPECT_EQ(sim.client_events[0].port, kHostPort);
    const char hello[] = "hello";
    ASSERT_EQ(net_send(sim.client, 0, NET_RELIABLE, hello, sizeof hello), NET_OK);
    ASSERT_EQ(net_send(sim.host, 0, NET_UNRELIABLE, hello, sizeof hello), NET_OK);
    sim.run(200);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_MESSAGE), 1);
    EXPECT_EQ(count(sim.client_events, NET_EVENT_MESSAGE), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(sim.client_events.back().data), "hello");
}

TEST(NetSession, NoSessionUntilTheChallengeIsEchoed)
{
    Sim sim;
    // Nothing comes back to the client: the host keeps answering greetings
    // with challenges, one each and never larger, and makes no session.
    sim.filter = [](bool to_host, const NetCoreDatagram&) { return to_host; };
    size_t replies = 0, greetings = 0;
    for (int i = 0; i < 120; ++i) {
        sim.now_ms += 1000.0 / 60;
        sim.deliver();
        net_update(sim.host, jiffies(sim.now_ms));
        net_update(sim.client, jiffies(sim.now_ms));
        std::vector<NetCoreDatagram> out;
        net_core_take_sent(sim.host, &out);
        for (const auto& d : out) {
            replies++;
            EXPECT_LE(d.bytes.size(), NET_CORE_HANDSHAKE);
        }
        std::vector<NetCoreDatagram> hello;
        net_core_take_sent(sim.client, &hello);
        for (const auto& d : hello) {
            greetings++;
            EXPECT_GE(d.bytes.size(), NET_CORE_HANDSHAKE);
            net_core_receive(sim.host, jiffies(sim.now_ms), kClientIp, kClientPort,
                             d.bytes.data(), d.bytes.size());
        }
        net_core_take_sent(sim.host, &out);
        replies += out.size();
    }
    EXPECT_GT(greetings, 10u);
    EXPECT_LE(replies, greetings);
    EXPECT_FALSE(net_peer_connected(sim.host, 0));
    NetEvent e;
    EXPECT_FALSE(net_next_event(sim.host, &e));
    EXPECT_EQ(net_core_held_bytes(sim.host), 0u);
}

TEST(NetSession, AWrongJoinSecretGetsNoSession)
{
    const uint8_t right[] = "open sesame";
    const uint8_t wrong[] = "open sesamo";
    {
        Sim sim(right, sizeof right, wrong, sizeof wrong);
        EXPECT_FALSE(sim.connect(1500));
        EXPECT_EQ(count(sim.host_events, NET_EVENT_CONNECTED), 0);
        EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_WRONG_SECRET), 1);
        EXPECT_GE(sim.host_stats().dropped_bad_secret, 1u);
    }
    {
        Sim sim(right, sizeof right, nullptr, 0);
        EXPECT_FALSE(sim.connect(1500));
        EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_WRONG_SECRET), 1);
    }
    {
        Sim sim(right, sizeof right, right, sizeof right);
        EXPECT_TRUE(sim.connect());
    }
}

TEST(NetSession, BitFlippedHandshakeCopiesComeFirstAndChangeNothing)
{
    // Before each real challenge, answer, accept and refuse, copies of it
    // with one bit flipped arrive (as from someone on the path who races
    // the real datagram). The session is made all the same, with the real
    // key, and a wrong secret is still refused only for being wrong.
    const uint8_t secret[] = "s3cret";
    Sim sim(secret, sizeof secret, secret, sizeof secret);
    int flipped = 0;
    sim.filter = [&](bool to_host, const NetCoreDatagram& d) {
        if (d.bytes.size() < NET_CORE_HEADER || d.bytes[NET_CORE_AT_KIND] < NET_KIND_CHALLENGE ||
            d.bytes[NET_CORE_AT_KIND] > NET_KIND_REFUSE) {
            return true;
        }
        // From the last byte on: the first copy changes the key of an
        // accept, the cookie of a challenge.
        for (size_t k = 0; k < d.bytes.size() * 8; k += 3) {
            const size_t bit = d.bytes.size() * 8 - 1 - k;
            NetCoreDatagram f = d;
            f.bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            flipped++;
            if (to_host) {
                net_core_receive(sim.host, jiffies(sim.now_ms), f.ip, f.port, f.bytes.data(),
                                 f.bytes.size());
            } else {
                net_core_receive(sim.client, jiffies(sim.now_ms), f.ip, f.port, f.bytes.data(),
                                 f.bytes.size());
            }
        }
        return true;
    };
    ASSERT_TRUE(sim.connect());
    EXPECT_GT(flipped, 100);
    EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_WRONG_SECRET), 0);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_CONNECTED), 1);
    stream(sim, 20, 2000);
    expect_sequence(reliable_numbers(sim.host_events), 20);
}

TEST(NetSession, TheClientGivesUpWhenTheHostIsSilent)
{
    Sim sim(nullptr, 0, nullptr, 0, 4, 2);
    sim.filter = [](bool, const NetCoreDatagram&) { return false; };
    sim.run(2500);
    EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_TIMEOUT), 1);
}

TEST(NetSession, TamperedHeadersAreDroppedAndGenuineDatagramsStillAccepted)
{
    const int deltas[] = {1, 32, 33, 32767, 32768, -1, -33};
    for (int delta : deltas) {
        SCOPED_TRACE(delta);
        Sim sim;
        ASSERT_TRUE(sim.connect());
        // Every datagram from the client gets a tampered copy, sent first.
        int tampered = 0;
        sim.filter = [&](bool to_host, const NetCoreDatagram& d) {
            if (!to_host || d.bytes.size() < NET_CORE_HEADER) return true;
            NetCoreDatagram t = d;
            uint16_t seq;
            std::memcpy(&seq, t.bytes.data() + NET_CORE_AT_NUMBER, 2);
            seq = static_cast<uint16_t>(seq + delta);
            std::memcpy(t.bytes.data() + NET_CORE_AT_NUMBER, &seq, 2);
            net_core_receive(sim.host, jiffies(sim.now_ms), t.ip, t.port, t.bytes.data(),
                             t.bytes.size());
            tampered++;
            return true;
        };
        stream(sim, 100, 5000);
        expect_sequence(reliable_numbers(sim.host_events), 100);
        EXPECT_GE(sim.host_stats().dropped_bad_tag, static_cast<uint64_t>(tampered));
        EXPECT_TRUE(net_peer_connected(sim.host, 0));
    }
}

TEST(NetSession, ReplayedAndBitFlippedDatagramsAreDropped)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    std::vector<NetCoreDatagram> captured;
    sim.filter = [&](bool to_host, const NetCoreDatagram& d) {
        if (to_host) captured.push_back(d);
        return true;
    };
    stream(sim, 50, 3000);
    sim.filter = nullptr;
    const size_t before = reliable_numbers(sim.host_events).size();
    const NetStats s0 = sim.host_stats();
    for (const auto& d : captured) {
        net_core_receive(sim.host, jiffies(sim.now_ms), d.ip, d.port, d.bytes.data(),
                         d.bytes.size());
        for (size_t bit = 0; bit < d.bytes.size() * 8; bit += 13) {
            NetCoreDatagram f = d;
            f.bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            net_core_receive(sim.host, jiffies(sim.now_ms), f.ip, f.port, f.bytes.data(),
                             f.bytes.size());
        }
    }
    sim.drain();
    EXPECT_EQ(reliable_numbers(sim.host_events).size(), before);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_MESSAGE),
              static_cast<int>(before));  // no unreliable ones either
    const NetStats s1 = sim.host_stats();
    EXPECT_GT(s1.dropped_duplicate, s0.dropped_duplicate);
    EXPECT_GT(s1.dropped_bad_tag + s1.dropped_malformed + s1.dropped_stale_session,
              s0.dropped_bad_tag);
    EXPECT_TRUE(net_peer_connected(sim.host, 0));
}

struct RttCase {
    double rtt_ms;
    double loss;
};

class NetSessionRtt : public ::testing::TestWithParam<RttCase> {};

TEST_P(NetSessionRtt, MessagesKeepFlowingAndNothingDrops)
{
    const RttCase c = GetParam();
    Sim sim;
    sim.one_way_ms = c.rtt_ms / 2;
    sim.loss = c.loss;
    ASSERT_TRUE(sim.connect(c.rtt_ms * 4 + 2000));
    // 20 s of one reliable message a tick each way, at 60 ticks a second.
    const uint32_t n = 1200;
    std::vector<uint8_t> msg(4);
    uint32_t sent_c = 0, sent_h = 0;
    const double end = sim.now_ms + 20000 + c.rtt_ms * 10 + 5000;
    while (sim.now_ms < end) {
        if (sent_c < n) {
            std::memcpy(msg.data(), &sent_c, 4);
            if (net_send(sim.client, 0, NET_RELIABLE, msg.data(), 4) == NET_OK) sent_c++;
        }
        if (sent_h < n) {
            std::memcpy(msg.data(), &sent_h, 4);
            if (net_send(sim.host, 0, NET_RELIABLE, msg.data(), 4) == NET_OK) sent_h++;
        }
        sim.tick();
        if (reliable_numbers(sim.host_events).size() == n &&
            reliable_numbers(sim.client_events).size() == n)
            break;
    }
    expect_sequence(reliable_numbers(sim.host_events), n);
    expect_sequence(reliable_numbers(sim.client_events), n);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_DISCONNECTED, NET_REASON_TIMEOUT), 0);
    EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_TIMEOUT), 0);
    EXPECT_TRUE(net_peer_connected(sim.host, 0));
    EXPECT_TRUE(net_peer_connected(sim.client, 0));
    // The sender never waited on a full queue for long: it kept up.
    EXPECT_EQ(sent_c, n);
    // Nothing was forged, so nothing failed its tag.
    NetStats cs{};
    net_get_stats(sim.client, &cs);
    EXPECT_EQ(cs.dropped_bad_tag, 0u);
    EXPECT_EQ(sim.host_stats().dropped_bad_tag, 0u);
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, NetSessionRtt,
                         ::testing::Values(RttCase{100, 0}, RttCase{400, 0}, RttCase{700, 0},
                                           RttCase{1000, 0}, RttCase{100, 0.2},
                                           RttCase{400, 0.2}, RttCase{700, 0.2},
                                           RttCase{1000, 0.2}),
                         [](const ::testing::TestParamInfo<RttCase>& info) {
                             return "rtt" + std::to_string(static_cast<int>(info.param.rtt_ms)) +
                                    "_loss" + std::to_string(static_cast<int>(info.param.loss * 100));
                         });

TEST(NetSession, ReliableThroughLossReorderDuplicationAndABurst)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    sim.loss = 0.15;
    sim.duplicate = 0.1;
    sim.jitter_ms = 80;  // datagrams overtake each other
    // A loss burst of 40 datagrams each way, from the 60th on.
    int to_host = 0, to_client = 0;
    sim.filter = [&](bool up, const NetCoreDatagram&) {
        int& k = up ? to_host : to_client;
        ++k;
        return k < 60 || k >= 100;
    };
    stream(sim, 500, 30000, 40);
    expect_sequence(reliable_numbers(sim.host_events), 500);
    EXPECT_TRUE(net_peer_connected(sim.host, 0));
    EXPECT_GE(to_host, 100);
    NetStats cs{};
    net_get_stats(sim.client, &cs);
    EXPECT_EQ(cs.dropped_bad_tag, 0u);
    EXPECT_EQ(sim.host_stats().dropped_bad_tag, 0u);
}

TEST(NetSession, UnreliableMessagesAreSentOnce)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    sim.duplicate = 0.5;
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(net_send(sim.client, 0, NET_UNRELIABLE, &i, 4), NET_OK);
        sim.tick();
    }
    sim.run(200);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_MESSAGE), 100);
    EXPECT_EQ(sim.host_stats().reliable_resent, 0u);
}

TEST(NetSession, ARestartedPeerReplacesTheOldSessionAtOnce)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    sim.run(3000);
    // The client program restarts on the same address, without a goodbye.
    std::vector<NetCoreDatagram> lost;
    net_core_take_sent(sim.client, &lost);
    NetNode* old = sim.client;
    sim.make_client(nullptr, 0, 99);
    std::vector<NetCoreDatagram> discard;
    net_core_take_sent(old, &discard);
    const double restarted = sim.now_ms;
    double replaced_ms = -1;
    sim.host_events.clear();
    while (sim.now_ms < restarted + 2000) {
        sim.tick();
        if (replaced_ms < 0 &&
            count(sim.host_events, NET_EVENT_DISCONNECTED, NET_REASON_REPLACED) == 1) {
            replaced_ms = sim.now_ms - restarted;
        }
    }
    // Old node: dropped without its goodbye (it "crashed").
    {
        std::vector<NetCoreDatagram> sink;
        net_core_take_sent(old, &sink);
    }
    // A goodbye would still be sent by net_destroy; nothing carries it.
    net_destroy(old);
    ASSERT_GE(replaced_ms, 0);
    // A greeting and an answer, one round trip each at 40 ms, then the
    // probe of the silent old session (given up after 250 ms), plus ticks.
    EXPECT_LE(replaced_ms, 600);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_CONNECTED), 1);
    EXPECT_TRUE(net_peer_connected(sim.host, 0));
    EXPECT_TRUE(net_peer_connected(sim.client, 0));
    stream(sim, 20, 2000);
    expect_sequence(reliable_numbers(sim.host_events), 20);
}

TEST(NetSession, ARestartedPeerOnANewPortLeavesADeadSessionTheHostStopsFeeding)
{
    // With places free, the client program restarts from a new port: it
    // gets a place at once. Its old session, probed and silent, is sent
    // nothing more after the probe's give-up, and ends at the time-out. A
    // live client of the same address answers its probe and stays.
    Sim sim;
    ASSERT_TRUE(sim.connect());
    sim.run(1000);
    std::vector<NetCoreDatagram> sink;
    net_core_take_sent(sim.client, &sink);
    NetNode* old = sim.client;
    sim.make_client(nullptr, 0, 98);
    sim.client_port = kClientPort + 1;
    const double restarted = sim.now_ms;
    size_t late = 0;
    while (sim.now_ms < restarted + 6000) {
        sim.tick();
        net_core_take_sent(old, &sink);
        for (const auto& d : sim.elsewhere) late += d.port == kClientPort && sim.now_ms > restarted + 1000;
        sim.elsewhere.clear();
    }
    net_destroy(old);
    EXPECT_EQ(late, 0u);
    EXPECT_GE(sim.host_stats().probes_sent, 1u);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_DISCONNECTED, NET_REASON_TIMEOUT), 1);
    EXPECT_TRUE(net_peer_connected(sim.client, 0));
}

TEST(NetSession, ARestartedHostIsNoticedAtOnce)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    sim.run(3000);
    // The host program restarts on the same port, without a goodbye.
    std::vector<NetCoreDatagram> sink;
    net_core_take_sent(sim.host, &sink);
    sim.flight.clear();
    NetNode* old = sim.host;
    NetHostConfig hc{};
    hc.port = kHostPort;
    hc.max_clients = 4;
    ASSERT_EQ(net_core_host_create(&hc, 1234, &sim.host), NET_OK);
    net_core_take_sent(old, &sink);
    net_destroy(old);
    net_core_take_sent(sim.host, &sink);
    const double t0 = sim.now_ms;
    double noticed = -1;
    while (sim.now_ms < t0 + 2000 && noticed < 0) {
        sim.tick();
        if (count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_RESET) == 1) {
            noticed = sim.now_ms - t0;
        }
    }
    ASSERT_GE(noticed, 0);
    // The client's next keep-alive (within 250 ms) and one round trip.
    EXPECT_LE(noticed, 250 + 2 * sim.one_way_ms + 3 * (1000.0 / 60));
    // The program then joins again.
    net_destroy(sim.client);
    sim.make_client(nullptr, 0, 4321);
    EXPECT_TRUE(sim.connect());
}

TEST(NetSession, NoResetForAnotherSessionIdFromALiveSessionsAddress)
{
    // A reset answers only an address without a session (the host
    // restarted). A copy of a real datagram with its session id changed,
    // from the address of a live session, gets no answer: a reset made
    // from it would carry a real tag, one bit-flip away from a valid one.
    Sim sim;
    ASSERT_TRUE(sim.connect());
    std::vector<NetCoreDatagram> captured;
    sim.filter = [&](bool to_host, const NetCoreDatagram& d) {
        if (to_host && d.bytes[NET_CORE_AT_KIND] == NET_KIND_DATA) captured.push_back(d);
        return true;
    };
    sim.run(300);
    ASSERT_FALSE(captured.empty());
    std::vector<NetCoreDatagram> before;
    net_core_take_sent(sim.host, &before);
    for (const auto& d : captured) {
        NetCoreDatagram f = d;
        f.bytes[NET_CORE_AT_SESSION] ^= 1;
        net_core_receive(sim.host, jiffies(sim.now_ms), f.ip, f.port, f.bytes.data(),
                         f.bytes.size());
        std::vector<NetCoreDatagram> out;
        net_core_take_sent(sim.host, &out);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_GE(sim.host_stats().dropped_stale_session, captured.size());
    EXPECT_TRUE(net_peer_connected(sim.client, 0));
}

TEST(NetSession, AForgedResetIsIgnored)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    uint32_t sid = 0;
    NetCoreKeys keys;
    ASSERT_TRUE(net_core_session(sim.client, 0, &sid, &keys));
    std::vector<uint8_t> r(NET_CORE_HEADER + NET_CORE_SEAL, 0);
    uint32_t protocol = NET_CORE_PROTOCOL;
    std::memcpy(r.data(), &protocol, 4);
    std::memcpy(r.data() + NET_CORE_AT_SESSION, &sid, 4);
    r[NET_CORE_AT_KIND] = NET_KIND_RESET;
    for (int i = 0; i < 1000; ++i) {
        r[NET_CORE_AT_NUMBER] = static_cast<uint8_t>(i % 8);
        r[NET_CORE_HEADER] = static_cast<uint8_t>(i);
        r[NET_CORE_HEADER + 1] = static_cast<uint8_t>(i >> 8);
        net_core_receive(sim.client, jiffies(sim.now_ms), kHostIp, kHostPort, r.data(), r.size());
    }
    sim.run(100);
    EXPECT_TRUE(net_peer_connected(sim.client, 0));
    EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_RESET), 0);
}

TEST(NetSession, AReplayedAnswerDoesNotReplaceTheSession)
{
    Sim sim;
    std::vector<NetCoreDatagram> answers;
    sim.filter = [&](bool to_host, const NetCoreDatagram& d) {
        if (to_host && d.bytes.size() > NET_CORE_AT_KIND && d.bytes[NET_CORE_AT_KIND] == NET_KIND_ANSWER) answers.push_back(d);
        return true;
    };
    ASSERT_TRUE(sim.connect());
    ASSERT_FALSE(answers.empty());
    sim.run(500);
    for (const auto& a : answers) {
        net_core_receive(sim.host, jiffies(sim.now_ms), a.ip, a.port, a.bytes.data(),
                         a.bytes.size());
    }
    sim.run(500);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_CONNECTED), 1);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_DISCONNECTED, NET_REASON_REPLACED), 0);
    // After the cookie's lifetime the same answer is simply too old.
    sim.run(11000);
    const NetStats before = sim.host_stats();
    net_core_receive(sim.host, jiffies(sim.now_ms), answers[0].ip, answers[0].port,
                     answers[0].bytes.data(), answers[0].bytes.size());
    EXPECT_EQ(sim.host_stats().dropped_bad_cookie, before.dropped_bad_cookie + 1);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_CONNECTED), 1);
    // From another address the cookie does not fit.
    net_core_receive(sim.host, jiffies(sim.now_ms), ip_of(10, 0, 0, 9), kClientPort,
                     answers[0].bytes.data(), answers[0].bytes.size());
    EXPECT_EQ(sim.host_stats().dropped_bad_cookie, before.dropped_bad_cookie + 2);
}

TEST(NetSession, AGoodbyeIsNoticedAtOnce)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    sim.run(1000);
    const double t0 = sim.now_ms;
    net_disconnect(sim.client, 0);
    sim.drain();
    EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_CLOSED), 1);
    double noticed = -1;
    while (sim.now_ms < t0 + 1000 && noticed < 0) {
        sim.tick();
        if (count(sim.host_events, NET_EVENT_DISCONNECTED, NET_REASON_GOODBYE) == 1) {
            noticed = sim.now_ms - t0;
        }
    }
    ASSERT_GE(noticed, 0);
    // Sent at once, carried at the end of the next tick, delivered on the
    // tick after its one-way delay.
    EXPECT_LE(noticed, sim.one_way_ms + 2 * (1000.0 / 60) + 1);
    EXPECT_FALSE(net_peer_connected(sim.host, 0));
}

TEST(NetSession, HostGoodbyeRepeatedReachesTheClient)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    int lost = 0;
    // The first two goodbye copies are lost; the third arrives.
    sim.filter = [&](bool to_host, const NetCoreDatagram& d) {
        if (!to_host && d.bytes[NET_CORE_AT_KIND] == NET_KIND_GOODBYE) return ++lost > 2;
        return true;
    };
    net_disconnect(sim.host, 0);
    sim.run(300);
    EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_GOODBYE), 1);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_DISCONNECTED, NET_REASON_CLOSED), 1);
    EXPECT_EQ(lost, 3);
}

TEST(NetSession, ATimeOutCountsOnlyDatagramsThatPassEveryCheck)
{
    Sim sim(nullptr, 0, nullptr, 0, 4, 2);
    ASSERT_TRUE(sim.connect());
    // The client falls silent; a forger keeps sending from its address.
    sim.filter = [](bool to_host, const NetCoreDatagram&) { return !to_host; };
    std::vector<uint8_t> junk(60, 0);
    uint32_t protocol = NET_CORE_PROTOCOL;
    std::memcpy(junk.data(), &protocol, 4);
    junk[NET_CORE_AT_KIND] = NET_KIND_DATA;
    uint32_t sid = 0;
    NetCoreKeys keys;
    ASSERT_TRUE(net_core_session(sim.host, 0, &sid, &keys));
    std::memcpy(junk.data() + NET_CORE_AT_SESSION, &sid, 4);
    const double t0 = sim.now_ms;
    double ended = -1;
    while (sim.now_ms < t0 + 4000 && ended < 0) {
        junk[NET_CORE_AT_NUMBER]++;
        net_core_receive(sim.host, jiffies(sim.now_ms), kClientIp, kClientPort, junk.data(),
                         junk.size());
        sim.tick();
        if (count(sim.host_events, NET_EVENT_DISCONNECTED, NET_REASON_TIMEOUT) == 1) {
            ended = sim.now_ms - t0;
        }
    }
    EXPECT_GE(ended, 1900);
    EXPECT_LE(ended, 2200);
    EXPECT_GT(sim.host_stats().dropped_bad_tag, 100u);
}

TEST(NetSession, AFullQueueAndAMessageTooLargeAreErrors)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    std::vector<uint8_t> big(NET_MAX_MESSAGE + 1, 1);
    EXPECT_EQ(net_send(sim.client, 0, NET_RELIABLE, big.data(), big.size()), NET_ERROR_TOO_LARGE);
    EXPECT_EQ(net_send(sim.client, 0, NET_UNRELIABLE, big.data(), big.size()),
              NET_ERROR_TOO_LARGE);
    EXPECT_EQ(net_send(sim.client, 0, NET_RELIABLE, big.data(), NET_MAX_MESSAGE), NET_OK);
    for (int i = 1; i < NET_SEND_QUEUE; ++i) {
        ASSERT_EQ(net_send(sim.client, 0, NET_RELIABLE, &i, 4), NET_OK);
    }
    EXPECT_EQ(net_send(sim.client, 0, NET_RELIABLE, big.data(), 4), NET_ERROR_QUEUE_FULL);
    EXPECT_EQ(net_send(sim.client, 1, NET_RELIABLE, big.data(), 4), NET_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(net_send(sim.host, 1, NET_RELIABLE, big.data(), 4), NET_ERROR_NOT_CONNECTED);
    EXPECT_EQ(net_send(nullptr, 0, NET_RELIABLE, big.data(), 4), NET_ERROR_INVALID_ARGUMENT);
    // The queue drains, and every datagram stayed within the limit.
    sim.run(3000);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_MESSAGE), NET_SEND_QUEUE);
    EXPECT_LE(sim.largest_sent, static_cast<size_t>(NET_MAX_DATAGRAM));
    EXPECT_EQ(net_send(sim.client, 0, NET_RELIABLE, big.data(), 4), NET_OK);
}

TEST(NetSession, AFullHostRefusesAndStillServesItsClients)
{
    // The one place is held by a live client: a newcomer from the same /24
    // makes the host probe it, the holder answers, and the newcomer is
    // refused as "full" while the holder's session goes on.
    Sim sim(nullptr, 0, nullptr, 0, 1);
    ASSERT_TRUE(sim.connect());
    NetClientConfig cc{};
    cc.ip = kHostIp;
    cc.port = kHostPort;
    NetNode* other = nullptr;
    ASSERT_EQ(net_core_client_create(&cc, 77, &other), NET_OK);
    const uint32_t other_ip = ip_of(10, 0, 0, 3);
    NetDisconnectReason why = NET_REASON_NONE;
    for (int i = 0; i < 120 && why == NET_REASON_NONE; ++i) {
        net_update(other, jiffies(sim.now_ms));
        std::vector<NetCoreDatagram> out;
        net_core_take_sent(other, &out);
        for (auto& d : out) {
            net_core_receive(sim.host, jiffies(sim.now_ms), other_ip, 6000, d.bytes.data(),
                             d.bytes.size());
        }
        sim.tick();
        for (auto& d : sim.elsewhere) {
            if (d.ip == other_ip) {
                net_core_receive(other, jiffies(sim.now_ms), kHostIp, kHostPort, d.bytes.data(),
                                 d.bytes.size());
            }
        }
        sim.elsewhere.clear();
        NetEvent e;
        while (net_next_event(other, &e)) {
            if (e.type == NET_EVENT_DISCONNECTED) why = e.reason;
        }
    }
    EXPECT_EQ(why, NET_REASON_FULL);
    EXPECT_GE(sim.host_stats().dropped_full, 1u);
    EXPECT_GE(sim.host_stats().probes_sent, 1u);
    EXPECT_EQ(sim.host_stats().places_reclaimed, 0u);
    net_destroy(other);
    EXPECT_TRUE(net_peer_connected(sim.host, 0));
    EXPECT_EQ(count(sim.host_events, NET_EVENT_DISCONNECTED, NET_REASON_REPLACED), 0);
}

TEST(NetSession, GreetingsAreAnsweredOnceAndNeverWithMore)
{
    Sim sim;
    std::vector<uint8_t> g(NET_CORE_HANDSHAKE, 0);
    uint32_t protocol = NET_CORE_PROTOCOL;
    std::memcpy(g.data(), &protocol, 4);
    g[NET_CORE_AT_KIND] = NET_KIND_GREETING;
    g[NET_CORE_HEADER] = 2;
    for (size_t len = 0; len <= g.size(); ++len) {
        net_core_receive(sim.host, jiffies(sim.now_ms), kClientIp, kClientPort, g.data(), len);
        std::vector<NetCoreDatagram> out;
        net_core_take_sent(sim.host, &out);
        ASSERT_LE(out.size(), 1u);
        if (!out.empty()) {
            EXPECT_LE(out[0].bytes.size(), len);
        }
    }
    EXPECT_GE(sim.host_stats().dropped_malformed, NET_CORE_HANDSHAKE - 1);
}

TEST(NetSession, ABadConfigIsAnError)
{
    NetNode* n = reinterpret_cast<NetNode*>(1);
    NetHostConfig hc{};
    hc.max_clients = 0;
    EXPECT_EQ(net_core_host_create(&hc, 1, &n), NET_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(n, nullptr);
    hc.max_clients = NET_MAX_CLIENTS + 1;
    EXPECT_EQ(net_host_create(&hc, &n), NET_ERROR_INVALID_ARGUMENT);
    hc.max_clients = 1;
    hc.join_secret_len = NET_MAX_SECRET + 1;
    uint8_t s[NET_MAX_SECRET + 1] = {};
    hc.join_secret = s;
    EXPECT_EQ(net_host_create(&hc, &n), NET_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(net_host_create(nullptr, &n), NET_ERROR_INVALID_ARGUMENT);
    NetClientConfig cc{};
    EXPECT_EQ(net_client_create(&cc, &n), NET_ERROR_INVALID_ARGUMENT);  // port 0
    EXPECT_STREQ(net_error_text(NET_ERROR_PORT_IN_USE), "port in use");
    net_destroy(nullptr);
    net_update(nullptr, 0);
    net_flush(nullptr, 0);
}

// --- What an observer and a man in the middle can do ----------------------------

bool contains(const std::vector<uint8_t>& hay, const uint8_t* needle, size_t len)
{
    return std::search(hay.begin(), hay.end(), needle, needle + len) != hay.end();
}

// A fresh identity key file in the test's temporary directory.
std::string new_identity(const std::string& name)
{
    const std::string path = ::testing::TempDir() + name + std::to_string(std::random_device{}());
    std::remove(path.c_str());
    EXPECT_EQ(net_identity_create(path.c_str()), NET_OK);
    return path;
}

TEST(NetSessionSecurity, AnObserverOfEveryDatagramReadsNothingAndForgesNothing)
{
    // Given every datagram of a session both ways, an observer forges a
    // goodbye, a message and a reset from all it saw: none is accepted.
    // With a join secret (or an identity) the reset too carries a proof
    // only the host can make.
    const uint8_t secret[] = "correct horse";
    Sim sim(secret, sizeof secret, secret, sizeof secret);
    std::vector<NetCoreDatagram> up, down;
    sim.filter = [&](bool to_host, const NetCoreDatagram& d) {
        (to_host ? up : down).push_back(d);
        return true;
    };
    ASSERT_TRUE(sim.connect());
    const uint8_t marker[] = "MARKER-7f3a-payload";
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(net_send(sim.client, 0, NET_RELIABLE, marker, sizeof marker), NET_OK);
        ASSERT_EQ(net_send(sim.host, 0, NET_UNRELIABLE, marker, sizeof marker), NET_OK);
        sim.tick();
    }
    sim.run(500);
    sim.filter = nullptr;
    ASSERT_EQ(count(sim.host_events, NET_EVENT_MESSAGE), 20);
    uint32_t sid = 0;
    NetCoreKeys keys;
    ASSERT_TRUE(net_core_session(sim.host, 0, &sid, &keys));
    for (const auto* list : {&up, &down}) {
        for (const auto& d : *list) {
            EXPECT_FALSE(contains(d.bytes, marker, sizeof marker - 1));
            EXPECT_FALSE(contains(d.bytes, keys.send, 16));
            EXPECT_FALSE(contains(d.bytes, keys.receive, 16));
            EXPECT_FALSE(contains(d.bytes, secret, sizeof secret - 1));
        }
    }
    const size_t messages_before = sim.host_events.size() + sim.client_events.size();
    auto to_host = [&](const std::vector<uint8_t>& b) {
        net_core_receive(sim.host, jiffies(sim.now_ms), kClientIp, kClientPort, b.data(), b.size());
    };
    auto to_client = [&](const std::vector<uint8_t>& b) {
        net_core_receive(sim.client, jiffies(sim.now_ms), kHostIp, kHostPort, b.data(), b.size());
    };
    for (const auto* list : {&up, &down}) {
        const bool up_list = list == &up;
        for (const auto& d : *list) {
            if (d.bytes[NET_CORE_AT_KIND] != NET_KIND_DATA) continue;
            std::vector<uint8_t> f = d.bytes;
            // A goodbye: its kind changed, and cut down to the tag.
            f[NET_CORE_AT_KIND] = NET_KIND_GOODBYE;
            up_list ? to_host(f) : to_client(f);
            std::vector<uint8_t> cut(f.begin(), f.begin() + NET_CORE_HEADER);
            cut.insert(cut.end(), f.end() - NET_CORE_SEAL, f.end());
            up_list ? to_host(cut) : to_client(cut);
            // A message: the sealed bytes changed, or the number moved on.
            f = d.bytes;
            f[NET_CORE_HEADER + 3] ^= 0x40;
            up_list ? to_host(f) : to_client(f);
            f = d.bytes;
            f[NET_CORE_AT_NUMBER] += 7;
            up_list ? to_host(f) : to_client(f);
            // A reset of this datagram's session, echoing its number and tag.
            if (up_list) {
                std::vector<uint8_t> r(d.bytes.begin(), d.bytes.begin() + NET_CORE_HEADER);
                r[NET_CORE_AT_KIND] = NET_KIND_RESET;
                r.insert(r.end(), d.bytes.end() - NET_CORE_SEAL, d.bytes.end());
                to_client(r);
            }
        }
    }
    sim.drain();
    EXPECT_EQ(sim.host_events.size() + sim.client_events.size(), messages_before);
    EXPECT_TRUE(net_peer_connected(sim.host, 0));
    EXPECT_TRUE(net_peer_connected(sim.client, 0));
    // Two sessions between the same programs have different keys.
    net_destroy(sim.client);
    sim.client = nullptr;
    sim.run(100);
    sim.make_client(secret, sizeof secret, 13);
    ASSERT_TRUE(sim.connect());
    NetCoreKeys again;
    uint32_t sid2 = 0;
    ASSERT_TRUE(net_core_session(sim.host, 0, &sid2, &again));
    EXPECT_NE(std::memcmp(keys.send, again.send, 32), 0);
    EXPECT_NE(std::memcmp(keys.receive, again.receive, 32), 0);
    EXPECT_NE(std::memcmp(again.send, again.receive, 32), 0);
}

TEST(NetSessionSecurity, AManInTheMiddleWithoutTheSecretGetsNoSession)
{
    // The party in the path replaces the host's ephemeral key in each
    // challenge with its own (fixing the check, which it can), to read
    // what follows. Without the join secret it cannot: the host refuses
    // the answer, and both ends know why.
    const uint8_t secret[] = "s3cret";
    Sim sim(secret, sizeof secret, secret, sizeof secret);
    uint8_t mine[32];
    for (int i = 0; i < 32; ++i) mine[i] = static_cast<uint8_t>(9 + i);
    sim.filter = [&](bool to_host, NetCoreDatagram& d) {
        if (!to_host && d.bytes[NET_CORE_AT_KIND] == NET_KIND_CHALLENGE) {
            uint8_t* b = d.bytes.data();
            std::memcpy(b + NET_CORE_HEADER + 32, mine, 32);
            // The check is keyed by the nonce of the greeting, seen in the path.
            uint8_t key[16] = {};
            std::memcpy(key, b + NET_CORE_HEADER + 8, 8);
            std::memset(b + NET_CORE_HEADER, 0, 8);
            siphash_impl(b, d.bytes.size(), key, b + NET_CORE_HEADER, 8);
        }
        return true;
    };
    EXPECT_FALSE(sim.connect(1500));
    EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_WRONG_SECRET), 1);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_CONNECTED), 0);
    EXPECT_GE(sim.host_stats().dropped_bad_secret, 1u);
}

TEST(NetSessionSecurity, APinnedClientRefusesAHostWithoutTheIdentityKey)
{
    const std::string real = new_identity("host_key");
    const std::string other = new_identity("other_key");
    char fingerprint[NET_FINGERPRINT_TEXT];
    ASSERT_EQ(net_identity_fingerprint(real.c_str(), fingerprint), NET_OK);
    EXPECT_EQ(std::strlen(fingerprint), 49u);
    EXPECT_EQ(net_identity_create(real.c_str()), NET_ERROR_IDENTITY);  // never over a key
    {
        Sim sim(real.c_str(), fingerprint, nullptr, 0);
        EXPECT_TRUE(sim.connect());
    }
    {
        Sim sim(other.c_str(), fingerprint, nullptr, 0);  // another key
        EXPECT_FALSE(sim.connect(1500));
        EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_WRONG_IDENTITY), 1);
    }
    {
        Sim sim(nullptr, fingerprint, nullptr, 0);  // no identity at all
        EXPECT_FALSE(sim.connect(1500));
        EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_WRONG_IDENTITY), 1);
    }
    {
        // The host's real public key shown, but accepts made without its
        // private key (a party in the path answering for it).
        Sim sim(real.c_str(), fingerprint, nullptr, 0);
        sim.filter = [&](bool to_host, NetCoreDatagram& d) {
            if (!to_host && d.bytes[NET_CORE_AT_KIND] == NET_KIND_ACCEPT) {
                d.bytes[d.bytes.size() - 1] ^= 1;
            }
            return true;
        };
        EXPECT_FALSE(sim.connect(1500));
        EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_WRONG_IDENTITY), 1);
    }
    NetClientConfig cc{};
    cc.ip = kHostIp;
    cc.port = kHostPort;
    cc.host_fingerprint = "not-a-fingerprint";
    NetNode* n = nullptr;
    EXPECT_EQ(net_core_client_create(&cc, 1, &n), NET_ERROR_BAD_FINGERPRINT);
    NetHostConfig hc{};
    hc.max_clients = 1;
    hc.identity_file = "/nonexistent/key";
    EXPECT_EQ(net_core_host_create(&hc, 1, &n), NET_ERROR_IDENTITY);
    std::remove(real.c_str());
    std::remove(other.c_str());
}

TEST(NetSessionSecurity, AnotherProtocolVersionIsRefusedAsSuch)
{
    Sim sim;
    sim.filter = [](bool to_host, NetCoreDatagram& d) {
        if (to_host && d.bytes[NET_CORE_AT_KIND] == NET_KIND_GREETING) d.bytes[NET_CORE_HEADER] = 9;
        return true;
    };
    EXPECT_FALSE(sim.connect(1000));
    EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_VERSION), 1);
}

TEST(NetSessionSecurity, EveryReasonHasItsOwnWords)
{
    std::vector<std::string> seen;
    for (int r = NET_REASON_NONE; r <= NET_REASON_VERSION; ++r) {
        const char* text = net_reason_text(static_cast<NetDisconnectReason>(r));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
        seen.push_back(text);
    }
    EXPECT_STREQ(net_reason_text(NET_REASON_FULL), "host is full");
    EXPECT_STREQ(net_error_text(NET_ERROR_BAD_FINGERPRINT), "not a fingerprint");
}

struct ResetCase {
    double rtt_ms;
    bool secret;
};

class NetSessionReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(NetSessionReset, ARestartedHostIsNoticedByItsResetAtAnyRoundTrip)
{
    // Through a network that delays each way by half the round trip, the
    // host restarts (same port, same secret, nothing remembered): the
    // client hears its reset before the 5 s time-out.
    const ResetCase c = GetParam();
    const uint8_t secret[] = "reset me";
    const uint8_t* s = c.secret ? secret : nullptr;
    const size_t len = c.secret ? sizeof secret : 0;
    Sim sim(s, len, s, len, 4, 10);  // a time-out past the 6 s handshake at 3 s
    sim.one_way_ms = c.rtt_ms / 2;
    ASSERT_TRUE(sim.connect(c.rtt_ms * 4 + 2000));
    sim.run(1000);
    std::vector<NetCoreDatagram> sink;
    NetNode* old = sim.host;
    NetHostConfig hc{};
    hc.port = kHostPort;
    hc.max_clients = 4;
    hc.join_secret = s;
    hc.join_secret_len = len;
    hc.timeout_seconds = 10;
    ASSERT_EQ(net_core_host_create(&hc, 999, &sim.host), NET_OK);
    net_core_take_sent(old, &sink);
    net_destroy(old);
    net_core_take_sent(sim.host, &sink);
    sim.flight.erase(std::remove_if(sim.flight.begin(), sim.flight.end(),
                                    [](const InFlight& f) { return !f.to_host; }),
                     sim.flight.end());
    const double t0 = sim.now_ms;
    double noticed = -1;
    while (sim.now_ms < t0 + 6000 && noticed < 0) {
        sim.tick();
        if (!sim.client_events.empty() && sim.client_events.back().type == NET_EVENT_DISCONNECTED) {
            EXPECT_EQ(sim.client_events.back().reason, NET_REASON_RESET);
            noticed = sim.now_ms - t0;
        }
    }
    ASSERT_GE(noticed, 0);
    EXPECT_LE(noticed, c.rtt_ms + 250 + 100);
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, NetSessionReset,
                         ::testing::Values(ResetCase{200, false}, ResetCase{1200, false},
                                           ResetCase{3000, false}, ResetCase{200, true},
                                           ResetCase{1200, true}, ResetCase{3000, true}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) {
                             return "rtt" + std::to_string(static_cast<int>(info.param.rtt_ms)) +
                                    (info.param.secret ? "_keyed" : "_echo");
                         });

TEST(NetSessionSecurity, AKeyedPeerFloodingEmptyMessagesLeavesOthersTheirShare)
{
    // A connected client sends datagrams packed with empty messages, many
    // a tick; the program reads its events each tick. Another client's
    // messages all arrive, and the flooder's events never pass its share.
    Sim sim(nullptr, 0, nullptr, 0, 2);
    ASSERT_TRUE(sim.connect());
    NetClientConfig cc{};
    cc.ip = kHostIp;
    cc.port = kHostPort;
    NetNode* flooder = nullptr;
    ASSERT_EQ(net_core_client_create(&cc, 55, &flooder), NET_OK);
    const uint32_t fip = ip_of(10, 0, 9, 1);
    auto exchange = [&] {
        net_update(flooder, jiffies(sim.now_ms));
        net_flush(flooder, jiffies(sim.now_ms));
        std::vector<NetCoreDatagram> out;
        net_core_take_sent(flooder, &out);
        for (auto& d : out) {
            net_core_receive(sim.host, jiffies(sim.now_ms), fip, 7000, d.bytes.data(), d.bytes.size());
        }
        for (auto& d : sim.elsewhere) {
            net_core_receive(flooder, jiffies(sim.now_ms), kHostIp, kHostPort, d.bytes.data(),
                             d.bytes.size());
        }
        sim.elsewhere.clear();
        NetEvent e;
        while (net_next_event(flooder, &e)) {
        }
    };
    for (int i = 0; i < 20 && !net_peer_connected(flooder, 0); ++i) {
        exchange();
        sim.tick();
    }
    ASSERT_TRUE(net_peer_connected(flooder, 0));
    std::vector<uint8_t> body(2, 0);
    while (body.size() + 3 <= NET_MAX_DATAGRAM - NET_CORE_HEADER - NET_CORE_SEAL) {
        body.insert(body.end(), {0, 0, 0});
    }
    size_t most_waiting = 0;
    uint32_t sent = 0;
    for (int tick = 0; tick < 120; ++tick) {
        for (int k = 0; k < 300; ++k) {
            ASSERT_TRUE(net_core_send_sealed(flooder, 0, NET_KIND_DATA, body.data(), body.size()));
        }
        exchange();
        if (net_send(sim.client, 0, NET_RELIABLE, &sent, 4) == NET_OK) sent++;
        sim.now_ms += 1000.0 / 60;
        sim.deliver();
        net_update(sim.host, jiffies(sim.now_ms));
        net_update(sim.client, jiffies(sim.now_ms));
        most_waiting = std::max(most_waiting, net_core_held_bytes(sim.host));
        sim.drain();
        net_flush(sim.host, jiffies(sim.now_ms));
        net_flush(sim.client, jiffies(sim.now_ms));
        sim.carry(sim.host, false);
        sim.carry(sim.client, true);
    }
    sim.run(500);
    expect_sequence(reliable_numbers(sim.host_events), sent);
    EXPECT_GT(sim.host_stats().dropped_backlog + sim.host_stats().dropped_over_share, 0u);
    EXPECT_LE(most_waiting, net_core_held_bytes_bound(2));
    EXPECT_TRUE(net_peer_connected(sim.host, 0));
    net_destroy(flooder);
}

// --- Real sockets ----------------------------------------------------------------

TEST(NetSocket, APortInUseIsAnErrorNotAnAbort)
{
    ASSERT_TRUE(init_sockets());
    int a = -1;
    ASSERT_EQ(try_open_udp(0, &a), NET_OK);
    ASSERT_GE(a, 0);
    const uint16_t port = udp_local_port(a);
    int b = 123;
    EXPECT_EQ(try_open_udp(port, &b), NET_ERROR_PORT_IN_USE);
    EXPECT_EQ(b, -1);
    NetHostConfig hc{};
    hc.port = port;
    hc.max_clients = 2;
    NetNode* n = reinterpret_cast<NetNode*>(1);
    EXPECT_EQ(net_host_create(&hc, &n), NET_ERROR_PORT_IN_USE);
    EXPECT_EQ(n, nullptr);
    close_udp(a);
    EXPECT_EQ(try_open_udp(0, nullptr), NET_ERROR_INVALID_ARGUMENT);
}

TEST(NetSocket, ResolveAddress)
{
    ASSERT_TRUE(init_sockets());
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(resolve_address("127.0.0.1:41000", &ip, &port), NET_OK);
    EXPECT_EQ(ip, ip_of(127, 0, 0, 1));
    EXPECT_EQ(port, 41000);
    EXPECT_EQ(resolve_address("localhost:41000", &ip, &port), NET_OK);
    EXPECT_EQ(ip, ip_of(127, 0, 0, 1));
    EXPECT_EQ(resolve_address("10.1.2.3:1", &ip, &port), NET_OK);
    EXPECT_EQ(ip, ip_of(10, 1, 2, 3));
    EXPECT_EQ(port, 1);
    EXPECT_EQ(resolve_address("localhost", &ip, &port), NET_ERROR_BAD_ADDRESS);
    EXPECT_EQ(resolve_address(":41000", &ip, &port), NET_ERROR_BAD_ADDRESS);
    EXPECT_EQ(resolve_address("", &ip, &port), NET_ERROR_BAD_ADDRESS);
    EXPECT_EQ(resolve_address("localhost:", &ip, &port), NET_ERROR_BAD_PORT);
    EXPECT_EQ(resolve_address("localhost:0", &ip, &port), NET_ERROR_BAD_PORT);
    EXPECT_EQ(resolve_address("localhost:65536", &ip, &port), NET_ERROR_BAD_PORT);
    EXPECT_EQ(resolve_address("localhost:12x", &ip, &port), NET_ERROR_BAD_PORT);
    EXPECT_EQ(resolve_address("localhost:-1", &ip, &port), NET_ERROR_BAD_PORT);
    EXPECT_EQ(resolve_address("300.1.1.1:80", &ip, &port), NET_ERROR_BAD_ADDRESS);
    EXPECT_EQ(resolve_address("1.2.3:80", &ip, &port), NET_ERROR_BAD_ADDRESS);
    EXPECT_EQ(resolve_address("no-such-host.invalid:80", &ip, &port), NET_ERROR_UNKNOWN_HOST);
    EXPECT_EQ(resolve_address(nullptr, &ip, &port), NET_ERROR_INVALID_ARGUMENT);
}

TEST(NetSocket, HostAndClientOverLoopback)
{
    ASSERT_TRUE(init_sockets());
    NetHostConfig hc{};
    hc.max_clients = 2;
    NetNode* host = nullptr;
    ASSERT_EQ(net_host_create(&hc, &host), NET_OK);
    NetClientConfig cc{};
    cc.ip = ip_of(127, 0, 0, 1);
    cc.port = net_local_port(host);
    ASSERT_NE(cc.port, 0);
    NetNode* client = nullptr;
    ASSERT_EQ(net_client_create(&cc, &client), NET_OK);
    bool got = false, host_bye = false;
    const uint64_t start = current_jiffy();
    while (!host_bye && current_jiffy() - start < 3 * jiffies_per_second()) {
        net_update(host, current_jiffy());
        net_update(client, current_jiffy());
        NetEvent e;
        while (net_next_event(client, &e)) {
            if (e.type == NET_EVENT_CONNECTED) {
                EXPECT_EQ(net_send(client, 0, NET_RELIABLE, "ping", 5), NET_OK);
            }
        }
        while (net_next_event(host, &e)) {
            if (e.type == NET_EVENT_MESSAGE) {
                EXPECT_STREQ(reinterpret_cast<const char*>(e.data), "ping");
                got = true;
                net_destroy(client);  // a goodbye
                client = nullptr;
            }
            if (e.type == NET_EVENT_DISCONNECTED) {
                EXPECT_EQ(e.reason, NET_REASON_GOODBYE);
                host_bye = true;
            }
        }
        net_flush(host, current_jiffy());
        if (client) net_flush(client, current_jiffy());
    }
    EXPECT_TRUE(got);
    EXPECT_TRUE(host_bye);
    net_destroy(client);
    net_destroy(host);
}

// --- Health, limits, backoff and large messages --------------------------------

NetPeerHealth health_of(NetNode* node, int peer = 0)
{
    NetPeerHealth h{};
    EXPECT_EQ(net_peer_health(node, peer, &h), NET_OK);
    return h;
}

// Each side sends every 100 ms, the host 83 ms after the client, so each
// acknowledgement waited 83 ms on the other side (the client's ack of the
// host's datagrams 17 ms). Datagrams arrive two ticks after they are sent:
// the network's round trip is four ticks. One datagram in five to the host
// is lost.
TEST(NetHealth, PerPeerFiguresLeaveOutTheAckDelayAndShowTheLoss)
{
    Sim sim;
    const double dt = 1000.0 / 60;
    sim.one_way_ms = 2 * dt - 0.01;
    ASSERT_TRUE(sim.connect());
    int to_host = 0;
    sim.filter = [&](bool up, const NetCoreDatagram&) { return !up || ++to_host % 5 != 0; };
    for (int t = 0; t < 60 * 8; ++t) {
        sim.now_ms += dt;
        sim.deliver();
        net_update(sim.host, jiffies(sim.now_ms));
        net_update(sim.client, jiffies(sim.now_ms));
        sim.drain();
        if (t % 6 == 0) {
            const uint32_t x = uint32_t(t);
            ASSERT_EQ(net_send(sim.client, 0, NET_UNRELIABLE, &x, 4), NET_OK);
            net_flush(sim.client, jiffies(sim.now_ms));
        }
        if (t % 6 == 5) net_flush(sim.host, jiffies(sim.now_ms));
        sim.carry(sim.host, false);
        sim.carry(sim.client, true);
    }
    const double network_rtt = 4 * dt;
    const NetPeerHealth c = health_of(sim.client);
    EXPECT_NEAR(c.rtt_ms, network_rtt, 3);
    EXPECT_LT(c.rtt_variation_ms, 5);
    EXPECT_NEAR(c.loss, 0.2, 0.1);
    EXPECT_NEAR(c.datagrams_sent_per_second, 10, 1.5);
    // The host speaks only when it has news: a datagram of the client's.
    EXPECT_NEAR(c.datagrams_received_per_second, 8, 1.5);
    EXPECT_GT(c.bytes_sent_per_second, 10 * double(NET_CORE_HEADER + NET_CORE_SEAL));
    EXPECT_LT(c.since_heard_ms, 120);
    const NetPeerHealth h = health_of(sim.host);
    EXPECT_NEAR(h.rtt_ms, network_rtt, 3);
    EXPECT_NEAR(h.datagrams_received_per_second, 8, 1.5);
    EXPECT_NEAR(h.datagrams_sent_per_second, 8, 1.5);
    EXPECT_LT(h.loss, 0.05);
    EXPECT_EQ(net_peer_health(sim.host, 1, nullptr), NET_ERROR_INVALID_ARGUMENT);
    NetPeerHealth none{};
    EXPECT_EQ(net_peer_health(sim.host, 1, &none), NET_ERROR_NOT_CONNECTED);
}

TEST(NetHealth, QueuesAndResendsArePerPeer)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    sim.filter = [](bool up, const NetCoreDatagram&) { return !up; };  // nothing reaches the host
    const uint32_t x = 1;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(net_send(sim.client, 0, NET_RELIABLE, &x, 4), NET_OK);
    NetPeerHealth h = health_of(sim.client);
    EXPECT_EQ(h.reliable_queued, 5);
    EXPECT_EQ(h.reliable_in_flight, 0);
    sim.run(1000);
    h = health_of(sim.client);
    EXPECT_EQ(h.reliable_queued, 0);
    EXPECT_EQ(h.reliable_in_flight, 5);
    EXPECT_GE(h.reliable_resent, 5u);
    EXPECT_GT(health_of(sim.host).since_heard_ms, 900);
    EXPECT_EQ(health_of(sim.host).reliable_resent, 0u);
    sim.filter = nullptr;
    sim.run(3000);
    h = health_of(sim.client);
    EXPECT_EQ(h.reliable_in_flight, 0);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_MESSAGE), 5);
}

// A peer that stops answering: each resend waits twice the one before, up
// to the cap, and the bytes sent to it fall over time.
TEST(NetBackoff, ResendsToASilentPeerBackOff)
{
    Sim sim(nullptr, 0, nullptr, 0, 4, 60);
    ASSERT_TRUE(sim.connect());
    sim.run(500);  // a round trip measured
    sim.filter = [](bool up, const NetCoreDatagram&) { return up; };  // the client hears nothing
    for (int i = 0; i < 20; ++i) ASSERT_EQ(net_send(sim.client, 0, NET_RELIABLE, &i, 4), NET_OK);
    std::vector<double> resend_at;
    std::vector<uint64_t> bytes_per_5s;
    uint64_t resent = 0, bytes_mark = 0;
    double mark = sim.now_ms;
    const double start = sim.now_ms;
    while (sim.now_ms - start < 40000) {
        sim.tick();
        const NetPeerHealth h = health_of(sim.client);
        if (h.reliable_resent > resent) {
            resent = h.reliable_resent;
            resend_at.push_back(sim.now_ms);
        }
        EXPECT_LE(h.retransmit_timeout_ms, 8000);
        if (sim.now_ms - mark >= 5000) {
            NetStats s{};
            net_get_stats(sim.client, &s);
            bytes_per_5s.push_back(s.bytes_sent - bytes_mark);
            bytes_mark = s.bytes_sent;
            mark = sim.now_ms;
        }
    }
    ASSERT_GE(resend_at.size(), 6u);
    for (size_t i = 2; i < resend_at.size(); ++i) {
        const double gap = resend_at[i] - resend_at[i - 1];
        const double before = resend_at[i - 1] - resend_at[i - 2];
        EXPECT_GE(gap, std::min(1.8 * before, 8000.0 - 20)) << "resend " << i;
        EXPECT_LE(gap, 8000 + 20) << "resend " << i;
    }
    EXPECT_LT(bytes_per_5s.back(), bytes_per_5s.front() / 2);
    EXPECT_EQ(health_of(sim.client).retransmit_timeout_ms, 8000);
    // One acknowledgement, and the time-out is the round trip's again.
    sim.filter = nullptr;
    sim.run(9000);
    EXPECT_LT(health_of(sim.client).retransmit_timeout_ms, 500);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_MESSAGE), 20);
}

// --- Nothing vanishes silently -----------------------------------------------------

struct BurstCase {
    const char* name;
    int unreliable;      // unreliable messages sent in one tick
    size_t size;         // bytes each
    size_t reliable;     // and one reliable message of this size (0: none)
};

class NetSendBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(NetSendBurst, EveryMessageOfOneTickArrives)
{
    const BurstCase& c = GetParam();
    Sim sim;
    ASSERT_TRUE(sim.connect());
    std::vector<uint8_t> msg(c.size, 0x11);
    for (int i = 0; i < c.unreliable; ++i) {
        ASSERT_EQ(net_send(sim.client, 0, NET_UNRELIABLE, msg.data(), msg.size()), NET_OK);
    }
    if (c.reliable) {
        std::vector<uint8_t> r(c.reliable, 0x22);
        ASSERT_EQ(net_send(sim.client, 0, NET_RELIABLE, r.data(), r.size()), NET_OK);
    }
    sim.run(200);
    EXPECT_EQ(count(sim.host_events, NET_EVENT_MESSAGE), c.unreliable + (c.reliable ? 1 : 0));
    NetStats s{};
    net_get_stats(sim.client, &s);
    EXPECT_EQ(s.unreliable_over_rate, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    NetSession, NetSendBurst,
    ::testing::Values(BurstCase{"three_of_1000", 3, 1000, 0},
                      BurstCase{"a_full_queue_of_20", NET_UNRELIABLE_QUEUE, 20, 0},
                      BurstCase{"unreliable_beside_reliable", 1, NET_MAX_MESSAGE, NET_MAX_MESSAGE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetSendLimits, WhatCannotBeQueuedIsAnErrorAndWhatIsDroppedIsCounted)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    std::vector<uint8_t> msg(1000, 0x33);
    for (int i = 0; i < NET_UNRELIABLE_QUEUE; ++i) {
        ASSERT_EQ(net_send(sim.client, 0, NET_UNRELIABLE, msg.data(), msg.size()), NET_OK);
    }
    EXPECT_EQ(net_send(sim.client, 0, NET_UNRELIABLE, msg.data(), 1), NET_ERROR_QUEUE_FULL);
    // The slowest rate: the flush sends what its bucket holds and counts the rest.
    EXPECT_EQ(net_set_send_rate(sim.client, 0, NET_MAX_DATAGRAM), NET_OK);
    sim.tick();
    sim.run(200);
    NetStats s{};
    net_get_stats(sim.client, &s);
    const int arrived = count(sim.host_events, NET_EVENT_MESSAGE);
    EXPECT_GT(arrived, 0);
    EXPECT_LT(arrived, NET_UNRELIABLE_QUEUE);
    EXPECT_EQ(uint64_t(arrived) + s.unreliable_over_rate, uint64_t(NET_UNRELIABLE_QUEUE));
    EXPECT_GE(s.datagrams_held_by_rate, 1u);
    EXPECT_EQ(health_of(sim.client).datagrams_held_by_rate, s.datagrams_held_by_rate);
    EXPECT_EQ(health_of(sim.client).send_rate, NET_MAX_DATAGRAM);

    // Argument errors, each its own.
    std::vector<uint8_t> large(NET_MAX_LARGE_MESSAGE + 1, 1);
    EXPECT_EQ(net_set_send_rate(sim.client, 0, 10), NET_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(net_set_send_rate(sim.client, 3, 1e6), NET_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(net_set_send_rate(sim.host, -1, 1e6), NET_OK);
    EXPECT_EQ(net_send_large(sim.client, 0, large.data(), large.size()), NET_ERROR_TOO_LARGE);
    EXPECT_EQ(net_send_large(sim.client, 0, large.data(), 0), NET_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(net_send_large(sim.host, 1, large.data(), 10), NET_ERROR_NOT_CONNECTED);
    EXPECT_EQ(net_set_send_rate(sim.client, 0, 1e7), NET_OK);
    EXPECT_EQ(net_send_large(sim.client, 0, large.data(), NET_MAX_LARGE_MESSAGE), NET_OK);
    // Its pieces do not all fit the reliable queue at once.
    EXPECT_EQ(net_send_large(sim.client, 0, large.data(), 10), NET_ERROR_QUEUE_FULL);
    EXPECT_EQ(net_large_message(sim.host, nullptr, 0), 0u);
}

TEST(NetSendLimits, ASessionThatEndedRefusesSendsBeforeItsEventIsTaken)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    const uint32_t x = 7;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(net_send(sim.host, 0, NET_RELIABLE, &x, 4), NET_OK);
    net_disconnect(sim.client, 0);
    sim.carry(sim.client, true);
    sim.now_ms += 50;
    sim.deliver();  // the goodbye is read; its event waits
    EXPECT_FALSE(net_peer_connected(sim.host, 0));
    EXPECT_EQ(net_send(sim.host, 0, NET_RELIABLE, &x, 4), NET_ERROR_NOT_CONNECTED);
    EXPECT_EQ(net_send(sim.host, 0, NET_UNRELIABLE, &x, 4), NET_ERROR_NOT_CONNECTED);
    NetEvent e;
    ASSERT_TRUE(net_next_event(sim.host, &e));
    EXPECT_EQ(e.type, NET_EVENT_DISCONNECTED);
    EXPECT_EQ(sim.host_stats().unsent_at_close, 3u);
}

// --- Large messages ------------------------------------------------------------------

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto& b : v) b = uint8_t(g());
    return v;
}

TEST(NetLarge, LargeMessagesArriveWholeAndInOrderThroughABadNetwork)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    sim.loss = 0.1;
    sim.duplicate = 0.1;
    sim.jitter_ms = 40;
    const std::vector<size_t> sizes = {NET_MAX_LARGE_MESSAGE, 5000, 1, 1020, 1021, 70000};
    std::vector<std::vector<uint8_t>> sent;
    size_t next = 0;
    uint32_t small = 0;
    const double end = sim.now_ms + 60000;
    while (sim.now_ms < end && sim.host_large.size() < sizes.size()) {
        // Each large message, then a plain reliable one (refused while the
        // large one's pieces still enter the queue).
        if (small < next) {
            if (net_send(sim.client, 0, NET_RELIABLE, &small, 4) == NET_OK) small++;
        } else if (next < sizes.size()) {
            std::vector<uint8_t> m = pattern(sizes[next], uint32_t(next));
            if (net_send_large(sim.client, 0, m.data(), m.size()) == NET_OK) {
                sent.push_back(std::move(m));
                next++;
            }
        }
        sim.tick();
    }
    if (small < next) {
        ASSERT_EQ(net_send(sim.client, 0, NET_RELIABLE, &small, 4), NET_OK);
    }
    sim.run(3000);
    ASSERT_EQ(sim.host_large.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(sim.host_large[i] == sent[i]) << i;
    // Each large message, then its plain one.
    std::vector<NetEventType> order;
    for (const NetEvent& e : sim.host_events) {
        if (e.type == NET_EVENT_LARGE_MESSAGE || e.type == NET_EVENT_MESSAGE) order.push_back(e.type);
    }
    ASSERT_EQ(order.size(), 2 * sizes.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i], i % 2 ? NET_EVENT_MESSAGE : NET_EVENT_LARGE_MESSAGE) << i;
    }
    EXPECT_EQ(sim.host_stats().dropped_bad_pieces, 0u);
}

// A large message whose session ends before the program takes it is still
// whole when taken, after the session's end was queued and while the
// next session in the same place holds a message of its own.
TEST(NetLarge, ALargeMessageOutlivesItsSessionAndIsNotTheNextOnes)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    sim.drain();
    sim.take_host_events = false;
    const std::vector<uint8_t> first = pattern(3000, 1), second = pattern(2000, 2);
    ASSERT_EQ(net_send_large(sim.client, 0, first.data(), first.size()), NET_OK);
    sim.run(300);
    net_destroy(sim.client);  // its goodbye ends the session at the host
    sim.client = nullptr;
    sim.run(300);
    sim.make_client(nullptr, 0, 13);
    ASSERT_TRUE(sim.connect());
    ASSERT_EQ(net_send_large(sim.client, 0, second.data(), second.size()), NET_OK);
    sim.run(300);
    sim.host_events.clear();
    sim.take_host_events = true;
    sim.drain();
    std::vector<NetEventType> types;
    for (const NetEvent& e : sim.host_events) types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<NetEventType>{NET_EVENT_LARGE_MESSAGE, NET_EVENT_DISCONNECTED,
                                                NET_EVENT_CONNECTED, NET_EVENT_LARGE_MESSAGE}));
    ASSERT_EQ(sim.host_large.size(), 2u);
    EXPECT_TRUE(sim.host_large[0] == first);
    EXPECT_TRUE(sim.host_large[1] == second);
    // Reliable messages behind the second still come once it is taken.
    const uint32_t after = 7;
    ASSERT_EQ(net_send(sim.client, 0, NET_RELIABLE, &after, 4), NET_OK);
    sim.run(300);
    EXPECT_EQ(reliable_numbers(sim.host_events), std::vector<uint32_t>{after});
}

// The host's program takes no events for two seconds while a large message
// waits to be taken and hundreds of reliable messages follow it: they wait
// in its window, none is lost, and they come in order once it reads again.
TEST(NetLarge, MessagesBehindAnUntakenLargeOneWaitAndArrive)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    sim.loss = 0.05;
    const std::vector<uint8_t> m = pattern(4000, 3);
    ASSERT_EQ(net_send_large(sim.client, 0, m.data(), m.size()), NET_OK);
    sim.run(200);
    ASSERT_EQ(sim.host_large.size(), 1u);
    const NetEvent last = sim.host_events.back();
    ASSERT_EQ(last.type, NET_EVENT_LARGE_MESSAGE);  // taken last: its bytes are held
    sim.take_host_events = false;
    ASSERT_EQ(net_send_large(sim.client, 0, m.data(), m.size()), NET_OK);
    // The sender's window stops at what the host keeps room for, and its
    // queue fills: sends are refused, nothing is sent past the window.
    uint32_t sent = 0;
    const double resume_at = sim.now_ms + 2000, end = sim.now_ms + 20000;
    while (sim.now_ms < end && reliable_numbers(sim.host_events).size() < 400) {
        if (sim.now_ms >= resume_at) sim.take_host_events = true;
        while (sent < 400 && net_send(sim.client, 0, NET_RELIABLE, &sent, 4) == NET_OK) sent++;
        sim.tick();
    }
    expect_sequence(reliable_numbers(sim.host_events), 400);
    ASSERT_EQ(sim.host_large.size(), 2u);
    EXPECT_TRUE(sim.host_large[1] == m);
}

// A keyed peer that sends only first pieces, each announcing the largest
// message, or pieces past the length they announced.
TEST(NetLarge, APeerSendingOnlyFirstPiecesCannotGrowTheOtherSide)
{
    Sim sim;
    ASSERT_TRUE(sim.connect());
    const size_t held_before = net_core_held_bytes(sim.host);
    uint16_t id = 0;
    auto piece = [&](uint8_t kind, uint32_t total, size_t len) {
        std::vector<uint8_t> body(4, 0);
        body.push_back(kind);
        body.push_back(uint8_t(id));
        body.push_back(uint8_t(id >> 8));
        body.push_back(uint8_t(len));
        body.push_back(uint8_t(len >> 8));
        std::vector<uint8_t> bytes(len, 0x44);
        if (total) std::memcpy(bytes.data(), &total, 4);
        body.insert(body.end(), bytes.begin(), bytes.end());
        id++;
        ASSERT_TRUE(net_core_send_sealed(sim.client, 0, NET_KIND_DATA, body.data(), body.size()));
    };
    for (int i = 0; i < 300; ++i) {
        piece(2, NET_MAX_LARGE_MESSAGE, NET_MAX_MESSAGE);
        sim.tick();
        EXPECT_LE(net_core_held_bytes(sim.host), held_before + 2 * NET_MAX_MESSAGE);
    }
    piece(2, NET_MAX_LARGE_MESSAGE + 1, NET_MAX_MESSAGE);  // more than a large message may be
    sim.tick();
    piece(3, 0, 100);  // a later piece with no first one
    piece(2, 2000, NET_MAX_MESSAGE);
    piece(4, 0, NET_MAX_MESSAGE);  // past the 2,000 announced
    sim.run(200);
    // Every second first piece finds one under way; each ends it.
    EXPECT_GE(sim.host_stats().dropped_bad_pieces, 150u + 3);
    EXPECT_TRUE(sim.host_large.empty());
    EXPECT_TRUE(net_peer_connected(sim.host, 0));
    EXPECT_LE(net_core_held_bytes(sim.host), held_before + NET_MAX_MESSAGE);
}

// --- The simulator in the node -------------------------------------------------------

// Both nodes simulate a bad network on a perfect one: reliable messages
// still arrive once and in order, and the round trip is the latency's.
TEST(NetSimulate, ABadNetworkInTheNodes)
{
    Sim sim;
    sim.one_way_ms = 0;
    ASSERT_TRUE(sim.connect());
    const NetSimulation bad{0.1, 40, 10, 0.1, 0.1};
    ASSERT_EQ(net_simulate(sim.host, &bad), NET_OK);
    ASSERT_EQ(net_simulate(sim.client, &bad), NET_OK);
    stream(sim, 300, 30000, 40);
    expect_sequence(reliable_numbers(sim.host_events), 300);
    const NetPeerHealth h = health_of(sim.client);
    EXPECT_GT(h.rtt_ms, 80);
    EXPECT_LT(h.rtt_ms, 80 + 2 * 10 + 2 * 30 + 34);
    NetStats s{};
    net_get_stats(sim.client, &s);
    EXPECT_GT(s.simulated_lost, 0u);
    EXPECT_GT(sim.host_stats().dropped_duplicate, 0u);
    // Off again: what it held leaves, and nothing more is lost.
    ASSERT_EQ(net_simulate(sim.client, nullptr), NET_OK);
    const uint64_t lost = s.simulated_lost;
    sim.run(500);
    net_get_stats(sim.client, &s);
    EXPECT_EQ(s.simulated_lost, lost);
    const NetSimulation wrong[] = {{1.5, 0, 0, 0, 0}, {0, -1, 0, 0, 0}, {0, 0, 20000, 0, 0},
                                   {0, 0, 0, 2, 0}, {0, 0, 0, 0, -0.1}};
    for (const NetSimulation& w : wrong) EXPECT_EQ(net_simulate(sim.host, &w), NET_ERROR_INVALID_ARGUMENT);
}

// --- Addresses, joining and waiting on real sockets ----------------------------------

struct AddressCase {
    const char* text;
    NetError error;
    uint32_t ip;
    uint16_t port;
};

TEST(NetSocket, AddressesAreReadOneWay)
{
    ASSERT_TRUE(init_sockets());
    const AddressCase cases[] = {
        {"127.0.0.1:41000", NET_OK, ip_of(127, 0, 0, 1), 41000},
        {"localhost:7", NET_OK, ip_of(127, 0, 0, 1), 7},
        {"017.0.0.1:7", NET_OK, ip_of(17, 0, 0, 1), 7},  // decimal, always
        {"127.1:7", NET_ERROR_BAD_ADDRESS, 0, 0},
        {"0x7f000001:7", NET_ERROR_BAD_ADDRESS, 0, 0},
        {"2130706433:7", NET_ERROR_BAD_ADDRESS, 0, 0},
        {"0.0.0.0:7", NET_ERROR_NOT_JOINABLE, 0, 0},
        {"255.255.255.255:7", NET_ERROR_NOT_JOINABLE, 0, 0},
        {"1.2.3.4.5:7", NET_ERROR_BAD_ADDRESS, 0, 0},
        {"[::1]:7", NET_ERROR_IPV6_ADDRESS, 0, 0},
    };
    for (const AddressCase& c : cases) {
        uint32_t ip = 0;
        uint16_t port = 0;
        EXPECT_EQ(resolve_address(c.text, &ip, &port), c.error) << c.text;
        if (c.error == NET_OK) {
            EXPECT_EQ(ip, c.ip) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    NetClientConfig cc{};
    cc.port = 7;
    NetNode* node = nullptr;
    EXPECT_EQ(net_client_create(&cc, &node), NET_ERROR_NOT_JOINABLE);
    cc.ip = 0xFFFFFFFFu;
    EXPECT_EQ(net_client_create(&cc, &node), NET_ERROR_NOT_JOINABLE);
    EXPECT_EQ(node, nullptr);
}

// A port nothing listens on: the system says so, and joining ends at once.
TEST(NetSocket, JoiningAPortWithNoHostEndsAtOnceWithItsReason)
{
#if defined(_WIN32)
    // The emulator the Windows tests run in never passes the report on, so
    // this is checked on Linux only; on Windows a join without the report
    // ends at its join time-out.
    GTEST_SKIP() << "no unreachable-port report under the emulator";
#endif
    ASSERT_TRUE(init_sockets());
    int probe = -1;
    ASSERT_EQ(try_open_udp(0, &probe), NET_OK);
    const uint16_t port = udp_local_port(probe);
    close_udp(probe);
    NetClientConfig cc{};
    cc.ip = ip_of(127, 0, 0, 1);
    cc.port = port;
    cc.timeout_seconds = 30;
    NetNode* client = nullptr;
    ASSERT_EQ(net_client_create(&cc, &client), NET_OK);
    const uint64_t start = current_jiffy();
    const double second = double(jiffies_per_second());
    NetEvent e{};
    bool ended = false;
    while (!ended && double(current_jiffy() - start) < 10 * second) {
        net_update(client, current_jiffy());
        while (net_next_event(client, &e)) ended = ended || e.type == NET_EVENT_DISCONNECTED;
        net_wait(client, 20);
    }
    const double took = double(current_jiffy() - start) / second;
    ASSERT_TRUE(ended);
    EXPECT_EQ(e.reason, NET_REASON_NO_HOST);
    EXPECT_LT(took, 1.0);
    net_destroy(client);
}

TEST(NetSocket, TheJoinTimeOutIsItsOwn)
{
    Sim sim;
    net_destroy(sim.client);
    NetClientConfig cc{};
    cc.ip = kHostIp;
    cc.port = kHostPort;
    cc.timeout_seconds = 30;
    cc.join_timeout_seconds = 0.5;
    ASSERT_EQ(net_core_client_create(&cc, 5, &sim.client), NET_OK);
    sim.filter = [](bool, const NetCoreDatagram&) { return false; };
    sim.run(450);
    EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_TIMEOUT), 0);
    sim.run(200);
    EXPECT_EQ(count(sim.client_events, NET_EVENT_DISCONNECTED, NET_REASON_TIMEOUT), 1);
}

// A datagram the program has not yet asked for: net_wait reads it, and the
// next wait sleeps instead of returning at once.
TEST(NetSocket, WaitingDoesNotSpinOnADatagramNotYetRead)
{
    ASSERT_TRUE(init_sockets());
    NetHostConfig hc{};
    hc.max_clients = 2;
    NetNode* host = nullptr;
    ASSERT_EQ(net_host_create(&hc, &host), NET_OK);
    NetClientConfig cc{};
    cc.ip = ip_of(127, 0, 0, 1);
    cc.port = net_local_port(host);
    NetNode* client = nullptr;
    ASSERT_EQ(net_client_create(&cc, &client), NET_OK);
    EXPECT_GE(net_socket(host), 0);
    EXPECT_EQ(net_socket(nullptr), -1);
    net_update(client, current_jiffy());  // its greeting goes out
    // The host is only waited on: it reads the greeting and answers nothing
    // until net_update, so the rest of its waits have nothing new.
    int returned_true = 0, calls = 0;
    const uint64_t start = current_jiffy();
    while (double(current_jiffy() - start) < 0.3 * double(jiffies_per_second())) {
        returned_true += net_wait(host, 50);
        calls++;
    }
    EXPECT_LE(calls, 40);
    EXPECT_LE(returned_true, 3);
    net_destroy(client);
    net_destroy(host);
}

}  // namespace
