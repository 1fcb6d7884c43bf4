// Feeds arbitrary datagrams, one after another, to filter_packet on one
// connection, and checks what must hold whatever arrives.
//
// Input: 4 bytes of starting state (local and remote sequence), then records
// of [flags][length low byte][length bytes of datagram]. Flags: low 3 bits
// are the length's high bits; 0x08 stamps the right protocol number in so
// the deeper checks are reached; 0x10 sends from a stranger's address;
// 0x20 reports a receive error instead of a datagram.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "udp.h"

namespace {

const uint8_t kPeer[4] = {10, 0, 0, 7};
constexpr uint16_t kPort = 5000;

// Stops with the line of the broken rule in the report.
#define check(ok)                                                           \
    do {                                                                    \
        if (!(ok)) {                                                        \
            std::fprintf(stderr, "fuzz_packet.cpp:%d: %s\n", __LINE__, #ok); \
            std::abort();                                                   \
        }                                                                   \
    } while (0)

bool unchanged(const UdpConnection& a, const UdpConnection& b)
{
    return a.last_received_jiffy == b.last_received_jiffy && a.acked == b.acked &&
           a.remote_sequence == b.remote_sequence &&
           a.remote_sequence_history == b.remote_sequence_history && a.rtt == b.rtt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UdpConnection c{};
    c.socket = -1;
    c.ip = pack_ip(kPeer);
    c.port = kPort;
    c.acked = 0xFFFFFFFFu;
    c.remote_sequence_history = 0xFFFFFFFFu;
    if (size >= 4) {
        c.local_sequence = static_cast<uint16_t>(data[0] | data[1] << 8);
        c.remote_sequence = static_cast<uint16_t>(data[2] | data[3] << 8);
        data += 4;
        size -= 4;
    }
    const uint64_t now = current_jiffy();
    for (int i = 0; i < 32; ++i) {
        c.packet_times[i] = now - static_cast<uint64_t>(i) * 1000u;
    }

    // Not cleared between datagrams, like a real receive buffer.
    RawPacket packet;
    std::memset(&packet, 0xAB, sizeof packet);
    while (size >= 2) {
        const uint8_t flags = data[0];
        size_t len = static_cast<size_t>((flags & 0x07) << 8 | data[1]);
        data += 2;
        size -= 2;
        if (len > size) {
            len = size;
        }
        if (len > sizeof packet) {
            len = sizeof packet;
        }
        std::memcpy(&packet, data, len);
        data += len;
        size -= len;
        if ((flags & 0x08) && len >= 12) {
            const uint32_t protocol = PROTOCOL;
            std::memcpy(reinterpret_cast<uint8_t*>(&packet) + 8, &protocol, 4);
        }
        const uint8_t stranger[4] = {10, 0, 0, 8};
        const uint32_t ip = (flags & 0x10) ? pack_ip(stranger) : c.ip;
        const int bytes = (flags & 0x20) ? -1 : static_cast<int>(len);

        const UdpConnection before = c;
        const int r = filter_packet(&c, ip, kPort, &packet.header, bytes);

        if (bytes <= 0 || bytes < static_cast<int>(sizeof(PacketHeader)) || ip != c.ip) {
            check(r == (bytes <= 0 ? bytes : 0));
            check(unchanged(c, before));
            continue;
        }
        check(r == 0 || r == bytes);
        check(std::isfinite(c.rtt) && c.rtt >= 0.0);
        // Only packets already sent can become acknowledged, and
        // acknowledgements are never withdrawn.
        check((c.acked & before.acked) == before.acked);
        const int d = static_cast<int16_t>(static_cast<uint16_t>(c.local_sequence - packet.header.ack));
        if (d < 1) {
            check(c.acked == before.acked);
        }
        if (r > 0) {
            // The very same datagram again is a duplicate.
            UdpConnection again = c;
            check(filter_packet(&again, ip, kPort, &packet.header, bytes) == 0);
            // Newer means at most half the sequence space ahead; exactly
            // half counts as newer.
            const uint16_t gap = static_cast<uint16_t>(packet.header.sequence - before.remote_sequence);
            check(gap >= 1 && gap <= 32768 ? c.remote_sequence == packet.header.sequence
                                           : c.remote_sequence == before.remote_sequence);
        } else {
            check(c.remote_sequence == before.remote_sequence);
        }
    }
    return 0;
}
