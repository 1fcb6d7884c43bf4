// Helpers shared by the packet-layer tests.
#pragma once

#include <chrono>
#include <cstring>
#include <thread>

#include "udp.h"

// Every field of two connections is equal: a rejected datagram must leave
// the connection exactly as it was.
inline bool same_state(const UdpConnection& a, const UdpConnection& b)
{
    return a.socket == b.socket && a.ip == b.ip && a.port == b.port && a.timeout == b.timeout &&
           a.last_received_jiffy == b.last_received_jiffy &&
           a.last_sent_jiffy == b.last_sent_jiffy && a.tickout == b.tickout &&
           a.local_sequence == b.local_sequence && a.acked == b.acked &&
           a.remote_sequence == b.remote_sequence &&
           a.remote_sequence_history == b.remote_sequence_history &&
           std::memcmp(a.packet_times, b.packet_times, sizeof a.packet_times) == 0 &&
           a.rtt == b.rtt;
}

// The next datagram on a non-blocking socket, waiting up to a second for
// loopback delivery; what receive_udp last returned when none came.
inline int next_datagram(int handle, uint32_t* ip, uint16_t* port, void* buf, size_t len)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int r;
    while ((r = receive_udp(handle, ip, port, buf, len)) <= 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return r;
}

// A port nobody listens on at the moment of asking: one the system picks.
inline uint16_t free_port()
{
    const int h = open_udp(0);
    const uint16_t port = udp_local_port(h);
    close_udp(h);
    return port;
}
