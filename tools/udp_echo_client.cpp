// Example client for the session layer (net_session.h): connects to an echo
// server, sends numbered messages at a fixed tick rate, and reports how
// many came back, how long the connection took and the smoothed round trip.
//
//   udp_echo_client [--secret TEXT] [--pin FINGERPRINT] [--timeout SECONDS]
//                   <port | host:port> [count] [tickrate] [reliable]
//
// A bare port means 127.0.0.1; an IPv6 host goes in brackets ("[::1]:4000").
// Messages go unreliably (sent once, maybe lost) unless the fourth argument
// is "reliable". --secret gives the join secret, --pin the fingerprint of
// the server's identity key (as the server prints it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net_session.h"
#include "udp.h"

namespace {

constexpr char kText[] = "echo me";

// Sent and compared as raw bytes in host order: a 4-byte index and 8 bytes of text, the
// terminating zero included, so 12 in all. The index needs no byte swapping because this program
// is also the one that reads it back.
struct Payload {
    uint32_t index;
    char text[sizeof kText];
};

}  // namespace

int main(int argc, char** argv)
{
    const char* secret = nullptr;
    const char* pin = nullptr;
    double timeout = 0;
    // Collects what is not an option, argv[0] included, so the positional arguments keep their
    // usual places from 1 up wherever the options stood. An option given last, with no value after
    // it, lands here as well.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--secret") == 0) {
            secret = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--pin") == 0) {
            pin = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--timeout") == 0) {
            timeout = std::atof(argv[++i]);
        } else {
            args.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    if (argc < 2) {
        std::fprintf(stderr, "usage: udp_echo_client [--secret TEXT] [--pin FINGERPRINT] [--timeout SECONDS] "
                             "<port | host:port> [count] [tickrate] [reliable]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int count = argc > 2 ? std::atoi(argv[2]) : 100;
    const int tickrate = argc > 3 ? std::atoi(argv[3]) : 60;
    const bool reliable = argc > 4 && std::strcmp(argv[4], "reliable") == 0;
    // atoi yields 0 for text that is not a number, so this range check turns that away too. A
    // tickrate of at least 1 also keeps the division for tick valid.
    if (count < 1 || count > 1000000 || tickrate < 1 || tickrate > 1000) {
        std::fprintf(stderr, "count must be 1 to 1000000 and tickrate 1 to 1000\n");
        return 2;
    }
    if (!init_sockets()) {
        std::fprintf(stderr, "failed to start sockets\n");
        return 1;
    }
    std::string where = argv[1];
    if (where.find(':') == std::string::npos) {
        where = "127.0.0.1:" + where;
    }
    NetClientConfig config{};
    NetError error = net_resolve(where.c_str(), &config.host);
    if (error != NET_OK) {
        std::fprintf(stderr, "udp_echo_client: %s: %s\n", where.c_str(), net_error_text(error));
        return 2;
    }
    if (secret) {
        config.join_secret = reinterpret_cast<const uint8_t*>(secret);
        config.join_secret_len = std::strlen(secret);
    }
    config.host_fingerprint = pin;
    config.timeout_seconds = timeout;
    NetNode* client = nullptr;
    error = net_client_create(&config, &client);
    if (error != NET_OK) {
        std::fprintf(stderr, "udp_echo_client: %s\n", net_error_text(error));
        return 1;
    }

    const uint64_t second = jiffies_per_second();
    const uint64_t tick = second / static_cast<uint64_t>(tickrate);
    const uint64_t start = current_jiffy();
    // Indexed by message number, which starts at 1, so slot 0 stays unused. It makes a message
    // echoed twice count once.
    std::vector<bool> seen(static_cast<size_t>(count) + 1, false);
    int sent = 0, echoed = 0;
    bool connected = false, ended = false;
    NetDisconnectReason why = NET_REASON_NONE;
    NetPeerHealth health{};
    uint64_t next_send = start, next_flush = start, finish_by = 0, connected_at = 0;
    // Each pass updates the session, drains its events, sends at most one message, flushes when
    // due and then waits. Until a connection is made sent stays 0, so only a disconnect event can
    // end the loop.
    for (;;) {
        const uint64_t now = current_jiffy();
        net_update(client, now);
        NetEvent e;
        while (net_next_event(client, &e)) {
            if (e.type == NET_EVENT_CONNECTED) {
                connected = true;
                connected_at = now;
                // Restarts the send schedule. Otherwise the ticks that went by while connecting
                // would be owed, and sent in a rapid run.
                next_send = now;
                char address[NET_ADDRESS_TEXT];
                net_address_text(&e.address, address);
                std::printf("connected in %.1f ms to %s\n",
                            1000.0 * static_cast<double>(now - start) / static_cast<double>(second),
                            address);
            } else if (e.type == NET_EVENT_DISCONNECTED) {
                ended = true;
                why = e.reason;
            } else if (e.type == NET_EVENT_MESSAGE && e.len == sizeof(Payload)) {
                Payload p;
                std::memcpy(&p, e.data, sizeof p);
                // The index comes off the network, so it is checked against 1 to sent before it is
                // used on seen; sent never exceeds count, the last slot.
                if (std::memcmp(p.text, kText, sizeof kText) == 0 && p.index >= 1 &&
                    p.index <= static_cast<uint32_t>(sent) && !seen[p.index]) {
                    seen[p.index] = true;
                    echoed++;
                }
            }
        }
        if (ended) {
            break;
        }
        net_peer_health(client, 0, &health);  // kept for the end: a session that ended has none
        if (connected && sent < count && now >= next_send) {
            Payload p{};
            p.index = static_cast<uint32_t>(sent + 1);
            std::memcpy(p.text, kText, sizeof kText);
            // A refused send leaves sent alone, so the next due pass tries the same index again.
            if (net_send(client, 0, reliable ? NET_RELIABLE : NET_UNRELIABLE, &p, sizeof p) ==
                NET_OK) {
                sent++;
            }
            // Counts from the schedule and not from now, so a late pass is made up for by the
            // following ones.
            next_send += tick;
            if (sent == count) {
                finish_by = now + 2 * second;  // time for the last answers
            }
        }
        if (now >= next_flush) {
            net_flush(client, now);  // once a tick
            // Never leaves the next flush in the past: with next_flush 100, tick 10 and now 150 it
            // becomes 150, not 110, so a stall costs one prompt flush and not a series.
            next_flush = std::max(next_flush + tick, now);
        }
        if (sent == count && (echoed == count || now > finish_by)) {
            break;
        }
        const uint64_t next = std::min(next_flush, connected && sent < count ? next_send : next_flush);
        const uint64_t until = next > now ? next - now : 0;
        // Converts jiffies to milliseconds, and the added 1 makes up for the truncation so the
        // loop doesn't spin on a zero wait. At 1000000 jiffies a second, 16666 left gives 16 + 1 =
        // 17 ms.
        net_wait(client, static_cast<int>(until * 1000 / second) + 1);
    }

    if (!connected && why == NET_REASON_NO_HOST) {
        char address[NET_ADDRESS_TEXT];
        net_address_text(&config.host, address);
        std::printf("no host at %s\n", address);
    } else if (!connected && why != NET_REASON_NONE && why != NET_REASON_TIMEOUT) {
        std::printf("not connected: %s\n", net_reason_text(why));
    } else if (!connected) {
        std::printf("no server answered\n");
    } else if (ended) {
        if (why == NET_REASON_TIMEOUT) {
            std::printf("server timed out\n");
        } else {
            std::printf("server ended the session: %s\n", net_reason_text(why));
        }
    }
    (void)connected_at;
    NetStats s{};
    net_get_stats(client, &s);
    std::printf("sent %d messages, %d echoed\n", sent, echoed);
    std::printf("smoothed rtt %.3f ms\n", s.rtt_ms);
    // These figures are from the last pass that did not end the session, and loss is a fraction,
    // hence the 100.
    if (connected) {
        std::printf("peer 0: rtt %.3f ms (variation %.3f ms), loss %.1f %%, %llu resent\n",
                    health.rtt_ms, health.rtt_variation_ms, 100 * health.loss,
                    static_cast<unsigned long long>(health.reliable_resent));
    }
    // Comes before shutdown_sockets, as the goodbye still needs a working socket.
    net_destroy(client);  // a goodbye
    shutdown_sockets();
    // One echo is enough for success, since unreliable messages may be lost.
    return echoed > 0 ? 0 : 1;
}
