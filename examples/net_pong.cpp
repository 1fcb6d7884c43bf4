// Two players of pong over the session layer (net_session.h), without a
// window: each side's paddle is steered by a simple computer player, the
// host runs the ball, and what happens is printed as text.
//
//   net_pong host PORT [--seconds N] [--secret WORDS] [--simulate LOSS,LATENCY_MS,JITTER_MS]
//   net_pong join HOST:PORT [--secret WORDS] [--simulate LOSS,LATENCY_MS,JITTER_MS]
//     (HOST: a dotted quad, [IPv6] or a name)
//
// --simulate makes what this side sends go through a bad network of the
// session layer's own (net_simulate): LOSS 0..1, the delays in ms.
// Each side ends by printing its peer's health: round trip, variation,
// loss and resends.
//
// The messages, as a game would send them:
//   host -> join, unreliable, every tick: the ball, both paddles, the score
//                                         (a lost one is replaced by the next);
//   join -> host, unreliable, every tick: the joining player's paddle;
//   host -> join, reliable: each hit and each point, numbered and stamped
//                           with the host's clock, then "game over";
// The joining side checks that the reliable ones came all, once and in
// order, and (both sides run on one machine in the tests, so the clocks
// agree) prints how long they took. The host plays N seconds (default 10),
// waits until its last messages are acknowledged, and says goodbye.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <snake_platform/net_session.h>
#include <snake_platform/udp.h>

