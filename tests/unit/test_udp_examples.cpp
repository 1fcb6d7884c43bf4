// The echo example pair, run as real processes on the loopback interface:
// one server with two clients at once, a client without a server, and a
// client kept served while the server is flooded with hostile traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "udp.h"

namespace {

#if !defined(_WIN32)

std::string read_all(FILE* f)
{
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) {
        out += buf;
    }
    return out;
}

uint16_t free_port()
{
    const int h = open_udp(0);
    const uint16_t port = net::local_port(h);
    close_udp(h);
    return port;
}

TEST(UdpExamples, ServerEchoesTwoClientsAndEveryPacketIsAcknowledged)
{
    const std::string port = std::to_string(free_port());
    FILE* server = popen((std::string(UDP_ECHO_SERVER) + " " + port + " 2").c_str(), "r");
    ASSERT_NE(server, nullptr);
    // Clients start only once the server's socket is bound.
    std::string server_out;
    char line[256];
    while (server_out.find("listening on port") == std::string::npos &&
           std::fgets(line, sizeof line, server)) {
        server_out += line;
    }
    ASSERT_NE(server_out.find("listening on port " + port), std::string::npos) << server_out;

    const std::string client_cmd = std::string(UDP_ECHO_CLIENT) + " " + port + " 40 100";
    FILE* a = popen(client_cmd.c_str(), "r");
    FILE* b = popen(client_cmd.c_str(), "r");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (FILE* client : {a, b}) {
        const std::string out = read_all(client);
        EXPECT_EQ(pclose(client), 0) << out;
        EXPECT_NE(out.find("opened udp\n"), std::string::npos) << out;
        EXPECT_NE(out.find("sent 40 packets, 40 acknowledged, 40 echoed\n"), std::string::npos) << out;
        const size_t at = out.find("smoothed rtt ");
        ASSERT_NE(at, std::string::npos) << out;
        const double ms = std::atof(out.c_str() + at + 13);
        EXPECT_GT(ms, 0.0) << out;
        EXPECT_LT(ms, 500.0) << out;
    }

    server_out += read_all(server);
    EXPECT_EQ(pclose(server), 0) << server_out;
    EXPECT_NE(server_out.find("echoed 80 packets to 2 clients\n"), std::string::npos) << server_out;
}

TEST(UdpExamples, ClientGivesUpOnASilentServer)
{
    // Nobody listens on this port, so nothing is ever acknowledged.
    const std::string port = std::to_string(free_port());
    FILE* client = popen((std::string(UDP_ECHO_CLIENT) + " " + port + " 3 10").c_str(), "r");
    ASSERT_NE(client, nullptr);
    const std::string out = read_all(client);
    EXPECT_NE(pclose(client), 0) << out;
    EXPECT_NE(out.find("sent 3 packets, 0 acknowledged, 0 echoed\n"), std::string::npos) << out;
}

// --- Floods ----------------------------------------------------------------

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

