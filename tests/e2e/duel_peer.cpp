// A peer of snake_duel written against the session API and the duel's
// wire, honest or hostile:
//
//   duel_peer HOST:PORT MODE SECONDS
//
//   honest   plays the match as snake_duel would (its pointer still)
//   buttons  as honest, with every button bit set on every input
//   badsum   as honest, with every checksum it sends wrong
//   slow     sends 60 messages a second, but its inputs advance one tick
//            every 4.9 s
//   flood    greets as a watcher and, once the match begins, sends 240
//            messages a second
//   stall    greets as a watcher and, once the match begins, stops reading
//            (so it acknowledges nothing more) while its keep-alives go
//            on, as a program that stopped taking the stream would
//
// It prints "peer connected", "peer playing" (a watcher: "peer watching",
// and "peer stalling" when it stops reading) and "peer disconnected
// reason=N after S s" as they happen, and leaves with a goodbye after
// SECONDS; status 0, or 1 when it could not connect at all.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "link.h"
#include "net_session.h"
#include "watch.h"
#include "udp.h"

namespace {
double seconds_now() { return static_cast<double>(current_jiffy()) / static_cast<double>(jiffies_per_second()); }
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: duel_peer HOST:PORT honest|buttons|badsum|slow|flood|stall SECONDS\n", stderr);
        return 2;
    }
    const std::string mode = argv[2];
    const double seconds = std::atof(argv[3]);
    const bool watcher = mode == "flood" || mode == "stall";
    if (!init_sockets())
        return 1;
    NetClientConfig c{};
    if (resolve_address(argv[1], &c.ip, &c.port) != NET_OK)
        return 1;
    c.timeout_seconds = 5;
    NetNode* node = nullptr;
    if (net_client_create(&c, &node) != NET_OK)
        return 1;
    const double begin = seconds_now();
    std::unique_ptr<duel::match_link> link;
    double match_at = 0;
    double last_send = 0;
    bool connected = false;
    bool gone = false;
    bool watching = false;
    static NetEvent e;
    while (!gone && seconds_now() - begin < seconds) {
        if (watching && mode == "stall") {
            // Nothing read, so nothing acknowledged; net_wait would read.
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            net_flush(node, current_jiffy());
            continue;
        }
        net_wait(node, 2);
        const double now = seconds_now();
        net_update(node, current_jiffy());
        while (net_next_event(node, &e)) {
            if (e.type == NET_EVENT_CONNECTED) {
                connected = true;
                const uint8_t hello[2] = {duel::message_hello, watcher ? duel::role_watcher : duel::role_player};
                net_send(node, 0, NET_RELIABLE, hello, sizeof hello);
                std::printf("peer connected\n");
            } else if (e.type == NET_EVENT_MESSAGE && watcher) {
                if (!watching && e.channel == NET_RELIABLE && e.len > 0 && e.data[0] == duel::message_watch_match) {
                    watching = true;
                    match_at = now;
                    std::printf(mode == "stall" ? "peer watching\npeer stalling\n" : "peer watching\n");
                }
            } else if (e.type == NET_EVENT_MESSAGE && e.channel == NET_RELIABLE && !link) {
                duel::start_message start;
                if (duel::decode_start({e.data, e.len}, start)) {
                    link = std::make_unique<duel::match_link>(start, start.place, now);
                    match_at = now;
                    std::printf("peer playing\n");
                }
            } else if (e.type == NET_EVENT_MESSAGE && link) {
                link->receive({e.data, e.len}, now);
            } else if (e.type == NET_EVENT_DISCONNECTED) {
                std::printf("peer disconnected reason=%d after %.2f s\n", static_cast<int>(e.reason),
                            match_at > 0 ? now - match_at : now - begin);
                gone = true;
            }
            std::fflush(stdout);
        }
        if (watching && mode == "flood" && !gone && now - last_send >= 1.0 / 60) {
            last_send = now;
            const uint8_t noise[1] = {0xee};
            for (int k = 0; k < 4; ++k)
                net_send(node, 0, NET_UNRELIABLE, noise, sizeof noise);
            net_flush(node, current_jiffy());
        } else if (link && !gone && now - last_send >= 1.0 / 60) {
            last_send = now;
            uint8_t msg[duel::max_message];
            duel::inputs_message m;
            if (mode == "slow") {
                const uint32_t known = static_cast<uint32_t>((now - match_at) / 4.9) + 1;
                m.now = known;
                m.blocks = 1;
                m.block[0].player = 1;
                m.block[0].first = 0;
                m.block[0].count = known;
                for (uint32_t i = 0; i < known; ++i)
                    m.block[0].inputs[i] = duel::neutral_input(1);
            } else {
                link->run(now, duel::neutral_input(1));
                duel::match_link::confirmed_tick t;
                while (link->next_confirmed(t)) {
                }
                if (!duel::decode_inputs({msg, link->outgoing(msg, now)}, m))
                    return 3;
                for (uint32_t b = 0; b < m.blocks && mode == "buttons"; ++b)
                    for (uint32_t i = 0; i < m.block[b].count; ++i)
                        m.block[b].inputs[i].buttons = 0xff;
                if (mode == "badsum")
                    m.sum ^= 1;
            }
            net_send(node, 0, NET_UNRELIABLE, msg, duel::encode_inputs(msg, m));
            net_flush(node, current_jiffy());
        } else if (!link) {
            net_flush(node, current_jiffy());
        }
    }
    net_destroy(node);
    shutdown_sockets();
    return connected ? 0 : 1;
}
