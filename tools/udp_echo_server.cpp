// Example server for the session layer (net_session.h): accepts clients on
// one UDP port and echoes every message back to its sender, on the channel
// it came on.
//
//   udp_echo_server [--secret TEXT] [--identity FILE] <port> [idle_seconds] [max_clients]
//
// --secret: clients must hold the same join secret. --identity: the
// server's identity key file (made if missing); its fingerprint is printed
// for clients to pin.
//
// Ends after idle_seconds (default 5) without a client or a message. At
// most max_clients (default 32, at most 64) are served at once.
//
// The session layer keeps out whoever has not answered its challenge: a
// stranger's datagrams, however many, only cost their reading. Nothing is
// kept for a greeting (the answer is a stateless cookie), so a flood of
// greetings fills no table and a newcomer during any flood gets in. A
// datagram that fails a check counts for nothing: it does not keep a
// client alive nor the server awake. A place whose holder went silent goes
// to a newcomer once the holder fails to answer a probe.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net_session.h"
#include "udp.h"

namespace {

constexpr int kTickrate = 60;

void print_peer(const char* what, const NetEvent& e)
{
    char address[NET_ADDRESS_TEXT];
    net_address_text(&e.address, address);
    std::printf("client %s %s\n", address, what);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* secret = nullptr;
    const char* identity = nullptr;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--secret") == 0) {
            secret = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--identity") == 0) {
            identity = argv[++i];
        } else {
            args.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    if (argc < 2) {
        std::fprintf(stderr, "usage: udp_echo_server [--secret TEXT] [--identity FILE] <port> "
                             "[idle_seconds] [max_clients]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int max_clients = argc > 3 ? std::atoi(argv[3]) : 32;
    if (idle_seconds < 1 || max_clients < 1 || max_clients > NET_MAX_CLIENTS) {
        std::fprintf(stderr, "idle_seconds must be at least 1, max_clients 1 to %d\n",
                     NET_MAX_CLIENTS);
        return 2;
    }
    if (!init_sockets()) {
        std::fprintf(stderr, "failed to start sockets\n");
        return 1;
    }
    NetHostConfig config{};
    config.port = port;
    config.max_clients = max_clients;
    if (secret) {
        config.join_secret = reinterpret_cast<const uint8_t*>(secret);
        config.join_secret_len = std::strlen(secret);
    }
    if (identity) {
        char fingerprint[NET_FINGERPRINT_TEXT];
        if (net_identity_fingerprint(identity, fingerprint) != NET_OK) {
            const NetError e = net_identity_create(identity);
            if (e != NET_OK || net_identity_fingerprint(identity, fingerprint) != NET_OK) {
                std::fprintf(stderr, "udp_echo_server: %s: %s\n", identity, net_error_text(e));
                return 1;
            }
        }
        std::printf("fingerprint %s\n", fingerprint);
        config.identity_file = identity;
    }
    NetNode* host = nullptr;
    const NetError error = net_host_create(&config, &host);
    if (error != NET_OK) {
        std::fprintf(stderr, "udp_echo_server: port %u: %s\n", port, net_error_text(error));
        return 1;
    }
    std::printf("listening on port %u\n", net_local_port(host));

    const uint64_t second = jiffies_per_second();
    const uint64_t tick = second / kTickrate;
    const uint64_t idle = second * static_cast<uint64_t>(idle_seconds);
    int echoed = 0, accepted = 0, connected = 0, most = 0;
    uint64_t last_activity = current_jiffy();
    uint64_t next_tick = last_activity;
    for (;;) {
        uint64_t now = current_jiffy();
        net_update(host, now);
        NetEvent e;
        while (net_next_event(host, &e)) {
            last_activity = now;
            if (e.type == NET_EVENT_CONNECTED) {
                accepted++;
                connected++;
                most = std::max(most, connected);
                print_peer("connected", e);
            } else if (e.type == NET_EVENT_DISCONNECTED) {
                connected--;
                print_peer(net_reason_text(e.reason), e);
            } else if (e.type == NET_EVENT_MESSAGE) {
                if (net_send(host, e.peer, e.channel, e.data, e.len) == NET_OK) {
                    echoed++;
                }
            }
        }
        now = current_jiffy();
        if (now >= next_tick) {
            net_flush(host, now);
            next_tick += tick;
            if (next_tick < now) {
                next_tick = now + tick;  // behind: no burst of flushes
            }
        }
        if (connected == 0 && now - last_activity > idle) {
            break;
        }
        const uint64_t wait = next_tick > now ? next_tick - now : 0;
        net_wait(host, static_cast<int>(wait * 1000 / second) + 1);
    }

    NetStats s{};
    net_get_stats(host, &s);
    std::printf("echoed %d messages to %d clients\n", echoed, accepted);
    std::printf("at most %d of %d clients at once, %llu refused\n", most, max_clients,
                static_cast<unsigned long long>(s.dropped_full));
    std::printf("dropped unread: %llu malformed, %llu from strangers, %llu bad cookies, "
                "%llu stale sessions, %llu bad tags, %llu duplicates\n",
                static_cast<unsigned long long>(s.dropped_malformed),
                static_cast<unsigned long long>(s.dropped_stranger),
                static_cast<unsigned long long>(s.dropped_bad_cookie),
                static_cast<unsigned long long>(s.dropped_stale_session),
                static_cast<unsigned long long>(s.dropped_bad_tag),
                static_cast<unsigned long long>(s.dropped_duplicate));
    net_destroy(host);
    shutdown_sockets();
    return 0;
}
