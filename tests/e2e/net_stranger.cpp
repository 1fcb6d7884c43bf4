// A stranger, or a keyed peer that misbehaves, against a host of the session
// layer at HOST:PORT (the echo server, or `snake_duel host PORT --secret
// TEXT`), on this machine's loopback addresses only:
//
//   net_stranger HOST:PORT MODE RATE SECONDS [--from IP,IP,...] [--secret TEXT]
//
// Modes:
//   handshakes   completes RATE handshakes a second, each from a fresh port
//                with a fresh nonce and keys, and never speaks again
//   answers      completes one challenge, then sends its answer again,
//                RATE times a second
//   greetings    RATE greetings a second (0: as fast as it can), from a few
//                ports of each address
//   zeros        connects, then sends RATE sealed datagrams a second, each
//                packed with empty messages
//   large        connects, then sends RATE datagrams a second of the
//                largest size, each with one message of the largest size
//   empty        connects, then sends RATE empty datagrams a second from the
//                session's own port
// --from picks the source addresses (default 127.0.0.2), in turn.
// Prints what it did and exits after SECONDS.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net_session.h"
#include "net_session_core.h"
#include "udp.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    uint32_t host_ip = 0;
    uint16_t host_port = 0;
    std::string mode;
    double rate = 0;
    double seconds = 0;
    std::vector<uint32_t> from;
    std::string secret;
};

int open_from(uint32_t ip)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A client of the seam driven over a real socket of its own.
struct Attempt {
    NetNode* node = nullptr;
    int socket = -1;
    Clock::time_point started;
    bool connected = false;
    bool refused = false;

    ~Attempt()
    {
        // Whatever the node would say on its way out (goodbyes) is never sent.
        net_destroy(node);
        if (socket >= 0) close(socket);
    }
};

uint64_t jiffy_now() { return current_jiffy(); }

