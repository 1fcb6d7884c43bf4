// Stateful fuzzing of the session layer: one live host and one live client
// (scripted nodes of net_session_core.h, no sockets) that first connect
// for real, then take a sequence of operations read from the input:
// datagrams of any bytes from several addresses, mutated and replayed
// copies of their genuine traffic (the handshake's included: greetings,
// challenges, answers with their key exchange, accepts, refusals),
// correctly sealed datagrams with any body (to reach the message reader
// behind the seal), sends, time steps, disconnects, restarts, and hosts and
// clients with a join secret or a pinned identity. Whatever arrives:
//   - nothing crashes (run under ASan and UBSan);
//   - every datagram sent is at most NET_MAX_DATAGRAM bytes;
//   - a datagram from an address without a session gets at most one reply,
//     no larger than itself;
//   - what each node holds stays under its fixed bound.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "net_session.h"
#include "net_session_core.h"
#include "udp.h"

namespace {

#define check(ok)                                                                 \
    do {                                                                          \
        if (!(ok)) {                                                              \
            std::fprintf(stderr, "fuzz_net_session.cpp:%d: %s\n", __LINE__, #ok); \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

uint32_t ip_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t q[4] = {a, b, c, d};
    return pack_ip(q);
}

const uint32_t kHostIp = ip_of(10, 0, 0, 1);
const uint16_t kHostPort = 4000;
const uint32_t kClientIp = ip_of(10, 0, 0, 2);
const uint16_t kClientPort = 5000;
const uint32_t kStrangerIp = ip_of(10, 0, 3, 9);
const uint16_t kStrangerPort = 7000;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
    bool empty() const { return n == 0; }
};

// Setups chosen by the input's first byte: a join secret on both sides (or
// a wrong one), an identity key pinned by the client, one place or two.
struct Setup {
    bool secret = false;
    bool wrong_secret = false;
    bool identity = false;
    int places = 2;
};

const char* identity_file()
{
    static std::string path = [] {
        std::string p = "/tmp/fuzz_net_session_identity_" + std::to_string(getpid());
        std::remove(p.c_str());
        check(net_identity_create(p.c_str()) == NET_OK);
        return p;
    }();
    return path.c_str();
}

struct World {
    NetNode* host = nullptr;
    NetNode* client = nullptr;
    NetNode* stranger = nullptr;  // a second client, from another address
    Setup setup;
    char fingerprint[NET_FINGERPRINT_TEXT] = {};
    uint64_t now = 0;
    uint64_t ms = 0;
    std::vector<NetCoreDatagram> to_host, to_client, to_stranger;  // genuine, in flight
    std::vector<NetCoreDatagram> captured;            // genuine, seen before
    uint64_t seed = 1;

    explicit World(const Setup& s) : setup(s)
    {
        ms = jiffies_per_second() / 1000;
        now = 1000 * ms;
        NetHostConfig hc{};
        hc.port = kHostPort;
        hc.max_clients = s.places;
        hc.timeout_seconds = 2;
        if (s.secret) {
            hc.join_secret = reinterpret_cast<const uint8_t*>("fuzz");
            hc.join_secret_len = 4;
        }
        if (s.identity) {
            hc.identity_file = identity_file();
            check(net_identity_fingerprint(identity_file(), fingerprint) == NET_OK);
        }
        check(net_core_host_create(&hc, 1, &host) == NET_OK);
        new_client(&client);
    }
    ~World()
    {
        net_destroy(host);
        net_destroy(client);
        net_destroy(stranger);
    }

    void new_client(NetNode** node)
    {
        net_destroy(*node);
        NetClientConfig cc{};
        cc.ip = kHostIp;
        cc.port = kHostPort;
        cc.timeout_seconds = 2;
        if (setup.secret) {
            cc.join_secret = reinterpret_cast<const uint8_t*>(setup.wrong_secret ? "fuzx" : "fuzz");
            cc.join_secret_len = 4;
        }
        if (setup.identity) cc.host_fingerprint = fingerprint;
        check(net_core_client_create(&cc, ++seed, node) == NET_OK);
    }

    static void drain_one(NetNode* node)
    {
        NetEvent e;
        while (net_next_event(node, &e)) {
            if (e.type == NET_EVENT_LARGE_MESSAGE) {
                check(e.len <= NET_MAX_LARGE_MESSAGE && net_large_message(node, nullptr, 0) == e.len);
            } else {
                check(e.len <= NET_MAX_MESSAGE);
            }
        }
    }

    void drain()
    {
        drain_one(host);
        drain_one(client);
        if (stranger) drain_one(stranger);
    }

    void collect()
    {
        std::vector<NetCoreDatagram> out;
        net_core_take_sent(host, &out);
        for (auto& d : out) {
            check(d.bytes.size() <= NET_MAX_DATAGRAM);
            if (d.ip == kClientIp && d.port == kClientPort) {
                d.ip = kHostIp;
                d.port = kHostPort;
                to_client.push_back(d);
            } else if (d.ip == kStrangerIp && d.port == kStrangerPort) {
                d.ip = kHostIp;
                d.port = kHostPort;
                to_stranger.push_back(d);
            }
        }
        if (stranger) {
            out.clear();
            net_core_take_sent(stranger, &out);
            for (auto& d : out) {
                check(d.bytes.size() <= NET_MAX_DATAGRAM);
                d.ip = kStrangerIp;
                d.port = kStrangerPort;
                to_host.push_back(d);
            }
        }
        out.clear();
        net_core_take_sent(client, &out);
        for (auto& d : out) {
            check(d.bytes.size() <= NET_MAX_DATAGRAM);
            d.ip = kClientIp;
            d.port = kClientPort;
            to_host.push_back(d);
        }
    }

    void remember(const NetCoreDatagram& d)
    {
        if (captured.size() >= 32) captured.erase(captured.begin());
        captured.push_back(d);
    }

    // Delivers the genuine datagrams in flight; `drop` bits drop some.
    void deliver(uint8_t drop)
    {
        int i = 0;
        for (auto& d : to_host) {
            if (!((drop >> (i++ % 8)) & 1)) {
                net_core_receive(host, now, d.ip, d.port, d.bytes.data(), d.bytes.size());
            }
            remember(d);
        }
        for (auto& d : to_client) {
            if (!((drop >> (i++ % 8)) & 1)) {
                net_core_receive(client, now, d.ip, d.port, d.bytes.data(), d.bytes.size());
            }
            remember(d);
        }
        for (auto& d : to_stranger) {
            if (stranger && !((drop >> (i++ % 8)) & 1)) {
                net_core_receive(stranger, now, d.ip, d.port, d.bytes.data(), d.bytes.size());
            }
        }
        to_host.clear();
        to_client.clear();
        to_stranger.clear();
    }

    void step(uint64_t dt_ms, uint8_t drop)
    {
        now += dt_ms * ms;
        deliver(drop);
        net_update(host, now);
        net_update(client, now);
        if (stranger) net_update(stranger, now);
        drain();
        net_flush(host, now);
        net_flush(client, now);
        if (stranger) net_flush(stranger, now);
        collect();
        check_bounds();
    }

    void check_bounds()
    {
        check(net_core_held_bytes(host) <= net_core_held_bytes_bound(setup.places));
        check(net_core_held_bytes(client) <= net_core_held_bytes_bound(1));
    }

    // One datagram of any bytes from `from` (0: the client's own address,
    // else a stranger, IPv6 for odd ones) to the host: at most one reply to
    // a stranger, no larger than the datagram.
    void to_host_from(int from, const uint8_t* bytes, size_t len)
    {
        NetAddress sender{};
        sender.family = from % 2 ? NET_FAMILY_IPV6 : NET_FAMILY_IPV4;
        sender.port = from == 0 ? kClientPort : uint16_t(6000 + from);
        if (sender.family == NET_FAMILY_IPV6) {
            const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, uint8_t(from)};
            std::memcpy(sender.bytes, v6, 16);
        } else {
            const uint32_t ip = from == 0 ? kClientIp : ip_of(10, 0, 1, uint8_t(from));
            std::memcpy(sender.bytes, &ip, 4);
        }
        collect();
        net_core_receive_from(host, now, &sender, bytes, len);
        std::vector<NetCoreDatagram> out;
        net_core_take_sent(host, &out);
        size_t replies = 0;
        for (auto& d : out) {
            check(d.bytes.size() <= NET_MAX_DATAGRAM);
            if (d.address.family == sender.family && d.address.port == sender.port &&
                std::memcmp(d.address.bytes, sender.bytes, 16) == 0) {
                replies++;
                if (from != 0) check(d.bytes.size() <= len);
            }
        }
        check(replies <= 1);
        check_bounds();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    const uint8_t mode = r.byte();
    Setup setup;
    setup.secret = (mode & 7) == 7;
    setup.wrong_secret = setup.secret && (mode & 8);
    setup.identity = (mode & 7) == 6;
    setup.places = 1 + ((mode >> 4) & 1);
    World w(setup);
    // A real handshake first, so that sessions exist to attack.
    for (int i = 0; i < 20; ++i) w.step(17, 0);
    uint8_t buf[NET_MAX_DATAGRAM + 64];
    int ops = 0;
    while (!r.empty() && ops++ < 400) {
        const uint8_t op = r.byte();
        switch (op % 12) {
        case 0:
            w.step(r.byte() * 4u, r.byte());
            break;
        case 1: {  // any bytes to the host
            const int from = r.byte() % 4;
            const size_t len = r.u16() % (sizeof buf);
            for (size_t i = 0; i < len; ++i) buf[i] = r.byte();
            w.to_host_from(from, buf, len);
            break;
        }
        case 2: {  // any bytes to the client, from the host or a stranger
            const bool stranger = r.byte() & 1;
            const size_t len = r.u16() % (sizeof buf);
            for (size_t i = 0; i < len; ++i) buf[i] = r.byte();
            net_core_receive(w.client, w.now, stranger ? ip_of(10, 0, 2, 1) : kHostIp,
                             stranger ? 7000 : kHostPort, buf, len);
            w.check_bounds();
            break;
        }
        case 10:  // another client joins (or starts again), from its own address
            w.new_client(&w.stranger);
            break;
        case 3:
        case 4: {  // a genuine datagram seen before, replayed or bit-flipped
            if (w.captured.empty()) break;
            NetCoreDatagram d = w.captured[r.byte() % w.captured.size()];
            if (op % 12 == 4 && !d.bytes.empty()) {
                const size_t at = r.u16() % d.bytes.size();
                d.bytes[at] ^= uint8_t(r.byte() | 1);
            }
            if (d.ip == kClientIp) {
                w.to_host_from(0, d.bytes.data(), d.bytes.size());
            } else {
                net_core_receive(w.client, w.now, d.ip, d.port, d.bytes.data(), d.bytes.size());
            }
            break;
        }
        case 5: {  // a correctly sealed datagram with any number and body
            const bool to_host = r.byte() & 1;
            const uint8_t kinds[] = {NET_KIND_DATA, NET_KIND_GOODBYE, NET_KIND_PROBE};
            const uint8_t kind = kinds[r.byte() % 3];
            const size_t len = r.u16() % (NET_MAX_DATAGRAM - NET_CORE_HEADER - NET_CORE_SEAL + 1);
            for (size_t i = 0; i < len; ++i) buf[i] = r.byte();
            NetNode* to = to_host ? w.host : w.client;
            const uint64_t number = r.u16();
            std::vector<uint8_t> sealed;
            if (!net_core_seal(to, 0, kind, number, buf, len, &sealed)) break;
            if (to_host) {
                w.to_host_from(0, sealed.data(), sealed.size());
            } else {
                net_core_receive(w.client, w.now, kHostIp, kHostPort, sealed.data(), sealed.size());
            }
            w.check_bounds();
            break;
        }
        case 6: {  // sends of any size, until the queues fill
            NetNode* from = (r.byte() & 1) ? w.host : w.client;
            const NetChannel ch = (r.byte() & 1) ? NET_RELIABLE : NET_UNRELIABLE;
            const size_t len = r.u16() % (NET_MAX_MESSAGE + 8);
            const int times = 1 + r.byte() % 64;
            static uint8_t msg[NET_MAX_MESSAGE + 8];
            for (int i = 0; i < times; ++i) {
                const NetError e = net_send(from, 0, ch, msg, len);
                check(e != NET_ERROR_TOO_LARGE || len > NET_MAX_MESSAGE);
            }
            w.check_bounds();
            break;
        }
        case 11: {  // a large message of any size, while the last may still be queued
            NetNode* from = (r.byte() & 1) ? w.host : w.client;
            const size_t len = (size_t(r.u16()) << 3 | (r.byte() & 7)) % (NET_MAX_LARGE_MESSAGE + 8);
            static std::vector<uint8_t> large(NET_MAX_LARGE_MESSAGE + 8, 0x3C);
            const NetError e = net_send_large(from, 0, large.data(), len);
            check(e != NET_ERROR_TOO_LARGE || len > NET_MAX_LARGE_MESSAGE);
            w.check_bounds();
            break;
        }
        case 7:
            net_disconnect((r.byte() & 1) ? w.host : w.client, 0);
            w.drain();
            break;
        case 8:  // the client program restarts on the same address
            w.new_client(&w.client);
            break;
        case 9:  // a long silence
            w.step(500 + r.byte() * 20u, 0xFF);
            break;
        }
    }
    for (int i = 0; i < 10; ++i) w.step(50, 0);
    return 0;
}
