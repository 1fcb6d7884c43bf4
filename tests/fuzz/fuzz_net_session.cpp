// Stateful fuzzing of the session layer: one live host and one live client
// (scripted nodes of net_session_core.h, no sockets) that first connect
// for real, then take a sequence of operations read from the input:
// datagrams of any bytes from several addresses, mutated and replayed
// copies of their genuine traffic, correctly tagged datagrams with any body
// (to reach the message reader behind the tag), sends, time steps,
// disconnects and restarts. Whatever arrives:
//   - nothing crashes (run under ASan and UBSan);
//   - every datagram sent is at most NET_MAX_DATAGRAM bytes;
//   - a datagram from an address without a session gets at most one reply,
//     no larger than itself;
//   - what each node holds stays under its fixed bound.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
    bool empty() const { return n == 0; }
};

struct World {
    NetNode* host = nullptr;
    NetNode* client = nullptr;
    uint64_t now = 0;
    uint64_t ms = 0;
    std::vector<NetCoreDatagram> to_host, to_client;  // genuine, in flight
    std::vector<NetCoreDatagram> captured;            // genuine, seen before
    uint64_t seed = 1;

    World()
    {
        ms = jiffies_per_second() / 1000;
        now = 1000 * ms;
        NetHostConfig hc{};
        hc.port = kHostPort;
        hc.max_clients = 2;
        hc.timeout_seconds = 2;
        check(net_core_host_create(&hc, 1, &host) == NET_OK);
        new_client();
    }
    ~World()
    {
        net_destroy(host);
        net_destroy(client);
    }

    void new_client()
    {
        net_destroy(client);
        NetClientConfig cc{};
        cc.ip = kHostIp;
        cc.port = kHostPort;
        cc.timeout_seconds = 2;
        check(net_core_client_create(&cc, ++seed, &client) == NET_OK);
    }

    void drain()
    {
        NetEvent e;
        while (net_next_event(host, &e)) check(e.len <= NET_MAX_MESSAGE);
        while (net_next_event(client, &e)) check(e.len <= NET_MAX_MESSAGE);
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
        to_host.clear();
        to_client.clear();
    }

    void step(uint64_t dt_ms, uint8_t drop)
    {
        now += dt_ms * ms;
        deliver(drop);
        net_update(host, now);
        net_update(client, now);
        drain();
        net_flush(host, now);
        net_flush(client, now);
        collect();
        check_bounds();
    }

    void check_bounds()
    {
        check(net_core_held_bytes(host) <= net_core_held_bytes_bound(2));
        check(net_core_held_bytes(client) <= net_core_held_bytes_bound(1));
    }

    // One datagram of any bytes from `from` (0: the client's own address,
    // else a stranger) to the host: at most one reply to a stranger, no
    // larger than the datagram.
    void to_host_from(int from, const uint8_t* bytes, size_t len)
    {
        const uint32_t ip = from == 0 ? kClientIp : ip_of(10, 0, 1, uint8_t(from));
        const uint16_t port = from == 0 ? kClientPort : uint16_t(6000 + from);
        collect();
        net_core_receive(host, now, ip, port, bytes, len);
        std::vector<NetCoreDatagram> out;
        net_core_take_sent(host, &out);
        size_t replies = 0;
        for (auto& d : out) {
            check(d.bytes.size() <= NET_MAX_DATAGRAM);
            if (d.ip == ip && d.port == port) {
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
    World w;
    // A real handshake first, so that sessions exist to attack.
    for (int i = 0; i < 20; ++i) w.step(17, 0);
    Reader r{data, size};
    uint8_t buf[NET_MAX_DATAGRAM + 64];
    int ops = 0;
    while (!r.empty() && ops++ < 400) {
        const uint8_t op = r.byte();
        switch (op % 10) {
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
        case 3:
        case 4: {  // a genuine datagram seen before, replayed or bit-flipped
            if (w.captured.empty()) break;
            NetCoreDatagram d = w.captured[r.byte() % w.captured.size()];
            if (op % 10 == 4 && !d.bytes.empty()) {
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
        case 5: {  // a correctly tagged datagram with any header and body
            const bool to_host = r.byte() & 1;
            const size_t len = NET_CORE_HEADER + r.u16() % (NET_MAX_DATAGRAM - NET_CORE_HEADER + 1);
            for (size_t i = 0; i < len; ++i) buf[i] = r.byte();
            const uint32_t protocol = NET_CORE_PROTOCOL;
            std::memcpy(buf + 8, &protocol, 4);
            buf[24] = (r.byte() & 1) ? NET_KIND_DATA : NET_KIND_GOODBYE;
            NetNode* to = to_host ? w.host : w.client;
            uint32_t sid = 0;
            uint8_t key[16];
            if (!net_core_session(to, 0, &sid, key)) break;
            std::memcpy(buf + 20, &sid, 4);
            if (!net_core_sign(to, 0, buf, len)) break;
            if (to_host) {
                w.to_host_from(0, buf, len);
            } else {
                net_core_receive(w.client, w.now, kHostIp, kHostPort, buf, len);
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
        case 7:
            net_disconnect((r.byte() & 1) ? w.host : w.client, 0);
            w.drain();
            break;
        case 8:  // the client program restarts on the same address
            w.new_client();
            break;
        case 9:  // a long silence
            w.step(500 + r.byte() * 20u, 0xFF);
            break;
        }
    }
    for (int i = 0; i < 10; ++i) w.step(50, 0);
    return 0;
}
