// A watcher of snake_duel without a window: it follows the match as
// `snake_duel watch` does (the stream read as it comes, the match run a
// few ticks behind, the checksums compared), for SECONDS, then prints
//
//   watcher ticks=N compared=C out_of_sync_at=T bytes_received=B
//
//   duel_headless_watcher HOST:PORT SECONDS
//
// As a control, `duel_headless_watcher --alone SECONDS` puts the same
// load on the machine without the host: it runs a match of its own, a
// tick each 1/60 s with a checksum every 60th, sleeping between ticks as
// a watcher that has caught up does, then prints
//
//   alone ticks=N
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <thread>

#include "link.h"
#include "match.h"
#include "net_session.h"
#include "udp.h"
#include "watch.h"

namespace {
double seconds_now() { return static_cast<double>(current_jiffy()) / static_cast<double>(jiffies_per_second()); }

int run_alone(double seconds)
{
    duel::match m(1);
    duel::tick_inputs in{};
    uint64_t sums = 0;
    const double begin = seconds_now();
    double next = begin;
    while (seconds_now() - begin < seconds) {
        for (int p = 0; p < m.players(); ++p)
            in[static_cast<std::size_t>(p)] = duel::straight_input(m, p);
        m.tick(in);
        if (m.record().tick % duel::ticks_per_second == 0)
            sums ^= m.checksum();
        next += 1.0 / duel::ticks_per_second;
        const double wait = next - seconds_now();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    std::printf("alone ticks=%" PRIu64 " sums=%016" PRIx64 "\n", m.record().tick, sums);
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: duel_headless_watcher HOST:PORT SECONDS | --alone SECONDS\n", stderr);
        return 2;
    }
    if (std::string_view(argv[1]) == "--alone")
        return run_alone(std::atof(argv[2]));
    const double seconds = std::atof(argv[2]);
    if (!init_sockets())
        return 1;
    NetClientConfig c{};
    if (resolve_address(argv[1], &c.ip, &c.port) != NET_OK)
        return 1;
    c.timeout_seconds = 5;
    NetNode* node = nullptr;
    if (net_client_create(&c, &node) != NET_OK)
        return 1;
    duel::watched_match watched;
    const double begin = seconds_now();
    bool gone = false;
    static NetEvent e;
    while (!gone && seconds_now() - begin < seconds) {
        net_update(node, current_jiffy());
        while (net_next_event(node, &e)) {
            if (e.type == NET_EVENT_CONNECTED) {
                const uint8_t hello[2] = {duel::message_hello, duel::role_watcher};
                net_send(node, 0, NET_RELIABLE, hello, sizeof hello);
            } else if (e.type == NET_EVENT_MESSAGE && e.channel == NET_RELIABLE) {
                watched.receive({e.data, e.len});
            } else if (e.type == NET_EVENT_DISCONNECTED) {
                gone = true;
            }
        }
        watched.run(seconds_now(), 0.008);
        net_flush(node, current_jiffy());
        net_wait(node, watched.behind() > 36 ? 0 : 1000 / duel::ticks_per_second);
    }
    NetStats s{};
    net_get_stats(node, &s);
    std::printf("watcher ticks=%" PRIu64 " compared=%" PRIu64 " out_of_sync_at=%" PRIu64 " bytes_received=%" PRIu64
                "\n",
                watched.started() ? watched.state().record().tick : 0, watched.compared(), watched.out_of_sync_at(),
                s.bytes_received);
    net_destroy(node);
    shutdown_sockets();
    return watched.out_of_sync_at() == 0 ? 0 : 1;
}
