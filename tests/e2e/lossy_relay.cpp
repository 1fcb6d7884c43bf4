// A bad network on 127.0.0.1, for the end-to-end tests of snake_duel and
// of the session layer's example (net_pong): datagrams from players to
// LISTEN_PORT go on to the host at HOST_PORT, each player through a socket
// of its own, and the host's answers come back the same way. Each way,
// every datagram is lost with chance 10 %, delayed by 40 +- 20 ms (so later
// ones overtake earlier ones) and doubled with chance 2 % (the copy with
// its own delay). Seeded, so a run can be repeated.
//
//   lossy_relay LISTEN_PORT HOST_PORT SEED SECONDS FIGURES_FILE [OPTIONS]
//
// Options, attacks for the session layer:
//   --forge RATE           RATE forged datagrams a second each way, from
//                          the peer's own address (the host sees them come
//                          from the player's relay socket, the player from
//                          the host's): random bytes (half of them behind
//                          the session protocol's number), bit-flipped
//                          copies and replays of real datagrams
//   --greeting-flood RATE  RATE datagrams a second at the host from eight
//                          stranger addresses: replays of the first greeting
//                          a player sent
//
// Ends after SECONDS, or on SIGINT or SIGTERM, and then writes its figures:
// datagrams and bytes a second each way (as the programs sent them) with
// the largest datagram, and the forged and flood datagrams sent. (What the
// session layer's datagrams carry is sealed: the relay sees only their
// sizes and clear headers.)
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <poll.h>

#include "net_platform.h"
#include "net_session_core.h"
#include "udp.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

constexpr double drop_chance = 0.10;
constexpr double duplicate_chance = 0.02;
constexpr double delay_min_ms = 20;
constexpr double delay_max_ms = 60;
constexpr std::size_t max_players = 8;

double now_ms() { return static_cast<double>(current_jiffy()) * 1000.0 / static_cast<double>(jiffies_per_second()); }

struct player {
    uint32_t ip;
    uint16_t port;
    int upstream;  // own socket toward the host
};

struct pending {
    double due_ms;
    int socket;
    uint32_t ip;
    uint16_t port;
    int direction;  // 0: player to host, 1: host to player
    std::vector<uint8_t> bytes;
};

struct attack_options {
    double forge_rate = 0;
    double flood_rate = 0;
};

struct direction_figures {
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
    int largest = 0;
    double first_ms = -1;
    double last_ms = -1;
};

class relay {
public:
    relay(uint16_t listen_port, uint16_t host_port, uint32_t seed, attack_options attacks)
        : host_port_(host_port), rng_(seed), attacks_(attacks)
    {
        const uint8_t loopback[4] = {127, 0, 0, 1};
        host_ip_ = pack_ip(loopback);
        listen_ = open_udp(listen_port);
        if (attacks_.flood_rate > 0) {
            for (int& s : strangers_)
                s = open_udp(0);
        }
    }

    ~relay()
    {
        for (const player& p : players_)
            close_udp(p.upstream);
        for (int s : strangers_)
            if (s >= 0)
                close_udp(s);
        close_udp(listen_);
    }

    void run(double seconds)
    {
        const double start = now_ms();
        const double end = start + seconds * 1000;
        last_attack_ms_ = start;
        while (!stop_requested && now_ms() < end) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (const player& p : players_)
                fds.push_back({p.upstream, POLLIN, 0});
            double wait = attacks_.forge_rate > 0 || attacks_.flood_rate > 0 ? 1 : 100;
            for (const pending& d : queue_)
                wait = std::min(wait, d.due_ms - now_ms());
            poll(fds.data(), fds.size(), std::max(0, static_cast<int>(wait)));
            read_all();
            deliver_due();
            attack();
        }
    }

    void write_figures(std::FILE* f) const
    {
        const char* names[2] = {"join_to_host", "host_to_join"};
        for (int d = 0; d < 2; ++d) {
            const direction_figures& x = figures_[d];
            const double span_s = x.last_ms > x.first_ms ? (x.last_ms - x.first_ms) / 1000 : 1;
            std::fprintf(f, "%s datagrams=%llu datagrams_per_s=%.1f bytes_per_s=%.0f largest=%d\n", names[d],
                         static_cast<unsigned long long>(x.datagrams), x.datagrams / span_s, x.bytes / span_s,
                         x.largest);
        }
        std::fprintf(f, "attacks forged=%llu flood=%llu\n", static_cast<unsigned long long>(forged_),
                     static_cast<unsigned long long>(flooded_));
    }

