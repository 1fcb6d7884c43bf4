// The echo example pair, run as real processes on the loopback interface:
// one server with two clients at once, a client without a server, and the
// server's arguments. The server under a flood is test_udp_flood.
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

TEST(UdpExamples, ServerRefusesBadArguments)
{
    // Each ends with status 2 and one line, before any socket is opened.
    const char* cases[] = {
        "",              // no port
        " 4000 0",       // idle_seconds below 1
        " 4000 2 0",     // no room for a client
        " 4000 2 4097",  // a table beyond the cap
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