void pump(const Options& o, Attempt& a, std::vector<uint8_t>* first_answer = nullptr)
{
    const uint64_t now = jiffy_now();
    uint8_t buf[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(a.socket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        net_core_receive(a.node, now, from.sin_addr.s_addr, ntohs(from.sin_port), buf, size_t(n));
    }
    net_update(a.node, now);
    NetEvent e;
    while (net_next_event(a.node, &e)) {
        if (e.type == NET_EVENT_CONNECTED) a.connected = true;
        if (e.type == NET_EVENT_DISCONNECTED) a.refused = true;
    }
    net_flush(a.node, now);
    std::vector<NetCoreDatagram> out;
    net_core_take_sent(a.node, &out);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = o.host_ip;
    to.sin_port = htons(o.host_port);
    for (const auto& d : out) {
        if (first_answer && first_answer->empty() && d.bytes.size() > NET_CORE_AT_KIND &&
            d.bytes[NET_CORE_AT_KIND] == NET_KIND_ANSWER) {
            *first_answer = d.bytes;
            continue;  // kept to be sent again and again instead
        }
        sendto(a.socket, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}

std::unique_ptr<Attempt> start(const Options& o, uint32_t from, uint64_t seed)
{
    auto a = std::make_unique<Attempt>();
    a->socket = open_from(from);
    NetClientConfig cc{};
    cc.ip = o.host_ip;
    cc.port = o.host_port;
    cc.timeout_seconds = 3;
    if (!o.secret.empty()) {
        cc.join_secret = reinterpret_cast<const uint8_t*>(o.secret.data());
        cc.join_secret_len = o.secret.size();
    }
    if (a->socket < 0 || net_core_client_create(&cc, seed, &a->node) != NET_OK) return nullptr;
    a->started = Clock::now();
    return a;
}

void send_to_host(const Options& o, int socket, const void* bytes, size_t len)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = o.host_ip;
    to.sin_port = htons(o.host_port);
    sendto(socket, bytes, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

int handshakes(const Options& o)
{
    std::vector<std::unique_ptr<Attempt>> live;
    const auto t0 = Clock::now();
    long begun = 0, completed = 0, refused = 0;
    uint64_t seed = uint64_t(getpid()) << 32;
    while (std::chrono::duration<double>(Clock::now() - t0).count() < o.seconds) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        const long due = long(elapsed * o.rate);
        for (; begun < due && live.size() < 2048; ++begun) {
            auto a = start(o, o.from[size_t(begun) % o.from.size()], ++seed);
            if (a) live.push_back(std::move(a));
        }
        begun = std::max(begun, due);
        for (auto& a : live) pump(o, *a);
        const auto now = Clock::now();
        live.erase(std::remove_if(live.begin(), live.end(),
                                  [&](const std::unique_ptr<Attempt>& a) {
                                      if (a->connected) completed++;
                                      if (a->refused && !a->connected) refused++;
                                      return a->connected || a->refused || now - a->started > std::chrono::seconds(2);
                                  }),
                   live.end());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::printf("handshakes begun %ld completed %ld refused %ld\n", begun, completed, refused);
    return 0;
}

int answers(const Options& o)
{
    auto a = start(o, o.from[0], uint64_t(getpid()));
    if (!a) return 1;
    std::vector<uint8_t> answer;
    const auto t0 = Clock::now();
    while (answer.empty() && Clock::now() - t0 < std::chrono::seconds(3)) {
        pump(o, *a, &answer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (answer.empty()) {
        std::printf("no challenge came\n");
        return 1;
    }
    long sent = 0;
    const auto t1 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t1).count() < o.seconds) {
        const long due = long(std::chrono::duration<double>(Clock::now() - t1).count() * o.rate);
        for (; sent < due; ++sent) send_to_host(o, a->socket, answer.data(), answer.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("answers sent %ld\n", sent);
    return 0;
}

int greetings(const Options& o)
{
    auto a = start(o, o.from[0], uint64_t(getpid()));
    if (!a) return 1;
    net_update(a->node, jiffy_now());
    std::vector<NetCoreDatagram> out;
    net_core_take_sent(a->node, &out);
    if (out.empty()) return 1;
    const std::vector<uint8_t> greeting = out[0].bytes;
    std::vector<int> sockets;
    for (uint32_t ip : o.from) {
        for (int k = 0; k < 4; ++k) sockets.push_back(open_from(ip));
    }
    long sent = 0;
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < o.seconds) {
        const long due = o.rate > 0 ? long(std::chrono::duration<double>(Clock::now() - t0).count() * o.rate)
                                    : sent + 256;
        for (; sent < due; ++sent) {
            send_to_host(o, sockets[size_t(sent) % sockets.size()], greeting.data(), greeting.size());
        }
        if (o.rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int s : sockets) close(s);
    std::printf("greetings sent %ld\n", sent);
    return 0;
}

int keyed(const Options& o)
{
    auto a = start(o, o.from[0], uint64_t(getpid()));
    if (!a) return 1;
    const auto t0 = Clock::now();
    while (!a->connected && Clock::now() - t0 < std::chrono::seconds(3)) {
        pump(o, *a);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!a->connected) {
        std::printf("not connected\n");
        return 1;
    }
    std::vector<uint8_t> body(4, 0);  // cumulative ack, ack delay
    if (o.mode == "zeros") {
        while (body.size() + 3 <= NET_MAX_DATAGRAM - NET_CORE_HEADER - NET_CORE_SEAL) {
            body.push_back(0);  // unreliable, length 0
            body.push_back(0);
            body.push_back(0);
        }
    } else if (o.mode == "large") {
        body.push_back(0);
        body.push_back(uint8_t(NET_MAX_MESSAGE & 0xFF));
        body.push_back(uint8_t(NET_MAX_MESSAGE >> 8));
        body.resize(body.size() + NET_MAX_MESSAGE, 0x5A);
        while (body.size() < NET_MAX_DATAGRAM - NET_CORE_HEADER - NET_CORE_SEAL - 3) {
            body.push_back(0);
            body.push_back(0);
            body.push_back(0);
        }
    }
    long sent = 0;
    const auto t1 = Clock::now();
    auto last_pump = t1;
    while (std::chrono::duration<double>(Clock::now() - t1).count() < o.seconds) {
        const long due = long(std::chrono::duration<double>(Clock::now() - t1).count() * o.rate);
        for (; sent < due; ++sent) {
            if (o.mode == "empty") {
                send_to_host(o, a->socket, "", 0);
                continue;
            }
            net_core_send_sealed(a->node, 0, NET_KIND_DATA, body.data(), body.size());
            std::vector<NetCoreDatagram> out;
            net_core_take_sent(a->node, &out);
            for (const auto& d : out) send_to_host(o, a->socket, d.bytes.data(), d.bytes.size());
        }
        if (Clock::now() - last_pump > std::chrono::milliseconds(16)) {
            pump(o, *a);  // keeps its own session alive
            last_pump = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::printf("%s datagrams sent %ld, session %s\n", o.mode.c_str(), sent,
                net_peer_connected(a->node, 0) ? "kept" : "lost");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 5) {
        std::fprintf(stderr, "usage: net_stranger HOST:PORT MODE RATE SECONDS [--from IP,...] [--secret TEXT]\n");
        return 2;
    }
    init_sockets();
    Options o;
    if (resolve_address(argv[1], &o.host_ip, &o.host_port) != NET_OK) {
        std::fprintf(stderr, "net_stranger: bad address %s\n", argv[1]);
        return 2;
    }
    o.mode = argv[2];
    o.rate = std::atof(argv[3]);
    o.seconds = std::atof(argv[4]);
    for (int i = 5; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--from") == 0) {
            std::string list = argv[i + 1];
            size_t at = 0;
            while (at <= list.size()) {
                const size_t comma = std::min(list.find(',', at), list.size());
                uint32_t ip = 0;
                uint16_t port = 0;
                if (resolve_address((list.substr(at, comma - at) + ":1").c_str(), &ip, &port) == NET_OK) {
                    o.from.push_back(ip);
                }
                at = comma + 1;
            }
        } else if (std::strcmp(argv[i], "--secret") == 0) {
            o.secret = argv[i + 1];
        }
    }
    if (o.from.empty()) {
        uint32_t ip = 0;
        uint16_t port = 0;
        resolve_address("127.0.0.2:1", &ip, &port);
        o.from.push_back(ip);
    }
    if (o.mode == "handshakes") return handshakes(o);
    if (o.mode == "answers") return answers(o);
    if (o.mode == "greetings") return greetings(o);
    if (o.mode == "zeros" || o.mode == "large" || o.mode == "empty") return keyed(o);
    std::fprintf(stderr, "net_stranger: unknown mode %s\n", o.mode.c_str());
    return 2;
}
