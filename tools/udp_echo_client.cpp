// Example client for the packet layer: connects to an echo server on this
// machine, sends numbered packets at a fixed tick rate, and reports how many
// the server acknowledged and the smoothed round-trip time.
//
//   udp_echo_client <port> [count] [tickrate]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "udp.h"

namespace {

constexpr int kTimeoutSeconds = 5;
constexpr char kText[] = "echo me";

struct Payload {
    uint32_t index;
    char text[sizeof kText];
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: udp_echo_client <port> [count] [tickrate]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    // Sequence numbers identify packets, so a run stays well inside their range.
    const int count = argc > 2 ? std::atoi(argv[2]) : 100;
    const int tickrate = argc > 3 ? std::atoi(argv[3]) : 60;
    if (count < 1 || count > 30000 || tickrate < 1) {
        std::fprintf(stderr, "count must be 1 to 30000 and tickrate at least 1\n");
        return 2;
    }

    if (!init_sockets()) {
        std::fprintf(stderr, "failed to start sockets\n");
        return 1;
    }
    uint8_t server[4] = {127, 0, 0, 1};
    UdpConnection c = client_open_connection(server, port, tickrate, kTimeoutSeconds);

    // packet_acked sees only the last 32 packets, so acknowledgements are
    // collected as they arrive. Sequence 0 was the connection request.
    std::vector<bool> acked(static_cast<size_t>(count) + 1, false);
    int sent = 0;
    int echoed = 0;
    bool timed_out = false;
    uint64_t next_send = current_jiffy();
    uint64_t finish_by = 0;
    for (;;) {
        RawPacket packet;
        int r;
        while ((r = receive_packet(&c, &packet)) >= 0) {
            Payload echo;
            if (r == static_cast<int>(sizeof(PacketHeader) + sizeof echo)) {
                std::memcpy(&echo, packet.data, sizeof echo);
                if (std::memcmp(echo.text, kText, sizeof kText) == 0 && echo.index <= static_cast<uint32_t>(sent)) {
                    echoed++;
                }
            }
            for (int back = 0; back < 32; ++back) {
                const int s = static_cast<uint16_t>(c.local_sequence - 1 - back);
                if (s >= 1 && s <= sent && packet_acked(&c, static_cast<uint16_t>(s))) {
                    acked[static_cast<size_t>(s)] = true;
                }
            }
        }

        const uint64_t now = current_jiffy();
        if (now - c.last_received_jiffy > c.timeout) {
            timed_out = true;
            break;
        }
        if (sent < count && now >= next_send) {
            Payload p{};
            p.index = static_cast<uint32_t>(sent + 1);
            std::memcpy(p.text, kText, sizeof kText);
            send_packet(&c, &p, sizeof p);
            sent++;
            next_send += c.tickout;
            if (sent == count) {
                finish_by = now + jiffies_per_second();  // time for the last answers
            }
        }
        if (sent == count && (echoed == count || now > finish_by)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int acknowledged = 0;
    for (int s = 1; s <= sent; ++s) {
        acknowledged += acked[static_cast<size_t>(s)];
    }
    if (timed_out) {
        std::printf("server timed out\n");
    }
    std::printf("sent %d packets, %d acknowledged, %d echoed\n", sent, acknowledged, echoed);
    std::printf("smoothed rtt %.3f ms\n", 1000.0 * c.rtt / static_cast<double>(jiffies_per_second()));
    client_close_connection(&c);
    shutdown_sockets();
    return acknowledged > 0 ? 0 : 1;
}
