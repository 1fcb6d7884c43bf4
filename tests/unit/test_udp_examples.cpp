// The echo example pair, run as real processes: one server, two clients at
// once on the loopback interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

#endif

}  // namespace