private:
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

    void read_all()
    {
        uint8_t buf[2048];
        for (int i = 0; i < 4096; ++i) {
            uint32_t ip = 0;
            uint16_t port = 0;
            const int n = receive_udp(listen_, &ip, &port, buf, sizeof buf);
            if (n <= 0)
                break;
            player* p = find_player(ip, port);
            if (p)
                take(0, buf, n, p->upstream, host_ip_, host_port_);
        }
        for (const player& p : players_) {
            for (int i = 0; i < 4096; ++i) {
                uint32_t ip = 0;
                uint16_t port = 0;
                const int n = receive_udp(p.upstream, &ip, &port, buf, sizeof buf);
                if (n <= 0)
                    break;
                if (ip == host_ip_ && port == host_port_)
                    take(1, buf, n, listen_, p.ip, p.port);
            }
        }
    }

    player* find_player(uint32_t ip, uint16_t port)
    {
        for (player& p : players_)
            if (p.ip == ip && p.port == port)
                return &p;
        if (players_.size() == max_players)
            return nullptr;
        players_.push_back({ip, port, open_udp(0)});
        return &players_.back();
    }

    void take(int direction, const uint8_t* bytes, int n, int socket, uint32_t ip, uint16_t port)
    {
        direction_figures& f = figures_[direction];
        const double now = now_ms();
        ++f.datagrams;
        f.bytes += static_cast<uint64_t>(n);
        f.largest = std::max(f.largest, n);
        if (f.first_ms < 0)
            f.first_ms = now;
        f.last_ms = now;
        remember(direction, bytes, n, socket, ip, port);
        if (uniform() < drop_chance)
            return;
        const int copies = uniform() < duplicate_chance ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            const double delay = delay_min_ms + uniform() * (delay_max_ms - delay_min_ms);
            queue_.push_back({now + delay, socket, ip, port, direction, std::vector<uint8_t>(bytes, bytes + n)});
        }
    }

    void deliver_due()
    {
        const double now = now_ms();
        // Earliest first, so a datagram due earlier leaves earlier.
        std::sort(queue_.begin(), queue_.end(), [](const pending& a, const pending& b) { return a.due_ms < b.due_ms; });
        std::size_t sent = 0;
        for (; sent < queue_.size() && queue_[sent].due_ms <= now; ++sent) {
            const pending& d = queue_[sent];
            send_udp(d.socket, d.ip, d.port, d.bytes.data(), d.bytes.size());
        }
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(sent));
    }


    // A real datagram to copy from, with where it went.
    struct sample {
        int socket;
        uint32_t ip;
        uint16_t port;
        std::vector<uint8_t> bytes;
    };

    void remember(int direction, const uint8_t* bytes, int n, int socket, uint32_t ip, uint16_t port)
    {
        if (n >= static_cast<int>(NET_CORE_HEADER) && greeting_.empty() && direction == 0) {
            uint32_t protocol;
            std::memcpy(&protocol, bytes, 4);
            if (protocol == NET_CORE_PROTOCOL && bytes[NET_CORE_AT_KIND] == NET_KIND_GREETING)
                greeting_.assign(bytes, bytes + n);
        }
        if (attacks_.forge_rate <= 0)
            return;
        auto& ring = samples_[direction];
        if (ring.size() >= 64)
            ring.erase(ring.begin());
        ring.push_back({socket, ip, port, std::vector<uint8_t>(bytes, bytes + n)});
    }

    // Sends the forged and flood datagrams due by now.
    void attack()
    {
        const double now = now_ms();
        const double dt_s = std::min(0.1, (now - last_attack_ms_) / 1000);
        last_attack_ms_ = now;
        forge_credit_ += attacks_.forge_rate * dt_s;
        flood_credit_ += attacks_.flood_rate * dt_s;
        while (forge_credit_ >= 1) {
            forge_credit_ -= 1;
            forge_one();
        }
        while (flood_credit_ >= 1 && !greeting_.empty()) {
            flood_credit_ -= 1;
            const int from = strangers_[rng_() % std::size(strangers_)];
            send_udp(from, host_ip_, host_port_, greeting_.data(), greeting_.size());
            ++flooded_;
        }
        if (greeting_.empty())
            flood_credit_ = std::min(flood_credit_, 1.0);
    }

    void forge_one()
    {
        const int direction = static_cast<int>(rng_() % 2);
        const auto& ring = samples_[direction];
        if (ring.empty())
            return;
        sample s = ring[rng_() % ring.size()];
        switch (rng_() % 3) {
        case 0: {  // random bytes, half behind the session protocol number
            s.bytes.resize(1 + rng_() % 200);
            for (uint8_t& b : s.bytes)
                b = static_cast<uint8_t>(rng_());
            if (s.bytes.size() >= NET_CORE_HEADER && rng_() % 2) {
                const uint32_t protocol = NET_CORE_PROTOCOL;
                std::memcpy(s.bytes.data(), &protocol, 4);
                s.bytes[NET_CORE_AT_KIND] = static_cast<uint8_t>(1 + rng_() % 9);
            }
            break;
        }
        case 1: {  // a real datagram with one to three bits flipped
            const int flips = 1 + static_cast<int>(rng_() % 3);
            for (int i = 0; i < flips && !s.bytes.empty(); ++i) {
                const std::size_t bit = rng_() % (s.bytes.size() * 8);
                s.bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            }
            break;
        }
        default:  // a real datagram again, later
            break;
        }
        send_udp(s.socket, s.ip, s.port, s.bytes.data(), s.bytes.size());
        ++forged_;
    }

    uint16_t host_port_;
    uint32_t host_ip_ = 0;
    int listen_ = -1;
    std::mt19937 rng_;
    std::vector<player> players_;
    std::vector<pending> queue_;
    direction_figures figures_[2];
    attack_options attacks_;
    int strangers_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::vector<sample> samples_[2];
    std::vector<uint8_t> greeting_;
    double last_attack_ms_ = 0, forge_credit_ = 0, flood_credit_ = 0;
    uint64_t forged_ = 0, flooded_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: lossy_relay LISTEN_PORT HOST_PORT SEED SECONDS FIGURES_FILE "
                        "[--forge RATE] [--greeting-flood RATE]\n";
    if (argc < 6) {
        std::fputs(usage, stderr);
        return 2;
    }
    attack_options attacks;
    for (int i = 6; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--forge" && i + 1 < argc) {
            attacks.forge_rate = std::atof(argv[++i]);
        } else if (a == "--greeting-flood" && i + 1 < argc) {
            attacks.flood_rate = std::atof(argv[++i]);
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    init_sockets();
    {
        relay r(static_cast<uint16_t>(std::atoi(argv[1])), static_cast<uint16_t>(std::atoi(argv[2])),
                static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), attacks);
        r.run(std::atof(argv[4]));
        std::FILE* f = std::fopen(argv[5], "w");
        if (!f) {
            std::fprintf(stderr, "lossy_relay: cannot write %s\n", argv[5]);
            return 1;
        }
        r.write_figures(f);
        std::fclose(f);
    }
    shutdown_sockets();
    return 0;
}
