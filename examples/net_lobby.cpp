// A lobby over the session layer, without a window: one host and three
// players. Built against the package's network component alone
// (SnakePlatform::net), which needs neither SDL2 nor Vulkan.
//
//   net_lobby host PORT              (0 picks a port; the first line says which)
//   net_lobby join HOST:PORT NAME    three times (an IPv6 HOST in brackets: [::1]:PORT)
//
// When the third player is in, the host says "start" (reliable). Each
// player then says one chat line (reliable), which the host passes to
// everyone, and sends its position 20 times a second for two seconds
// (unreliable), which the host passes to the others. A player leaves once
// it has every chat line and its own were acknowledged; the host ends when
// the last one has left. Exit status 0 when all of that happened.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <snake_platform/net_session.h>
#include <snake_platform/udp.h>

namespace {

constexpr int kPlayers = 3, kRate = 20;
constexpr double kGiveUpSeconds = 30;
enum : uint8_t { kStart = 'S', kChat = 'C', kPosition = 'P' };

#pragma pack(push, 1)
struct Position {
    uint8_t type, player;
    float x, y;
};
#pragma pack(pop)

// A loop of kRate ticks a second that sleeps on the socket between ticks.
// `tick` is the program's work; it returns false to end the loop. False
// when kGiveUpSeconds passed first.
template <typename Tick>
bool run(NetNode* node, Tick tick)
{
    const uint64_t hz = jiffies_per_second(), start = current_jiffy();
    uint64_t next = start;
    for (;;) {
        uint64_t now = current_jiffy();
        if (now < next) {
            net_wait(node, static_cast<int>((next - now) * 1000 / hz) + 1);
            now = current_jiffy();
        }
        net_update(node, now);
        if (now >= next) {
            next += hz / kRate;
            if (!tick(now)) return true;
        }
        net_flush(node, now);
        if (now - start > kGiveUpSeconds * hz) return false;
    }
}

int host(uint16_t port)
{
    NetHostConfig config{};
    config.port = port;
    config.max_clients = kPlayers;
    NetNode* node = nullptr;
    if (NetError e = net_host_create(&config, &node); e != NET_OK) {
        std::fprintf(stderr, "net_lobby: %s\n", net_error_text(e));
        return 1;
    }
    std::printf("hosting on port %u\n", net_local_port(node));
    std::fflush(stdout);
    int in_lobby = 0, chats = 0, positions = 0;
    bool started = false;
    const bool done = run(node, [&](uint64_t) {
        NetEvent event;
        while (net_next_event(node, &event)) {
            if (event.type == NET_EVENT_CONNECTED) {
                ++in_lobby;
            } else if (event.type == NET_EVENT_DISCONNECTED) {
                --in_lobby;
            } else if (event.type == NET_EVENT_MESSAGE && event.len > 0 && event.data[0] == kChat) {
                ++chats;
                for (int p = 0; p < kPlayers; ++p)
                    net_send(node, p, NET_RELIABLE, event.data, event.len);
            } else if (event.type == NET_EVENT_MESSAGE && event.len == sizeof(Position)) {
                ++positions;
                event.data[1] = static_cast<uint8_t>(event.peer);
                for (int p = 0; p < kPlayers; ++p)
                    if (p != event.peer) net_send(node, p, NET_UNRELIABLE, event.data, event.len);
            }
        }
        if (!started && in_lobby == kPlayers) {
            started = true;
            const uint8_t start = kStart;
            for (int p = 0; p < kPlayers; ++p) net_send(node, p, NET_RELIABLE, &start, 1);
        }
        return !(started && in_lobby == 0);
    });
    net_destroy(node);
    std::printf("host: %d chat lines and %d positions passed on\n", chats, positions);
    return done && chats == kPlayers ? 0 : 1;
}

int join(const char* where, const char* name)
{
    NetClientConfig config{};
    if (NetError e = net_resolve(where, &config.host); e != NET_OK) {
        std::fprintf(stderr, "net_lobby: %s: %s\n", where, net_error_text(e));
        return 1;
    }
    NetNode* node = nullptr;
    if (NetError e = net_client_create(&config, &node); e != NET_OK) {
        std::fprintf(stderr, "net_lobby: %s\n", net_error_text(e));
        return 1;
    }
    const uint64_t hz = jiffies_per_second();
    uint64_t started = 0;
    int chats = 0, from[256] = {};
    bool lost = false;
    const bool done = run(node, [&](uint64_t now) {
        NetEvent event;
        while (net_next_event(node, &event)) {
            if (event.type == NET_EVENT_DISCONNECTED) {
                std::fprintf(stderr, "net_lobby: %s lost the host\n", name);
                lost = true;
                return false;
            }
            if (event.type != NET_EVENT_MESSAGE || event.len == 0) continue;
            if (event.data[0] == kStart && !started) {
                started = now;
                const std::string line = std::string(1, char(kChat)) + name + ": hello";
                net_send(node, 0, NET_RELIABLE, line.data(), line.size());
            } else if (event.data[0] == kChat) {
                ++chats;
                std::printf("%s heard %.*s\n", name, int(event.len - 1), (const char*)event.data + 1);
            } else if (event.data[0] == kPosition && event.len == sizeof(Position)) {
                ++from[event.data[1]];
            }
        }
        if (!started) return true;
        const double t = double(now - started) / double(hz);
        if (t < 2) {
            const Position p{kPosition, 0, float(std::cos(t)), float(std::sin(t))};
            net_send(node, 0, NET_UNRELIABLE, &p, sizeof p);
            return true;
        }
        return chats < kPlayers || net_unacknowledged(node, 0) > 0;
    });
    net_destroy(node);
    int others = 0, fewest = 1 << 30;
    for (int n : from)
        if (n > 0) ++others, fewest = n < fewest ? n : fewest;
    std::printf("%s: %d chat lines, positions from %d others (at least %d each)\n", name, chats,
                others, others ? fewest : 0);
    return done && !lost && chats == kPlayers && others == kPlayers - 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool is_host = argc == 3 && std::strcmp(argv[1], "host") == 0;
    if (!is_host && !(argc == 4 && std::strcmp(argv[1], "join") == 0)) {
        std::fprintf(stderr, "usage: net_lobby host PORT | net_lobby join HOST:PORT NAME\n");
        return 2;
    }
    if (!init_sockets()) {
        std::fprintf(stderr, "net_lobby: sockets unavailable\n");
        return 1;
    }
    const int status = is_host ? host(static_cast<uint16_t>(std::atoi(argv[2])))
                               : join(argv[2], argv[3]);
    shutdown_sockets();
    return status;
}
