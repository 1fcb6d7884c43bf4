// The echo example pair (on the session layer), run as real processes on
// the loopback interface: one server with two clients at once, a client
// without a server, a server on a port in use, and the arguments. The
// server under floods is test_udp_flood.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include "udp.h"
#include "udp_test_util.h"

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

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

TEST(UdpExamples, ServerEchoesTwoClientsEveryMessage)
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
    // One by name and port, reliably.
    const std::string named_cmd = std::string(UDP_ECHO_CLIENT) + " localhost:" + port + " 40 100 reliable";
    FILE* a = popen(client_cmd.c_str(), "r");
    FILE* b = popen(named_cmd.c_str(), "r");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (FILE* client : {a, b}) {
        const std::string out = read_all(client);
        EXPECT_EQ(pclose(client), 0) << out;
        EXPECT_NE(out.find("connected in "), std::string::npos) << out;
        EXPECT_NE(out.find("sent 40 messages, 40 echoed\n"), std::string::npos) << out;
        const size_t at = out.find("smoothed rtt ");
        ASSERT_NE(at, std::string::npos) << out;
        const double ms = std::atof(out.c_str() + at + 13);
        EXPECT_GT(ms, 0.0) << out;
        EXPECT_LT(ms, 500.0) << out;
    }

    server_out += read_all(server);
    EXPECT_EQ(pclose(server), 0) << server_out;
    EXPECT_NE(server_out.find("echoed 80 messages to 2 clients\n"), std::string::npos) << server_out;
    // Both clients said goodbye.
    EXPECT_EQ(count_of(server_out, "said goodbye\n"), 2) << server_out;
}

TEST(UdpExamples, ClientGivesUpAtOnceWhereNoServerListens)
{
    // Nobody listens on this port: the system says so, and the client ends
    // within a second, not at its time-out.
    const std::string port = std::to_string(free_port());
    const uint64_t start = current_jiffy();
    FILE* client = popen((std::string(UDP_ECHO_CLIENT) + " --timeout 30 " + port + " 3 10").c_str(), "r");
    ASSERT_NE(client, nullptr);
    const std::string out = read_all(client);
    EXPECT_NE(pclose(client), 0) << out;
    const double took = double(current_jiffy() - start) / double(jiffies_per_second());
    EXPECT_LT(took, 1.0) << out;
    EXPECT_NE(out.find("no host at 127.0.0.1:" + port + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sent 0 messages, 0 echoed\n"), std::string::npos) << out;
}

TEST(UdpExamples, ServerOnAPortInUseSaysSo)
{
    const int taken = open_udp(0);
    const std::string port = std::to_string(udp_local_port(taken));
    FILE* server = popen((std::string(UDP_ECHO_SERVER) + " " + port + " 1 2>&1").c_str(), "r");
    ASSERT_NE(server, nullptr);
    const std::string out = read_all(server);
    const int status = pclose(server);
    close_udp(taken);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("port in use"), std::string::npos) << out;
}

TEST(UdpExamples, ServerRefusesBadArguments)
{
    // Each ends with status 2 and one line, before any socket is opened.
    const char* cases[] = {
        "",              // no port
        " 4000 0",       // idle_seconds below 1
        " 4000 2 0",     // no room for a client
        " 4000 2 65",    // more clients than a host takes
    };
    for (const char* args : cases) {
        FILE* server = popen((std::string(UDP_ECHO_SERVER) + args + " 2>&1").c_str(), "r");
        ASSERT_NE(server, nullptr);
        const std::string out = read_all(server);
        const int status = pclose(server);
        ASSERT_TRUE(WIFEXITED(status)) << args;
        EXPECT_EQ(WEXITSTATUS(status), 2) << args << ": " << out;
        EXPECT_EQ(out.find("listening"), std::string::npos) << args << ": " << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << args << ": " << out;
    }
}

#endif

}  // namespace