enum class Flood { hostile_mix, empty_datagrams };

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

    void send_one()
    {
        int from = fixed_[rng_() % 4];
        if (kind_ == Flood::empty_datagrams) {
            send_from(from, "", 0);
            return;
        }
        static unsigned char bytes[3000];
        PacketHeader h{};
        h.protocol = PROTOCOL;
        h.sequence = static_cast<uint16_t>(rng_());
        h.ack = static_cast<uint16_t>(rng_());
        h.ack_history = static_cast<uint32_t>(rng_());
        for (size_t i = 0; i < 64; ++i) {
            bytes[i] = static_cast<unsigned char>(rng_());
        }
        switch (rng_() % 9) {
        case 0:  // random bytes
            send_from(from, bytes, 1 + rng_() % 64);
            break;
        case 1:  // a cut header
            std::memcpy(bytes, &h, sizeof h);
            send_from(from, bytes, 1 + rng_() % (sizeof h - 1));
            break;
        case 2:  // wild sequence and acknowledgement numbers, some payload
            std::memcpy(bytes, &h, sizeof h);
            send_from(from, bytes, sizeof h + rng_() % 40);
            break;
        case 3:  // a foreign protocol number
            h.protocol = PROTOCOL ^ static_cast<uint32_t>(1 + rng_() % 0xFFFF);
            std::memcpy(bytes, &h, sizeof h);
            send_from(from, bytes, sizeof h + rng_() % 40);
            break;
        case 4:  // larger than any packet, behind a valid header
            std::memcpy(bytes, &h, sizeof h);
            send_from(from, bytes, sizeof(RawPacket) + 1 + rng_() % (sizeof bytes - sizeof(RawPacket) - 1));
            break;
        case 5:
            send_from(from, "", 0);
            break;
        default: {  // a connection request from a port never seen before
            h.sequence = 0;
            h.ack = 0xFFFF;
            h.ack_history = 0xFFFFFFFFu;
            const int fresh = socket(AF_INET, SOCK_DGRAM, 0);
            send_from(fresh, &h, sizeof h);
            close(fresh);
            break;
        }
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
    sockaddr_in to_{};
    int fixed_[4] = {-1, -1, -1, -1};
    std::mt19937 rng_{12345};
    std::atomic<bool> stop_{false};
    long sent_ = 0;
    long skipped_ = 0;
    std::thread thread_;
};

TEST(UdpExamples, ServerKeepsARealClientServedThroughFloods)
{
    // The client sends 240 packets at 60 a second while 5,000 datagrams a
    // second hit the server. It must get at least 90% of its echoes back,
    // and the server's memory must stay flat: the client table is bounded.
    // The memory bound is half of what one table entry per fresh port
    // would take here (thousands of entries, about 2 MB).
    struct Case {
        const char* what;
        Flood kind;
    };
    const Case cases[] = {
        {"hostile mix", Flood::hostile_mix},
        {"empty datagrams", Flood::empty_datagrams},
    };
    constexpr int kCount = 240;
    constexpr int kRate = 5000;
    constexpr int kMaxClients = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = free_port();
        Child server({UDP_ECHO_SERVER, std::to_string(port), "2", std::to_string(kMaxClients)},
                     "udp_echo_server");
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(server.wait_for_output("listening on port", std::chrono::seconds(10)))
            << server.output();

        Child client({UDP_ECHO_CLIENT, std::to_string(port), std::to_string(kCount), "60"},
                     "udp_echo_client");
        ASSERT_TRUE(client.started());
        ASSERT_TRUE(server.wait_for_output("connected", std::chrono::seconds(10))) << server.output();
        const long rss_before = server.resident_kb();

        Flooder flood(port, c.kind, kRate);
        const auto flood_start = Clock::now();
        const int client_status = client.wait(std::chrono::seconds(60));
        const long rss_after = server.resident_kb();
        const long flooded = flood.stop();
        const double seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();

        const int server_status = server.wait(std::chrono::seconds(60));
        const std::string client_out = client.output();
        const std::string server_out = server.output();
        EXPECT_EQ(client_status, 0) << client_out;
        EXPECT_EQ(server_status, 0) << server_out;

        int sent = 0, acknowledged = 0, echoed = 0;
        const size_t at = client_out.find("sent ");
        ASSERT_NE(at, std::string::npos) << client_out;
        ASSERT_EQ(std::sscanf(client_out.c_str() + at, "sent %d packets, %d acknowledged, %d echoed",
                              &sent, &acknowledged, &echoed),
                  3)
            << client_out;
        EXPECT_EQ(sent, kCount);
        EXPECT_GE(echoed * 10, kCount * 9) << client_out;
        EXPECT_GE(acknowledged * 10, kCount * 9) << client_out;

        // The flood must have been one: at least half its rate throughout.
        EXPECT_GE(static_cast<double>(flooded), 0.5 * kRate * seconds) << flooded << " in " << seconds << " s";

        ASSERT_GT(rss_before, 0);
        ASSERT_GT(rss_after, 0);
        EXPECT_LT(rss_after - rss_before, 1024) << rss_before << " kB before, " << rss_after << " kB after";

        int most = 0, limit = 0, refused = 0;
        const size_t summary = server_out.find("at most ");
        ASSERT_NE(summary, std::string::npos) << server_out;
        ASSERT_EQ(std::sscanf(server_out.c_str() + summary, "at most %d of %d clients at once, %d newcomers refused",
                              &most, &limit, &refused),
                  3);
        EXPECT_LE(most, kMaxClients);
        if (c.kind == Flood::hostile_mix) {
            // The table filled up, and newcomers were turned away.
            EXPECT_EQ(most, kMaxClients);
            EXPECT_GT(refused, 0);
        }
        std::printf("%s: %d of %d echoed, %ld datagrams in %.1f s, server %ld -> %ld kB, %d refused\n",
                    c.what, echoed, kCount, flooded, seconds, rss_before, rss_after, refused);
    }
}

#endif

}  // namespace
