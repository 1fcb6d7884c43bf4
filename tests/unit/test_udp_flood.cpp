// The example echo server (on the session layer) under floods of hostile
// traffic, as real processes on the loopback interface: a client that
// connected before the flood keeps at least 90 % of its echoes, a newcomer
// during a greeting flood gets in within a second of its first greeting,
// and the server's memory stays flat. Seconds at full load each, so these
// run under a label of their own ("flood"), one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include "net_platform.h"
#include "net_session.h"
#include "net_session_core.h"
#include "udp.h"
#include "udp_test_util.h"

namespace {

#if !defined(_WIN32)

using Clock = std::chrono::steady_clock;

// A child process whose standard output goes to a file.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& name)
    {
        out_path_ = ::testing::TempDir() + name + "_XXXXXX";
        const int fd = mkstemp(out_path_.data());
        if (fd >= 0) {
            close(fd);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(out_path_.c_str());
    }

    bool started() const { return pid_ > 0; }

    std::string output() const
    {
        std::ifstream f(out_path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Waits until the output holds `text`, for at most `limit`.
    bool wait_for_output(const std::string& text, std::chrono::seconds limit) const
    {
        const auto deadline = Clock::now() + limit;
        while (output().find(text) == std::string::npos) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Resident memory in kB, from /proc; -1 when it cannot be read.
    long resident_kb() const
    {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::atol(line.c_str() + 6);
            }
        }
        return -1;
    }

    // The exit status; -1 when the process had to be killed after `limit`
    // or did not exit normally.
    int wait(std::chrono::seconds limit)
    {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    std::string out_path_;
};

enum class Flood { hostile_mix, empty_datagrams, greetings, junk_from_few };

// A real greeting of the session layer, as a client sends it: the flood
// replays it from other addresses.
std::vector<unsigned char> captured_greeting()
{
    NetClientConfig cc{};
    cc.ip = pack_ip(std::array<uint8_t, 4>{127, 0, 0, 1}.data());
    cc.port = 9;
    NetNode* n = nullptr;
    net_core_client_create(&cc, 1, &n);
    net_update(n, current_jiffy());
    std::vector<NetCoreDatagram> out;
    net_core_take_sent(n, &out);
    net_destroy(n);
    return out.empty() ? std::vector<unsigned char>() : out[0].bytes;
}

// Sends `rate` datagrams a second to the server from its own thread until
// stopped. After a stall it does not catch up with a burst: the rate is a
// ceiling, and the count sent says what was delivered.
class Flooder {
public:
    Flooder(uint16_t server_port, Flood kind, int rate) : kind_(kind), rate_(rate)
    {
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = pack_ip(kLoopbackIp);
        to_.sin_port = htons(server_port);
        for (int& s : fixed_) {
            s = socket(AF_INET, SOCK_DGRAM, 0);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Flooder() { stop(); }

    long stop()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            for (int s : fixed_) {
                close(s);
            }
        }
        return sent_;
    }

private:
    static constexpr uint8_t kLoopbackIp[4] = {127, 0, 0, 1};

    void send_from(int socket, const void* bytes, size_t len)
    {
        sendto(socket, bytes, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

    void send_fresh(const void* bytes, size_t len)
    {
        const int fresh = socket(AF_INET, SOCK_DGRAM, 0);
        send_from(fresh, bytes, len);
        close(fresh);
    }

    void send_one()
    {
        int from = fixed_[rng_() % 4];
        if (kind_ == Flood::empty_datagrams) {
            send_from(from, "", 0);
            return;
        }
        if (kind_ == Flood::greetings) {
            // Replays of a captured greeting, from ports never seen before
            // and from a few that repeat.
            if (rng_() % 2) {
                send_fresh(greeting_.data(), greeting_.size());
            } else {
                send_from(from, greeting_.data(), greeting_.size());
            }
            return;
        }
        static unsigned char bytes[3000];
        PacketHeader h{};
        h.protocol = rng_() % 2 ? PROTOCOL : NET_CORE_PROTOCOL;
        h.sequence = static_cast<uint16_t>(rng_());
        h.ack = static_cast<uint16_t>(rng_());
        h.ack_history = static_cast<uint32_t>(rng_());
        for (size_t i = 0; i < 128; ++i) {
            bytes[i] = static_cast<unsigned char>(rng_());
        }
        const unsigned pick = rng_() % 10;
        switch (pick) {
        case 0:  // random bytes
            send_from(from, bytes, 1 + rng_() % 64);
            break;
        case 1:  // a cut header
            std::memcpy(bytes, &h, sizeof h);
            send_from(from, bytes, 1 + rng_() % (sizeof h - 1));
            break;
        case 2:  // a session header of any kind, random session id and tag
            std::memcpy(bytes, &h, sizeof h);
            bytes[NET_CORE_AT_KIND] = static_cast<unsigned char>(rng_() % 10);
            send_from(from, bytes, NET_CORE_HEADER + rng_() % 100);
            break;
        case 3:  // a foreign protocol number
            h.protocol = PROTOCOL ^ static_cast<uint32_t>(1 + rng_() % 0xFFFF);
            std::memcpy(bytes, &h, sizeof h);
            send_from(from, bytes, sizeof h + rng_() % 40);
            break;
        case 4:  // larger than any datagram, behind a valid header
            std::memcpy(bytes, &h, sizeof h);
            send_from(from, bytes, NET_MAX_DATAGRAM + 1 + rng_() % (sizeof bytes - NET_MAX_DATAGRAM - 1));
            break;
        case 5:
            send_from(from, "", 0);
            break;
        case 6: {  // a challenge answer with a made-up cookie
            std::memcpy(bytes, greeting_.data(), greeting_.size());
            bytes[NET_CORE_AT_KIND] = NET_KIND_ANSWER;
            send_from(from, bytes, greeting_.size());
            break;
        }
        default:  // a replayed greeting, from a fresh port unless few
            if (kind_ == Flood::junk_from_few) {
                send_from(from, greeting_.data(), greeting_.size());
            } else {
                send_fresh(greeting_.data(), greeting_.size());
            }
            break;
        }
    }

    void run()
    {
        const auto start = Clock::now();
        const long max_behind = rate_ / 50;
        while (!stop_) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const long due = static_cast<long>(elapsed * rate_);
            long done = sent_ + skipped_;
            if (due - done > max_behind) {
                skipped_ += due - done - max_behind;
                done = due - max_behind;
            }
            for (; done < due; ++done) {
                send_one();
                ++sent_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Flood kind_;
    long rate_;
    std::vector<unsigned char> greeting_ = captured_greeting();
    sockaddr_in to_{};
    int fixed_[4] = {-1, -1, -1, -1};
    std::mt19937 rng_{12345};
    std::atomic<bool> stop_{false};
    long sent_ = 0;
    long skipped_ = 0;
    std::thread thread_;
};

TEST(UdpFlood, ServerKeepsClientsServedThroughFloods)
{
    // A client sends 240 messages at 60 a second, unreliably (sent once),
    // while a flood hits the server. It must get at least 90 % of its
    // echoes back, whether it connected before the flood or during it, and
    // a newcomer must be connected within a second of its first greeting.
    // The server's memory must stay flat: a greeting leaves nothing behind.
    struct Case {
        const char* what;
        Flood kind;
        int rate;
        bool joins_during_flood;
    };
    const Case cases[] = {
        {"hostile mix", Flood::hostile_mix, 5000, false},
        {"empty datagrams", Flood::empty_datagrams, 5000, false},
        {"newcomer into a greeting flood", Flood::greetings, 20000, true},
        {"newcomer into a hostile mix", Flood::hostile_mix, 5000, true},
        {"50,000 junk datagrams a second", Flood::junk_from_few, 50000, false},
    };
    constexpr int kCount = 240;
    constexpr int kMaxClients = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = free_port();
        Child server({UDP_ECHO_SERVER, std::to_string(port), "2", std::to_string(kMaxClients)},
                     "udp_echo_server");
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(server.wait_for_output("listening on port", std::chrono::seconds(10)))
            << server.output();

        const std::vector<std::string> client_args = {UDP_ECHO_CLIENT, std::to_string(port),
                                                      std::to_string(kCount), "60"};
        std::unique_ptr<Child> client;
        std::unique_ptr<Flooder> flood;
        long rss_before = 0;
        if (c.joins_during_flood) {
            flood = std::make_unique<Flooder>(port, c.kind, c.rate);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            rss_before = server.resident_kb();
            client = std::make_unique<Child>(client_args, "udp_echo_client");
        } else {
            client = std::make_unique<Child>(client_args, "udp_echo_client");
            ASSERT_TRUE(server.wait_for_output("connected", std::chrono::seconds(10))) << server.output();
            rss_before = server.resident_kb();
            flood = std::make_unique<Flooder>(port, c.kind, c.rate);
        }
        ASSERT_TRUE(client->started());
        const auto flood_start = Clock::now();
        const int client_status = client->wait(std::chrono::seconds(60));
        const long rss_after = server.resident_kb();
        const long flooded = flood->stop();
        const double seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();

        const int server_status = server.wait(std::chrono::seconds(60));
        const std::string client_out = client->output();
        const std::string server_out = server.output();
        EXPECT_EQ(client_status, 0) << client_out;
        EXPECT_EQ(server_status, 0) << server_out;

        double connect_ms = -1;
        const size_t con = client_out.find("connected in ");
        ASSERT_NE(con, std::string::npos) << client_out;
        connect_ms = std::atof(client_out.c_str() + con + 13);
        EXPECT_LT(connect_ms, 1000) << client_out;

        int sent = 0, echoed = 0;
        const size_t at = client_out.find("sent ");
        ASSERT_NE(at, std::string::npos) << client_out;
        ASSERT_EQ(std::sscanf(client_out.c_str() + at, "sent %d messages, %d echoed", &sent, &echoed), 2)
            << client_out;
        EXPECT_EQ(sent, kCount);
        EXPECT_GE(echoed * 10, kCount * 9) << client_out;

        // The flood must have been one: at least half its rate throughout.
        EXPECT_GE(static_cast<double>(flooded), 0.5 * c.rate * seconds) << flooded << " in " << seconds << " s";

        ASSERT_GT(rss_before, 0);
        ASSERT_GT(rss_after, 0);
        EXPECT_LT(rss_after - rss_before, 1024) << rss_before << " kB before, " << rss_after << " kB after";

        int most = 0, limit = 0;
        unsigned long long refused = 0;
        const size_t summary = server_out.find("at most ");
        ASSERT_NE(summary, std::string::npos) << server_out;
        ASSERT_EQ(std::sscanf(server_out.c_str() + summary, "at most %d of %d clients at once, %llu refused",
                              &most, &limit, &refused),
                  3);
        // Nothing of the flood ever got a session.
        EXPECT_EQ(most, 1) << server_out;
        EXPECT_EQ(refused, 0u);
        std::printf("%s: connected in %.1f ms, %d of %d echoed, %ld datagrams in %.1f s, server %ld -> %ld kB\n",
                    c.what, connect_ms, echoed, kCount, flooded, seconds, rss_before, rss_after);
    }
}

#endif

}  // namespace
