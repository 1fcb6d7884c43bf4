// The session layer against strangers and misbehaving peers, as real
// processes on loopback addresses: the example echo server with 8 places,
// honest echo clients, and tests/e2e/net_stranger as the attacker. In each
// case a new honest client connects within a second and gets at least
// 90 % of its echoes. Seconds of load each: label "flood", run alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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

// Runs each scenario as a set of child processes and judges it from what they print. A child's
// standard output goes to a temporary file that the parent reads again and again, first to wait
// for a line such as the server's listening message, later to take the honest client's figures.
// The server starts first, and whether client or stranger comes next is part of what each case
// tests. Destructors kill and reap the children, so an assertion that leaves a test early leaves
// no process behind. On Windows none of this is compiled.
extern char** environ;
#endif

#include "udp.h"
#include "udp_test_util.h"

namespace {

#if !defined(_WIN32)

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A child process whose standard output goes to a file.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& name)
    {
        path_ = ::testing::TempDir() + name + "_XXXXXX";
        // mkstemp replaces the X's in path_ in place and creates the file, so parallel runs do not
        // collide; the child opens it again by its path.
        const int fd = mkstemp(path_.data());
        if (fd >= 0) close(fd);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, path_.c_str(), O_WRONLY | O_TRUNC, 0);
        // posix_spawn does not search PATH, so the first argument has to be a path to the program.
        // After a failed start pid_ is -1, which kill_now() takes as nothing to kill.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        kill_now();
        std::remove(path_.c_str());
    }
    void kill_now()
    {
        // The test for a positive pid matters: kill() with -1 would signal every process this user
        // may signal. Clearing pid_ afterwards makes a second call, such as the destructor's, do
        // nothing.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string output() const
    {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Searches the whole output so far, so text printed before the call counts too. It does not
    // notice a child that has ended: if the text is missing, the full limit passes before it
    // returns false.
    bool wait_for(const std::string& text, Clock::duration limit) const
    {
        const auto deadline = Clock::now() + limit;
        while (output().find(text) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }
    // Polls without blocking so that the limit can be enforced. A child that exits gives its exit
    // code; one ended by a signal, or killed here for overrunning the limit, gives -1.
    int wait(Clock::duration limit)
    {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill_now();
                return -1;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        // The child has been reaped and its pid may go to another process, so the destructor must
        // not signal it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    std::string path_;
};

std::unique_ptr<Child> server(uint16_t port, int places, int idle_seconds = 3)
{
    auto s = std::make_unique<Child>(
        std::vector<std::string>{UDP_ECHO_SERVER, std::to_string(port), std::to_string(idle_seconds),
                                 std::to_string(places)},
        "echo_server");
    // Returning after the server listens keeps its start-up out of the clients' connect times.
    // This is EXPECT because ASSERT needs a function that returns void.
    EXPECT_TRUE(s->wait_for("listening on port", seconds(10))) << s->output();
    return s;
}

std::unique_ptr<Child> client(uint16_t port, int count)
{
    return std::make_unique<Child>(
        std::vector<std::string>{UDP_ECHO_CLIENT, std::to_string(port), std::to_string(count), "60"},
        "echo_client");
}

std::unique_ptr<Child> stranger(uint16_t port, const std::string& mode, int rate, double seconds_,
                                const std::string& from)
{
    return std::make_unique<Child>(std::vector<std::string>{NET_STRANGER,
                                                            "127.0.0.1:" + std::to_string(port), mode,
                                                            std::to_string(rate),
                                                            std::to_string(seconds_), "--from", from},
                                   "stranger");
}

// The honest client's figures: time to connect, messages sent and echoed,
// and whether its session ended early.
struct Honest {
    // Stays -1 when no connected line is found, which expect_served() then rejects.
    double connect_ms = -1;
    int sent = 0, echoed = 0;
    bool session_lost = false;
};

Honest read_client(const std::string& out)
{
    Honest h;
    const size_t con = out.find("connected in ");
    // 13 is the length of "connected in ", so the parse starts at the number.
    if (con != std::string::npos) h.connect_ms = std::atof(out.c_str() + con + 13);
    const size_t at = out.find("sent ");
    if (at != std::string::npos) std::sscanf(out.c_str() + at, "sent %d messages, %d echoed", &h.sent, &h.echoed);
    // A "server " line before the summary means the session ended early. With no "sent " line at
    // all, at is npos and any "server " counts as before it.
    h.session_lost = out.find("server ") != std::string::npos && out.find("server ") < at;
    return h;
}

void expect_served(const Honest& h, int count, const std::string& out)
{
    EXPECT_GE(h.connect_ms, 0) << out;
    EXPECT_LT(h.connect_ms, 1000) << out;
    EXPECT_EQ(h.sent, count) << out;
    // Nine tenths in whole numbers: of 120 messages 108 echoes pass (1080 >= 1080) and 107 fail.
    EXPECT_GE(h.echoed * 10, count * 9) << out;
    EXPECT_FALSE(h.session_lost) << out;
}

// As many addresses as the first test's server has places, no two of them sharing their first two
// bytes.
const std::string kEight = "127.1.0.1,127.2.0.1,127.3.0.1,127.4.0.1,127.5.0.1,127.6.0.1,127.7.0.1,127.8.0.1";

TEST(NetStrangers, ANewcomerGetsInWhileStrangersCompleteHandshakesAndReplay)
{
    struct Case {
        const char* what;
        const char* mode;
        int rate;
        std::string from;
    };
    const Case cases[] = {
        {"300 handshakes a second from one address", "handshakes", 300, "127.0.0.2"},
        {"1,000 handshakes a second from one address", "handshakes", 1000, "127.0.0.2"},
        {"300 handshakes a second from 8 addresses", "handshakes", 300, kEight},
        {"1,000 handshakes a second from 8 addresses", "handshakes", 1000, kEight},
        {"1,000 copies a second of one answer", "answers", 1000, "127.0.0.2"},
        {"greetings as fast as they go", "greetings", 0, kEight},
    };
    constexpr int kCount = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = free_port();
        auto host = server(port, 8);
        // The load lasts 5 seconds and the client starts 1.5 seconds in, so it has to connect
        // while the strangers are still active.
        auto attack = stranger(port, c.mode, c.rate, 5, c.from);
        std::this_thread::sleep_for(milliseconds(1500));  // the strangers take what they can
        auto honest = client(port, kCount);
        EXPECT_EQ(honest->wait(seconds(30)), 0);
        const std::string out = honest->output();
        expect_served(read_client(out), kCount, out);
        attack->wait(seconds(30));
        std::printf("%s: %s; stranger: %s", c.what, out.substr(0, out.find('\n')).c_str(),
                    attack->output().c_str());
    }
}

TEST(NetStrangers, AKeyedFloodLeavesAnotherClientItsShare)
{
    struct Case {
        const char* mode;
        int rate;
    };
    const Case cases[] = {{"zeros", 2000}, {"large", 2000}, {"empty", 20000}};
    constexpr int kCount = 240;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const uint16_t port = free_port();
        auto host = server(port, 8);
        auto honest = client(port, kCount);
        // Unlike in the newcomer test, the session is established before the flood starts, so this
        // measures the service of an existing client.
        ASSERT_TRUE(honest->wait_for("connected in", seconds(5))) << honest->output();
        auto attack = stranger(port, c.mode, c.rate, 4, "127.0.0.2");
        EXPECT_EQ(honest->wait(seconds(30)), 0);
        const std::string out = honest->output();
        expect_served(read_client(out), kCount, out);
        attack->wait(seconds(30));
        std::printf("%s flood: %s", c.mode, attack->output().c_str());
    }
}

TEST(NetStrangers, ARestartedClientGetsItsPlaceBackButAStrangerGetsNone)
{
    // Two places, both taken by live clients. One is killed (it says
    // nothing) and starts again from a new port: it plays again within a
    // second. A stranger then tries the same on the two live players and
    // gets nothing.
    const uint16_t port = free_port();
    auto host = server(port, 2);
    auto other = client(port, 900);
    auto player = client(port, 900);
    ASSERT_TRUE(other->wait_for("connected in", seconds(5)));
    ASSERT_TRUE(player->wait_for("connected in", seconds(5)));
    std::this_thread::sleep_for(milliseconds(1000));
    // SIGKILL gives the client no chance to say goodbye, so both places still count as taken when
    // the next client asks.
    player->kill_now();
    auto again = client(port, 300);
    ASSERT_TRUE(again->wait_for("connected in", seconds(5))) << again->output() << host->output();
    auto attack = stranger(port, "handshakes", 100, 2, "127.0.0.2");
    EXPECT_EQ(attack->wait(seconds(30)), 0);
    EXPECT_NE(attack->output().find("completed 0 "), std::string::npos) << attack->output();
    EXPECT_EQ(again->wait(seconds(30)), 0);
    const std::string out = again->output();
    expect_served(read_client(out), 300, out);
    other->kill_now();
    const std::string log = host->output();
    size_t replaced = 0;
    // Counts the takeovers in the server's log. Exactly one is right, the restarted client's; a
    // second would mean that someone else lost a place.
    for (size_t at = log.find("replaced"); at != std::string::npos; at = log.find("replaced", at + 1)) {
        replaced++;
    }
    EXPECT_EQ(replaced, 1u) << log;
    std::printf("restart: %s", out.substr(0, out.find('\n') + 1).c_str());
}

TEST(NetStrangers, ARestartedServerIsNoticedByItsResetThroughADelayingRelay)
{
    // The client talks to the server through a relay that delays each way
    // by half the round trip. The server is killed and started again on its
    // port: the client hears the new one's reset, not its time-out.
    for (const double rtt_ms : {200.0, 1200.0, 3000.0}) {
        SCOPED_TRACE(rtt_ms);
        const uint16_t port = free_port(), relay_port = free_port();
        auto host = server(port, 8, 20);
        // The relay gets half the round trip for each direction, for example 600 ms of 1200.
        Child relay({"/usr/bin/python3", std::string(SNAKE_SOURCE_DIR) + "/tests/e2e/lib/delay_relay.py",
                     std::to_string(relay_port), std::to_string(port), std::to_string(rtt_ms / 2), "0",
                     "40", "5"},
                    "delay_relay");
        std::this_thread::sleep_for(milliseconds(300));
        Child player({UDP_ECHO_CLIENT, "--timeout", "10", std::to_string(relay_port), "100000", "60"},
                     "echo_client");
        ASSERT_TRUE(player.wait_for("connected in", seconds(20))) << player.output();
        std::this_thread::sleep_for(milliseconds(1000));
        host->kill_now();
        // Taken before the new server starts, so the measured time includes its start-up. For a
        // 200 ms round trip the limit is 1200 ms.
        const auto restarted = Clock::now();
        auto again = server(port, 8, 20);
        // The required text names the restart, so a client that gave up by its own 10 second
        // time-out does not pass, although 12 seconds are allowed.
        ASSERT_TRUE(player.wait_for("server ended the session: host restarted", seconds(12)))
            << player.output();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - restarted).count();
        EXPECT_LT(ms, rtt_ms + 1000);
        std::printf("round trip %.0f ms: reset noticed %.0f ms after the restart\n", rtt_ms, ms);
    }
}

#endif

}  // namespace