namespace {

constexpr int kTickrate = 60;
constexpr double kWidth = 80, kHeight = 24, kPaddle = 4, kPaddleSpeed = 0.6, kBallSpeed = 1.2;

enum : uint8_t { kState = 'S', kPaddleMsg = 'P', kEvent = 'E', kGameOver = 'G' };
enum : uint8_t { kHit = 1, kPoint = 2 };

#pragma pack(push, 1)
struct StateMsg {
    uint8_t type;
    float ball_x, ball_y, left, right;
    uint16_t score_left, score_right;
};
struct PaddleMsg {
    uint8_t type;
    float y;
};
struct EventMsg {
    uint8_t type;
    uint8_t what;
    uint32_t number;
    uint64_t stamp;  // current_jiffy() when sent
    uint16_t score_left, score_right;
};
#pragma pack(pop)

double seconds_between(uint64_t a, uint64_t b)
{
    return static_cast<double>(b - a) / static_cast<double>(jiffies_per_second());
}

// A computer player: follows the ball with a limited speed and an aim that
// changes every rally, so that it sometimes misses.
struct Player {
    double y = kHeight / 2;
    double aim = 0;
    void steer(double ball_y)
    {
        const double want = std::clamp(ball_y + aim, kPaddle / 2, kHeight - kPaddle / 2);
        y += std::clamp(want - y, -kPaddleSpeed, kPaddleSpeed);
    }
};

struct Ball {
    double x = kWidth / 2, y = kHeight / 2, dx = kBallSpeed, dy = 0.35;
};

// A new aim after each hit: now and then off by more than the paddle.
double new_aim() { return (std::rand() % 9 - 4) * 0.75; }

// One tick of the ball; `what` says whether a paddle hit it or a point fell.
uint8_t move_ball(Ball& b, double left, double right, uint16_t& score_left, uint16_t& score_right)
{
    b.x += b.dx;
    b.y += b.dy;
    if (b.y < 0 || b.y > kHeight) {
        b.dy = -b.dy;
        b.y = std::clamp(b.y, 0.0, kHeight);
    }
    const auto hits = [&](double paddle) { return std::fabs(b.y - paddle) <= kPaddle / 2 + 0.5; };
    if (b.x <= 1 && b.dx < 0) {
        if (hits(left)) {
            b.dx = -b.dx;
            b.dy += (b.y - left) * 0.08;
            return kHit;
        }
        score_right++;
        b = Ball{};
        return kPoint;
    }
    if (b.x >= kWidth - 1 && b.dx > 0) {
        if (hits(right)) {
            b.dx = -b.dx;
            b.dy += (b.y - right) * 0.08;
            return kHit;
        }
        score_left++;
        b = Ball{};
        b.dx = -kBallSpeed;
        return kPoint;
    }
    return 0;
}

NetSimulation simulation{};
NetPeerHealth last_health{};  // of the session, kept while it lasts

void print_stats(const char* who, const NetNode* node)
{
    std::printf("%s: peer 0: rtt %.1f ms (variation %.1f ms), loss %.1f %%, %llu resent, "
                "%.0f bytes/s out, %.0f bytes/s in\n",
                who, last_health.rtt_ms, last_health.rtt_variation_ms, 100 * last_health.loss,
                static_cast<unsigned long long>(last_health.reliable_resent),
                last_health.bytes_sent_per_second, last_health.bytes_received_per_second);
    NetStats s{};
    net_get_stats(node, &s);
    std::printf("%s: %llu datagrams sent, %llu received; dropped %llu malformed, %llu strangers, "
                "%llu bad cookies, %llu bad secrets, %llu stale, %llu bad tags, %llu duplicates; "
                "%llu reliable resent; rtt %.1f ms\n",
                who, static_cast<unsigned long long>(s.datagrams_sent),
                static_cast<unsigned long long>(s.datagrams_received),
                static_cast<unsigned long long>(s.dropped_malformed),
                static_cast<unsigned long long>(s.dropped_stranger),
                static_cast<unsigned long long>(s.dropped_bad_cookie),
                static_cast<unsigned long long>(s.dropped_bad_secret),
                static_cast<unsigned long long>(s.dropped_stale_session),
                static_cast<unsigned long long>(s.dropped_bad_tag),
                static_cast<unsigned long long>(s.dropped_duplicate),
                static_cast<unsigned long long>(s.reliable_resent), s.rtt_ms);
}

// Runs `tick` kTickrate times a second, reading the network in between.
template <typename Tick>
void run_ticks(NetNode* node, Tick tick)
{
    net_simulate(node, &simulation);
    const uint64_t period = jiffies_per_second() / kTickrate;
    uint64_t next = current_jiffy();
    for (;;) {
        const uint64_t now = current_jiffy();
        if (now >= next) {
            if (!tick(now)) {
                return;
            }
            net_peer_health(node, 0, &last_health);
            next += period;
            if (next < now) {
                next = now + period;
            }
        }
        const uint64_t wait = next > now ? next - now : 0;
        net_wait(node, static_cast<int>(wait * 1000 / jiffies_per_second()) + 1);
    }
}

int host(uint16_t port, double seconds, const std::string& secret)
{
    NetHostConfig config{};
    config.port = port;
    config.max_clients = 1;
    config.join_secret = reinterpret_cast<const uint8_t*>(secret.data());
    config.join_secret_len = secret.size();
    NetNode* node = nullptr;
    const NetError error = net_host_create(&config, &node);
    if (error != NET_OK) {
        std::fprintf(stderr, "net_pong: port %u: %s\n", port, net_error_text(error));
        return 1;
    }
    std::printf("hosting on port %u\n", net_local_port(node));
    Ball ball;
    Player left;
    double right = kHeight / 2;
    uint16_t score_left = 0, score_right = 0;
    uint32_t events = 0;
    bool playing = false, over = false, failed = false;
    uint64_t started = 0, over_at = 0;
    const uint64_t waiting_since = current_jiffy();
    run_ticks(node, [&](uint64_t now) {
        net_update(node, now);
        NetEvent e;
        while (net_next_event(node, &e)) {
            if (e.type == NET_EVENT_CONNECTED && !playing && !over) {
                playing = true;
                started = now;
                char address[NET_ADDRESS_TEXT];
                net_address_text(&e.address, address);
                std::printf("player joined\nplayer at %s\n", address);
            } else if (e.type == NET_EVENT_DISCONNECTED && !over) {
                std::printf("player %s before the end\n", net_reason_text(e.reason));
                failed = true;
            } else if (e.type == NET_EVENT_MESSAGE && e.len == sizeof(PaddleMsg) &&
                       e.data[0] == kPaddleMsg) {
                PaddleMsg m;
                std::memcpy(&m, e.data, sizeof m);
                if (std::isfinite(m.y)) {
                    right = std::clamp(static_cast<double>(m.y), 0.0, kHeight);
                }
            }
        }
        if (failed) {
            return false;
        }
        if (!playing && !over) {
            if (seconds_between(waiting_since, now) > 20) {
                std::printf("nobody joined\n");
                failed = true;
                return false;
            }
            return true;
        }
        if (playing) {
            left.steer(ball.y);
            const uint8_t what = move_ball(ball, left.y, right, score_left, score_right);
            if (what) {
                left.aim = new_aim();
                if (what == kPoint) {
                    std::printf("point: %u:%u\n", score_left, score_right);
                }
                const EventMsg m{kEvent, what, events++, current_jiffy(), score_left, score_right};
                if (net_send(node, 0, NET_RELIABLE, &m, sizeof m) != NET_OK) {
                    std::printf("send queue full\n");
                }
            }
            const StateMsg s{kState,
                             static_cast<float>(ball.x),
                             static_cast<float>(ball.y),
                             static_cast<float>(left.y),
                             static_cast<float>(right),
                             score_left,
                             score_right};
            net_send(node, 0, NET_UNRELIABLE, &s, sizeof s);
            if (seconds_between(started, now) >= seconds) {
                const EventMsg m{kGameOver, 0, events++, current_jiffy(), score_left, score_right};
                net_send(node, 0, NET_RELIABLE, &m, sizeof m);
                playing = false;
                over = true;
                over_at = now;
            }
        }
        net_flush(node, now);
        // Over: the last messages acknowledged (or 5 s), then goodbye.
        if (over && (net_unacknowledged(node, 0) == 0 || seconds_between(over_at, now) > 5)) {
            if (net_unacknowledged(node, 0) != 0) {
                std::printf("the last messages were not acknowledged\n");
                failed = true;
            }
            return false;
        }
        return true;
    });
    std::printf("final score %u:%u, %u reliable messages\n", score_left, score_right, events);
    print_stats("host", node);
    net_destroy(node);  // the goodbye, repeated
    return failed ? 1 : 0;
}

int join(const char* where, const std::string& secret)
{
    NetClientConfig config{};
    NetError error = net_resolve(where, &config.host);
    if (error != NET_OK) {
        std::fprintf(stderr, "net_pong: %s: %s\n", where, net_error_text(error));
        return 2;
    }
    config.join_secret = reinterpret_cast<const uint8_t*>(secret.data());
    config.join_secret_len = secret.size();
    NetNode* node = nullptr;
    error = net_client_create(&config, &node);
    if (error != NET_OK) {
        std::fprintf(stderr, "net_pong: %s\n", net_error_text(error));
        return 1;
    }
    Player right;
    double ball_y = kHeight / 2;
    uint32_t expected = 0, states = 0;
    std::vector<double> delays_ms;
    bool connected = false, over = false, in_order = true, ended = false;
    NetDisconnectReason why = NET_REASON_NONE;
    uint16_t score_left = 0, score_right = 0;
    const uint64_t start = current_jiffy();
    run_ticks(node, [&](uint64_t now) {
        net_update(node, now);
        NetEvent e;
        while (net_next_event(node, &e)) {
            if (e.type == NET_EVENT_CONNECTED) {
                connected = true;
                char address[NET_ADDRESS_TEXT];
                net_address_text(&e.address, address);
                std::printf("joined %s in %.1f ms\n", address, 1000 * seconds_between(start, now));
            } else if (e.type == NET_EVENT_DISCONNECTED) {
                ended = true;
                why = e.reason;
            } else if (e.type == NET_EVENT_MESSAGE && e.len == sizeof(StateMsg) &&
                       e.data[0] == kState) {
                StateMsg s;
                std::memcpy(&s, e.data, sizeof s);
                if (std::isfinite(s.ball_y)) {
                    ball_y = s.ball_y;
                }
                states++;
            } else if (e.type == NET_EVENT_MESSAGE && e.len == sizeof(EventMsg) &&
                       (e.data[0] == kEvent || e.data[0] == kGameOver)) {
                EventMsg m;
                std::memcpy(&m, e.data, sizeof m);
                if (e.channel != NET_RELIABLE || m.number != expected) {
                    in_order = false;
                }
                expected = m.number + 1;
                delays_ms.push_back(1000 * seconds_between(m.stamp, current_jiffy()));
                score_left = m.score_left;
                score_right = m.score_right;
                right.aim = new_aim();
                if (m.type == kGameOver) {
                    over = true;
                } else if (m.what == kPoint) {
                    std::printf("point: %u:%u\n", score_left, score_right);
                }
            }
        }
        if (ended) {
            return false;
        }
        if (connected) {
            right.steer(ball_y);
            const PaddleMsg p{kPaddleMsg, static_cast<float>(right.y)};
            net_send(node, 0, NET_UNRELIABLE, &p, sizeof p);
        }
        net_flush(node, now);
        return true;
    });
    std::printf("host %s\n", net_reason_text(why));
    std::printf("final score %u:%u\n", score_left, score_right);
    std::sort(delays_ms.begin(), delays_ms.end());
    if (!delays_ms.empty()) {
        std::printf("reliable messages: %zu, %s; delivery median %.1f ms, p95 %.1f ms, max %.1f ms\n",
                    delays_ms.size(), in_order ? "all once and in order" : "NOT IN ORDER",
                    delays_ms[delays_ms.size() / 2], delays_ms[delays_ms.size() * 95 / 100],
                    delays_ms.back());
    }
    std::printf("states: %u\n", states);
    print_stats("join", node);
    net_destroy(node);
    const bool ok = connected && over && in_order && why == NET_REASON_GOODBYE;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double seconds = 10;
    std::string secret;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--secret" && i + 1 < argc) {
            secret = argv[++i];
        } else if (a == "--simulate" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%lf,%lf,%lf", &simulation.loss, &simulation.latency_ms,
                            &simulation.jitter_ms) != 3) {
                seconds = 0;  // a usage error below
            }
        } else {
            args.push_back(a);
        }
    }
    const bool simulation_ok = simulation.loss >= 0 && simulation.loss <= 1 &&
                               simulation.latency_ms >= 0 && simulation.latency_ms <= 10000 &&
                               simulation.jitter_ms >= 0 && simulation.jitter_ms <= 10000;
    if (args.size() != 2 || (args[0] != "host" && args[0] != "join") || !(seconds > 0) ||
        secret.size() > NET_MAX_SECRET || !simulation_ok) {
        std::fprintf(stderr, "usage: net_pong host PORT [--seconds N] [--secret WORDS] "
                             "[--simulate LOSS,LATENCY_MS,JITTER_MS] | "
                             "net_pong join HOST:PORT [--secret WORDS] "
                             "[--simulate LOSS,LATENCY_MS,JITTER_MS]\n");
        return 2;
    }
    if (!init_sockets()) {
        std::fprintf(stderr, "net_pong: sockets do not start\n");
        return 1;
    }
    int status;
    if (args[0] == "host") {
        const long port = std::strtol(args[1].c_str(), nullptr, 10);
        if (port < 0 || port > 65535) {
            std::fprintf(stderr, "net_pong: bad port %s\n", args[1].c_str());
            return 2;
        }
        status = host(static_cast<uint16_t>(port), seconds, secret);
    } else {
        status = join(args[1].c_str(), secret);
    }
    shutdown_sockets();
    return status;
}
