// Addresses of either family in the session layer: reading and writing
// them (net_resolve, net_address_text), IPv4 peers that reach a dual-stack
// socket as IPv4-mapped addresses, the host's share per /64, and IPv4 and
// IPv6 clients of one host on real sockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "net_session.h"
#include "net_session_core.h"
#include "udp.h"

namespace {

// Gives the text as a std::string, so it outlives the local buffer net_address_text fills. A
// value-initialised address gives "-", so this also works in failure messages for addresses never
// filled in.
std::string text_of(const NetAddress& a)
{
    char t[NET_ADDRESS_TEXT];
    net_address_text(&a, t);
    return t;
}

// The check here does not stop the test: after a bad text the caller goes on with the zeroed
// address, since net_resolve writes nothing on failure. It is therefore meant for texts known to
// be good.
NetAddress parse(const char* text)
{
    NetAddress a{};
    EXPECT_EQ(net_resolve(text, &a), NET_OK) << text;
    return a;
}

// Turns the test's milliseconds into the clock units the nodes take, rounding down. At 1000
// jiffies a second, 1005 ms would be 1005; at 100 a second it would be 100.
uint64_t jiffies(double ms)
{
    return static_cast<uint64_t>(ms * static_cast<double>(jiffies_per_second()) / 1000.0);
}

// Compares all 16 bytes for either family, so two IPv4 addresses are equal only if the bytes after
// the first four agree too.
bool same(const NetAddress& a, const NetAddress& b)
{
    return a.family == b.family && a.port == b.port && std::memcmp(a.bytes, b.bytes, 16) == 0;
}

// Runs one table through net_resolve, then checks that resolve_address and net_client_create judge
// the same kinds of address consistently.
TEST(NetAddress, TextIsReadOneWayAndWrittenBack)
{
    ASSERT_TRUE(init_sockets());
    struct Case {
        const char* text;
        NetError error;
        NetFamily family;
        const char* written;  // net_address_text of the result
    };
    // In the rows that fail, the family and the written text are fillers that the loop does not
    // look at. Numbers in a quad are decimal even with a leading zero: 017 is 17, where an octal
    // reading would give 15.
    const Case cases[] = {
        {"127.0.0.1:41000", NET_OK, NET_FAMILY_IPV4, "127.0.0.1:41000"},
        {"017.0.0.1:7", NET_OK, NET_FAMILY_IPV4, "17.0.0.1:7"},
        {"localhost:7", NET_OK, NET_FAMILY_IPV4, "127.0.0.1:7"},
        {"[::1]:7", NET_OK, NET_FAMILY_IPV6, "[::1]:7"},
        {"[2001:DB8::0:1]:65535", NET_OK, NET_FAMILY_IPV6, "[2001:db8::1]:65535"},
        // Of two equal runs of zeros the first is the one shortened.
        {"[2001:db8:0:0:1:0:0:1]:9", NET_OK, NET_FAMILY_IPV6, "[2001:db8::1:0:0:1]:9"},
        {"[1:2:3:4:5:6:7:8]:9", NET_OK, NET_FAMILY_IPV6, "[1:2:3:4:5:6:7:8]:9"},
        {"[fe80::1%1]:9", NET_OK, NET_FAMILY_IPV6, "[fe80::1%1]:9"},
        // IPv4-mapped is the IPv4 address itself.
        {"[::ffff:1.2.3.4]:5", NET_OK, NET_FAMILY_IPV4, "1.2.3.4:5"},
        // Only dotted quads for IPv4, and IPv6 only in brackets.
        {"127.1:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"0x7f000001:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"2130706433:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"1.2.3.4.5:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"300.1.1.1:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"::1:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"[1.2.3.4]:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"[::1:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"[::1]7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"[::1]]:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"[[::1]]:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"[]:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"[::g]:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"[::1 ]:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"[fe80::1%no-such-interface]:7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"localhost", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {":7", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"", NET_ERROR_BAD_ADDRESS, NET_FAMILY_NONE, ""},
        {"[::1]:", NET_ERROR_BAD_PORT, NET_FAMILY_NONE, ""},
        {"[::1]:0", NET_ERROR_BAD_PORT, NET_FAMILY_NONE, ""},
        {"[::1]:65536", NET_ERROR_BAD_PORT, NET_FAMILY_NONE, ""},
        {"[::1]:7x", NET_ERROR_BAD_PORT, NET_FAMILY_NONE, ""},
        {"localhost:-1", NET_ERROR_BAD_PORT, NET_FAMILY_NONE, ""},
        // No host can be at these.
        {"0.0.0.0:7", NET_ERROR_NOT_JOINABLE, NET_FAMILY_NONE, ""},
        {"255.255.255.255:7", NET_ERROR_NOT_JOINABLE, NET_FAMILY_NONE, ""},
        {"[::]:7", NET_ERROR_NOT_JOINABLE, NET_FAMILY_NONE, ""},
        {"[::ffff:0.0.0.0]:7", NET_ERROR_NOT_JOINABLE, NET_FAMILY_NONE, ""},
        {"[ff02::1]:7", NET_ERROR_NOT_JOINABLE, NET_FAMILY_NONE, ""},
        {"[ff05::1:3]:7", NET_ERROR_NOT_JOINABLE, NET_FAMILY_NONE, ""},
        {"no-such-host.invalid:7", NET_ERROR_UNKNOWN_HOST, NET_FAMILY_NONE, ""},
    };
    for (const Case& c : cases) {
        NetAddress a{};
        // A marker that no successful row expects. If it is still there after a failed call, the
        // output was left alone.
        a.family = 99;
        EXPECT_EQ(net_resolve(c.text, &a), c.error) << c.text;
        if (c.error != NET_OK) {
            EXPECT_EQ(a.family, 99) << c.text << ": written on failure";
            continue;
        }
        EXPECT_EQ(a.family, c.family) << c.text;
        EXPECT_EQ(text_of(a), c.written) << c.text;
        // What is written reads back as the same address.
        NetAddress again{};
        // The temporary string lives until the whole expression ends, so c_str() stays valid
        // during the call. A failure stops the test, as comparing with an unread address would say
        // nothing.
        ASSERT_EQ(net_resolve(text_of(a).c_str(), &again), NET_OK) << c.text;
        EXPECT_TRUE(same(a, again)) << c.text;
    }
    NetAddress a{};
    EXPECT_EQ(net_resolve(nullptr, &a), NET_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(net_resolve("[::1]:7", nullptr), NET_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(text_of(NetAddress{}), "-");
    // resolve_address reads every text as net_resolve does, and says so
    // when the address is IPv6.
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(resolve_address("[::1]:7", &ip, &port), NET_ERROR_IPV6_ADDRESS);
    // A bad port is reported ahead of the family: the same address with port 7 gives
    // NET_ERROR_IPV6_ADDRESS.
    EXPECT_EQ(resolve_address("[::1]:0", &ip, &port), NET_ERROR_BAD_PORT);
    ASSERT_EQ(resolve_address("[::ffff:1.2.3.4]:5", &ip, &port), NET_OK);
    // The packed form is compared as bytes in memory, not as a number, so the check holds on
    // machines of either byte order.
    EXPECT_EQ(std::memcmp(&ip, parse("1.2.3.4:5").bytes, 4), 0);
    EXPECT_EQ(port, 5);
    // A client is refused an address no host can be, given in either form.
    NetClientConfig cc{};
    NetNode* node = nullptr;
    // These are built by hand because net_resolve refuses their texts. They show that
    // net_client_create makes its own check and does not rely on the address having come from
    // net_resolve.
    NetAddress unspecified4{}, unspecified6{}, multicast{};
    unspecified4.family = NET_FAMILY_IPV4;
    unspecified6.family = NET_FAMILY_IPV6;
    multicast.family = NET_FAMILY_IPV6;
    // Bytes 0, 1 and 15 spell ff02::1, the IPv6 multicast address of all nodes on a link.
    multicast.bytes[0] = 0xff;
    multicast.bytes[1] = 0x02;
    multicast.bytes[15] = 1;
    for (NetAddress bad : {unspecified4, unspecified6, multicast}) {
        // The port has to be valid here. With port 0 the refusal would be
        // NET_ERROR_INVALID_ARGUMENT, as checked below, and the address itself would not be
        // tested.
        bad.port = 7;
        cc.host = bad;
        EXPECT_EQ(net_client_create(&cc, &node), NET_ERROR_NOT_JOINABLE) << text_of(bad);
        EXPECT_EQ(node, nullptr);
    }
    cc.host = parse("[::1]:7");
    cc.host.port = 0;
    EXPECT_EQ(net_client_create(&cc, &node), NET_ERROR_INVALID_ARGUMENT);
    // The port is good again, so the unknown family is the only thing left to refuse.
    cc.host.port = 7;
    cc.host.family = 5;
    EXPECT_EQ(net_client_create(&cc, &node), NET_ERROR_INVALID_ARGUMENT);
}

// Names read from a hosts file laid over /etc/hosts for this one check, in
// a mount namespace of its own (the machine's file is never changed). The
// test runs itself again inside it.
TEST(NetAddress, ANameGivesItsIPv4AddressFirstElseItsIPv6One)
{
#if defined(_WIN32)
    GTEST_SKIP() << "needs a private mount namespace (Linux)";
#else
    ASSERT_TRUE(init_sockets());
    // True only in the second run, which the command below starts with this variable set. There
    // the names resolve through the laid hosts file.
    if (std::getenv("SNAKE_TEST_HOSTS_LAID")) {
        NetAddress a{};
        ASSERT_EQ(net_resolve("only6.test:5", &a), NET_OK);
        EXPECT_EQ(text_of(a), "[fd00::5]:5");
        ASSERT_EQ(net_resolve("both.test:5", &a), NET_OK);
        EXPECT_EQ(text_of(a), "10.9.8.7:5");
        EXPECT_EQ(net_resolve("multicast.test:5", &a), NET_ERROR_NOT_JOINABLE);
        uint32_t ip = 0;
        uint16_t port = 0;
        EXPECT_EQ(resolve_address("only6.test:5", &ip, &port), NET_ERROR_IPV6_ADDRESS);
        EXPECT_NE(std::strstr(net_error_text(NET_ERROR_IPV6_ADDRESS), "net_resolve"), nullptr);
        ASSERT_EQ(resolve_address("both.test:5", &ip, &port), NET_OK);
        EXPECT_EQ(std::memcmp(&ip, parse("10.9.8.7:5").bytes, 4), 0);
        // Ends the inner run here. Going on would make it lay a hosts file and start yet another
        // run of itself.
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "not root: cannot lay a hosts file over /etc/hosts";
    // A trial run with a command that does nothing, so that a system without the tool or the
    // permission skips the test instead of failing it.
    if (std::system("unshare --mount true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "unshare --mount failed: no private mount namespace here";
    }
    char hosts[] = "/tmp/snake_hosts_XXXXXX";
    // mkstemp writes the real name over the X's, which is why the path is a writable array. The
    // command and unlink below use that final name.
    const int fd = mkstemp(hosts);
    ASSERT_GE(fd, 0);
    // The IPv6 address listed first: the IPv4 one is taken all the same.
    const char text[] = "fd00::5 only6.test\nfd00::6 both.test\n10.9.8.7 both.test\n"
                        "ff02::1 multicast.test\n";
    // The size less one leaves out the string's closing zero byte, which does not belong in a
    // hosts file.
    ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
    close(fd);
    // The binary is named by this process's number, since /proc/self inside the shell would be the
    // shell's own. system() waits, so this process and its /proc entry last for the whole inner
    // run. exec makes the inner test's exit status the shell's, and the filter keeps it to this
    // one test. Status 77 is kept for a failed bind mount; a gtest run itself ends with 0 or 1.
    const std::string command =
        std::string("unshare --mount sh -c 'mount --bind ") + hosts +
        " /etc/hosts || exit 77; SNAKE_TEST_HOSTS_LAID=1 exec /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=NetAddress.ANameGivesItsIPv4AddressFirstElseItsIPv6One'";
    const int status = std::system(command.c_str());
    // Only after the inner run has ended, as it reads this file through the mount.
    unlink(hosts);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot bind-mount /etc/hosts";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run with the hosts file failed";
#endif
}

// --- Through the seam ------------------------------------------------------------

// A scripted host and clients that reach it from chosen addresses.
struct Wire {
    struct Client {
        NetNode* node;
        std::vector<NetAddress> from;  // the sender address of its datagrams, in turn
        NetAddress seen;               // the address the host answers
        // Counts over the client's whole life, not per step, and picks the sender as sent modulo
        // the list's size. With two addresses, datagrams 0, 1 and 2 leave from the first, the
        // second and the first again.
        size_t sent = 0;
        std::vector<NetEvent> events;
    };
    NetNode* host = nullptr;
    NetAddress host_address = parse("[2001:db8::1]:4000");
    std::vector<Client> clients;
    std::vector<NetEvent> host_events;
    // The only clock the nodes see. It moves only in step(), so the tests do not depend on the
    // speed of the machine.
    double now_ms = 1000;
    const uint8_t secret[4] = {1, 2, 3, 4};

    // The member initialisers have all run before this body, including that of the secret declared
    // above it, so make_host can read the port and the secret.
    Wire() { make_host(); }
    ~Wire()
    {
        for (Client& c : clients) net_destroy(c.node);
        net_destroy(host);
    }
    // Also used to stand in for a restarted host: same port and same secret, but no sessions. It
    // overwrites the host pointer without freeing it, so the caller destroys the old node first.
    void make_host()
    {
        NetHostConfig hc{};
        hc.port = host_address.port;
        hc.max_clients = 4;
        hc.join_secret = secret;
        hc.join_secret_len = sizeof secret;
        ASSERT_EQ(net_core_host_create(&hc, 11, &host), NET_OK);
    }
    // The new client's index is its place in the order of these calls. If creating the node fails,
    // the function returns before adding anything, so clients[0] must not be used after that.
    void add(std::vector<NetAddress> from, NetAddress seen, uint64_t seed)
    {
        NetClientConfig cc{};
        cc.host = host_address;
        cc.join_secret = secret;
        cc.join_secret_len = sizeof secret;
        NetNode* n = nullptr;
        ASSERT_EQ(net_core_client_create(&cc, seed, &n), NET_OK);
        clients.push_back(Client{n, std::move(from), seen, 0, {}});
    }
    // Moves time on by 5 ms and carries everything with no delay or loss: clients send, the host
    // takes it in and answers, the clients get the answers, then events are collected. A client
    // acts on an answer only in its next net_update, so a handshake takes several steps.
    void step()
    {
        now_ms += 5;
        const uint64_t now = jiffies(now_ms);
        for (Client& c : clients) {
            net_update(c.node, now);
            net_flush(c.node, now);
            std::vector<NetCoreDatagram> out;
            net_core_take_sent(c.node, &out);
            for (const NetCoreDatagram& d : out) {
                EXPECT_TRUE(same(d.address, host_address));
                const NetAddress& from = c.from[c.sent++ % c.from.size()];
                net_core_receive_from(host, now, &from, d.bytes.data(), d.bytes.size());
            }
        }
        net_update(host, now);
        net_flush(host, now);
        std::vector<NetCoreDatagram> out;
        net_core_take_sent(host, &out);
        for (const NetCoreDatagram& d : out) {
            for (Client& c : clients) {
                // What the host sends to an address that is no client's `seen` is dropped. A host
                // that answered a peer under another form of its address would therefore never get
                // it connected.
                if (!same(d.address, c.seen)) continue;
                // The packed form says the same for IPv4, nothing for IPv6.
                uint32_t ip = 0;
                if (d.address.family == NET_FAMILY_IPV4) std::memcpy(&ip, d.address.bytes, 4);
                EXPECT_EQ(d.ip, ip);
                net_core_receive_from(c.node, now, &host_address, d.bytes.data(), d.bytes.size());
            }
        }
        NetEvent e;
        while (net_next_event(host, &e)) host_events.push_back(e);
        for (Client& c : clients) {
            while (net_next_event(c.node, &e)) c.events.push_back(e);
        }
    }
    // The reason must match for every type, not just for disconnects. Leaving it out counts events
    // whose reason is NET_REASON_NONE, so a disconnect with a reason is counted only when that
    // reason is passed.
    int count(const std::vector<NetEvent>& events, NetEventType type,
              NetDisconnectReason reason = NET_REASON_NONE) const
    {
        int n = 0;
        for (const NetEvent& e : events) n += e.type == type && e.reason == reason;
        return n;
    }
};

// An IPv4 client reaching a dual-stack socket: its greeting may come from
// ::ffff:10.0.0.2 and its answer from 10.0.0.2 (the cookie is the same),
// and the host knows it, sends to it and reports it as 10.0.0.2.
TEST(NetAddress, AnIPv4MappedPeerIsItsIPv4Address)
{
    Wire w;
    w.add({parse("[::ffff:10.0.0.2]:5000"), parse("10.0.0.2:5000")}, parse("10.0.0.2:5000"), 5);
    // At most 40 steps, or 200 ms of the test's clock, ending as soon as the host reports the
    // join.
    for (int i = 0; i < 40 && w.count(w.host_events, NET_EVENT_CONNECTED) == 0; ++i) w.step();
    ASSERT_EQ(w.count(w.host_events, NET_EVENT_CONNECTED), 1);
    // A reference into the vector: another step() could add events and leave it dangling, so none
    // follows in this test.
    const NetEvent& e = w.host_events[0];
    EXPECT_EQ(e.address.family, NET_FAMILY_IPV4);
    EXPECT_EQ(text_of(e.address), "10.0.0.2:5000");
    EXPECT_EQ(std::memcmp(&e.ip, e.address.bytes, 4), 0);
    EXPECT_EQ(e.port, 5000);
    NetStats s{};
    net_get_stats(w.host, &s);
    EXPECT_EQ(s.dropped_bad_cookie, 0u);
    EXPECT_EQ(s.dropped_stranger + s.dropped_stale_session, 0u);
}

// An IPv6 session: events carry the IPv6 address (ip 0), messages pass both
// ways, and a restarted host's reset (a keyed proof over the client's IPv6
// address) ends the client's session at once.
TEST(NetAddress, AnIPv6SessionCarriesMessagesAndHearsAReset)
{
    Wire w;
    const NetAddress client = parse("[2001:db8:0:7::2]:5000");
    w.add({client}, client, 5);
    for (int i = 0; i < 40 && w.count(w.clients[0].events, NET_EVENT_CONNECTED) == 0; ++i) w.step();
    ASSERT_EQ(w.count(w.host_events, NET_EVENT_CONNECTED), 1);
    ASSERT_EQ(w.count(w.clients[0].events, NET_EVENT_CONNECTED), 1);
    EXPECT_EQ(text_of(w.host_events[0].address), "[2001:db8:0:7::2]:5000");
    EXPECT_EQ(w.host_events[0].ip, 0u);
    EXPECT_EQ(w.host_events[0].port, 5000);
    EXPECT_TRUE(same(w.clients[0].events[0].address, w.host_address));
    // Peer 0 means the host when a client sends, and the first client when the host sends.
    ASSERT_EQ(net_send(w.clients[0].node, 0, NET_RELIABLE, "up", 2), NET_OK);
    ASSERT_EQ(net_send(w.host, 0, NET_RELIABLE, "down", 4), NET_OK);
    for (int i = 0; i < 20; ++i) w.step();
    EXPECT_EQ(w.count(w.host_events, NET_EVENT_MESSAGE), 1);
    EXPECT_EQ(w.count(w.clients[0].events, NET_EVENT_MESSAGE), 1);

    // Any goodbye the old host makes while being destroyed is never taken from it, so the client
    // cannot learn of the restart that way.
    net_destroy(w.host);
    w.make_host();
    // Gives the client something to send at once. The new host knows no such session and answers
    // with the reset. Waiting for a keep-alive could take up to 250 ms, longer than the 100 ms the
    // next loop runs.
    ASSERT_EQ(net_send(w.clients[0].node, 0, NET_RELIABLE, "again", 5), NET_OK);
    for (int i = 0; i < 20; ++i) w.step();
    EXPECT_EQ(w.count(w.clients[0].events, NET_EVENT_DISCONNECTED, NET_REASON_RESET), 1);
}

// Challenges are shared per /64 for IPv6: a flood of greetings from one
// /64 (whatever its last 64 bits) leaves another /64 of the same /48 its
// whole share.
TEST(NetAddress, ChallengesAreSharedPerSlash64)
{
    NetHostConfig hc{};
    hc.port = 4000;
    hc.max_clients = 4;
    NetNode* host = nullptr;
    ASSERT_EQ(net_core_host_create(&hc, 11, &host), NET_OK);
    NetClientConfig cc{};
    cc.host = parse("[2001:db8::1]:4000");
    NetNode* client = nullptr;
    ASSERT_EQ(net_core_client_create(&cc, 3, &client), NET_OK);
    // One greeting is made and then reused for every sender below: the sender's address is given
    // to the host separately and is not part of these bytes.
    net_update(client, jiffies(1000));
    std::vector<NetCoreDatagram> greeting;
    net_core_take_sent(client, &greeting);
    ASSERT_EQ(greeting.size(), 1u);

    struct Network {
        const char* base;  // the /64, its last 64 bits to be varied
        int greetings;
        int challenged;
    };
    // The order matters: the flood comes first. The second network shares the /48 2001:db8:0 with
    // it and the third is in another, yet both must get all ten challenges.
    const Network networks[] = {
        {"[2001:db8:0:1::]:1", 100, 64},
        {"[2001:db8:0:2::]:1", 10, 10},
        {"[2001:db8:1:1::]:1", 10, 10},
    };
    // Every greeting arrives at this same instant, so the counts cannot depend on a share growing
    // back with time.
    net_update(host, jiffies(1000));
    std::vector<int> challenged;
    for (const Network& n : networks) {
        NetAddress from = parse(n.base);
        for (int i = 0; i < n.greetings; ++i) {
            // Bytes 0 to 7 are the /64 and stay fixed. Changing the first and the last byte after
            // them makes each sender distinct: in the first network, i = 1 gives
            // 2001:db8:0:1:100::2.
            from.bytes[8] = uint8_t(i);
            from.bytes[15] = uint8_t(i + 1);
            const std::vector<uint8_t>& g = greeting[0].bytes;
            net_core_receive_from(host, jiffies(1000), &from, g.data(), g.size());
        }
        std::vector<NetCoreDatagram> out;
        // Taken after each network, so the count below holds only the answers to that network's
        // greetings.
        net_core_take_sent(host, &out);
        EXPECT_EQ(int(out.size()), n.challenged) << n.base;
    }
    NetStats s{};
    net_get_stats(host, &s);
    // All from the flood: 100 greetings less 64 challenges. The other two networks lose none.
    EXPECT_EQ(s.dropped_over_share, 36u);
    net_destroy(client);
    net_destroy(host);
}

// --- On real sockets -----------------------------------------------------------------

// One host, one client over IPv4 and one over IPv6 ([::1]) at once: both
// join, the host sees each in its own family, and messages pass both ways.
TEST(NetAddress, AHostTakesIPv4AndIPv6ClientsAtOnce)
{
    ASSERT_TRUE(init_sockets());
    NetHostConfig hc{};
    // The port is left at 0, so the system picks a free one, read back below. Tests running side
    // by side then do not collide.
    hc.max_clients = 4;
    hc.timeout_seconds = 10;
    NetNode* host = nullptr;
    ASSERT_EQ(net_host_create(&hc, &host), NET_OK);
    const std::string port = std::to_string(net_local_port(host));
    ASSERT_NE(port, "0");
    NetNode* clients[2] = {};
    const NetAddress to[2] = {parse(("127.0.0.1:" + port).c_str()), parse(("[::1]:" + port).c_str())};
    for (int i = 0; i < 2; ++i) {
        NetClientConfig cc{};
        cc.host = to[i];
        cc.timeout_seconds = 10;
        const NetError e = net_client_create(&cc, &clients[i]);
        // Only the IPv6 client may lack a socket; for the IPv4 one that is a failure. Skipping
        // returns from the test, so what has been made so far is destroyed first.
        if (i == 1 && e == NET_ERROR_SOCKET) {
            net_destroy(clients[0]);
            net_destroy(host);
            GTEST_SKIP() << "no IPv6 socket on this system";
        }
        ASSERT_EQ(e, NET_OK);
        ASSERT_GE(net_socket(clients[i]), 0);
    }
    // What the IPv6 client sends goes through the simulated network.
    const NetSimulation delay{0, 5, 2, 0, 0};
    ASSERT_EQ(net_simulate(clients[1], &delay), NET_OK);

    std::vector<NetEvent> host_events, client_events[2];
    const uint64_t start = current_jiffy();
    // Adds up the messages of both clients. One echo each gives 2; a duplicate would make 3, and
    // the loop below would then run to its limit and fail.
    const auto all_heard = [&] {
        int heard = 0;
        for (const auto& events : client_events) {
            for (const NetEvent& e : events) heard += e.type == NET_EVENT_MESSAGE;
        }
        return heard == 2;
    };
    bool sent = false;
    // The limit of five seconds turns a lost message into a failed test instead of an endless
    // loop.
    while (!all_heard() && current_jiffy() - start < 5 * jiffies_per_second()) {
        NetNode* nodes[3] = {host, clients[0], clients[1]};
        // Sleeps for a short while on each socket in turn, so the loop neither spins nor keeps the
        // other nodes waiting long.
        for (NetNode* n : nodes) net_wait(n, 2);
        const uint64_t now = current_jiffy();
        NetEvent e;
        net_update(host, now);
        while (net_next_event(host, &e)) {
            host_events.push_back(e);
            // Each message goes back to its sender.
            if (e.type == NET_EVENT_MESSAGE) net_send(host, e.peer, NET_RELIABLE, e.data, e.len);
        }
        for (int i = 0; i < 2; ++i) {
            net_update(clients[i], now);
            while (net_next_event(clients[i], &e)) client_events[i].push_back(e);
        }
        // Waits for both, since sending without a session is an error, and this way the two
        // sessions are known to exist at the same time.
        if (!sent && net_peer_connected(clients[0], 0) && net_peer_connected(clients[1], 0)) {
            ASSERT_EQ(net_send(clients[0], 0, NET_RELIABLE, "four", 4), NET_OK);
            ASSERT_EQ(net_send(clients[1], 0, NET_RELIABLE, "six", 3), NET_OK);
            sent = true;
        }
        // Comes last in the round, so that the messages and echoes queued above leave now and not
        // a round later.
        for (NetNode* n : nodes) net_flush(n, now);
    }
    ASSERT_TRUE(all_heard());
    int connected[7] = {};
    for (const NetEvent& e : host_events) {
        if (e.type == NET_EVENT_CONNECTED) {
            // The family is used as an array index on the next line, so any other value has to
            // stop the test here.
            ASSERT_TRUE(e.address.family == NET_FAMILY_IPV4 || e.address.family == NET_FAMILY_IPV6);
            connected[e.address.family]++;
            const int i = e.address.family == NET_FAMILY_IPV4 ? 0 : 1;
            // Over loopback nothing rewrites the sender, so the port the host sees is the client's
            // own local port.
            EXPECT_EQ(e.address.port, net_local_port(clients[i]));
            EXPECT_EQ(e.port, e.address.port);
            const std::string text = text_of(e.address);
            EXPECT_EQ(text, (i == 0 ? "127.0.0.1:" : "[::1]:") + std::to_string(e.port));
            uint32_t packed = 0;
            if (i == 0) std::memcpy(&packed, to[0].bytes, 4);
            EXPECT_EQ(e.ip, packed);
        }
        if (e.type == NET_EVENT_MESSAGE) {
            const std::string body(reinterpret_cast<const char*>(e.data), e.len);
            // The two texts differ, so a message credited to the wrong client would show here.
            EXPECT_EQ(body, e.address.family == NET_FAMILY_IPV4 ? "four" : "six");
        }
    }
    EXPECT_EQ(connected[NET_FAMILY_IPV4], 1);
    EXPECT_EQ(connected[NET_FAMILY_IPV6], 1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(client_events[i].empty());
        EXPECT_EQ(client_events[i][0].type, NET_EVENT_CONNECTED);
        EXPECT_TRUE(same(client_events[i][0].address, to[i]));
        net_destroy(clients[i]);
    }
    net_destroy(host);
}

// A port nothing listens on at [::1]: the system says so, and joining ends
// at once, as over IPv4.
TEST(NetAddress, JoiningAnIPv6PortWithNoHostEndsAtOnce)
{
#if defined(_WIN32)
    GTEST_SKIP() << "no unreachable-port report under the emulator";
#endif
    ASSERT_TRUE(init_sockets());
    NetHostConfig hc{};
    hc.max_clients = 1;
    NetNode* gone = nullptr;
    ASSERT_EQ(net_host_create(&hc, &gone), NET_OK);
    const std::string port = std::to_string(net_local_port(gone));
    // Opening a host and closing it again yields a port number that was free a moment ago and that
    // nothing listens on now.
    net_destroy(gone);
    NetClientConfig cc{};
    cc.host = parse(("[::1]:" + port).c_str());
    // Far above the one second allowed at the end, so a join that merely timed out cannot pass for
    // one ended by the system's report.
    cc.timeout_seconds = 30;
    NetNode* client = nullptr;
    const NetError made = net_client_create(&cc, &client);
    if (made == NET_ERROR_SOCKET) GTEST_SKIP() << "no IPv6 socket on this system";
    ASSERT_EQ(made, NET_OK);
    const uint64_t start = current_jiffy();
    // Declared outside the loop because its reason is read afterwards; the disconnect is taken to
    // be the last event delivered.
    NetEvent e{};
    bool ended = false;
    while (!ended && current_jiffy() - start < 10 * jiffies_per_second()) {
        net_update(client, current_jiffy());
        while (net_next_event(client, &e)) ended = ended || e.type == NET_EVENT_DISCONNECTED;
        net_wait(client, 20);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(e.reason, NET_REASON_NO_HOST);
    EXPECT_LT(double(current_jiffy() - start) / double(jiffies_per_second()), 1.0);
    net_destroy(client);
}

}  // namespace
