// A scripted network between two ends of the duel's record stream, in
// milliseconds of simulated time: the real packet layer judges every
// datagram (sequence numbers, acknowledgement bits, duplicates), while the
// script decides which datagrams are lost, doubled and how late each
// arrives. The connections have no socket; the script carries the bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "duel.h"
#include "udp.h"

namespace duel_test {

struct script {
    const char* name;
    double drop = 0;         // chance that a datagram is lost
    double duplicate = 0;    // chance that it arrives twice
    double min_delay_ms = 1;
    double max_delay_ms = 1;
    bool reverse_blocks = false;  // every block of 8 datagrams arrives in reverse order
    double outage_from_ms = -1;   // every datagram sent in [from, to) is lost
    double outage_to_ms = -1;
    uint32_t seed = 1;
};

inline UdpConnection make_end(uint32_t peer_ip, uint16_t peer_port)
{
    UdpConnection c{};
    c.socket = -1;
    c.ip = peer_ip;
    c.port = peer_port;
    c.timeout = jiffies_per_second() * duel::timeout_seconds;
    c.tickout = jiffies_per_second() / duel::tickrate;
    c.last_received_jiffy = current_jiffy();
    c.acked = 0xFFFFFFFFu;
    c.remote_sequence = 0xFFFF;
    c.remote_sequence_history = 0xFFFFFFFFu;
    return c;
}

struct end_point {
    uint32_t ip;
    uint16_t port;
    UdpConnection conn;
    duel::stream_sender out;
    duel::stream_receiver in;
    duel::payload scratch;
    std::vector<duel::record> got;
    std::vector<double> got_at_ms;
    std::vector<std::pair<double, uint32_t>> clocks;  // arrival ms, sender ms

    end_point(uint32_t own_ip, uint16_t own_port, uint32_t peer_ip, uint16_t peer_port)
        : ip(own_ip), port(own_port), conn(make_end(peer_ip, peer_port))
    {
    }
};

struct datagram {
    double deliver_ms;
    int to;  // 0 or 1
    PacketHeader header;
    std::vector<uint8_t> payload;
};

class link {
public:
    explicit link(const script& s) : s_(s), rng_(s.seed)
    {
        keys_.session = 0x5eed;
        for (std::size_t i = 0; i < keys_.key.size(); ++i)
            keys_.key[i] = static_cast<uint8_t>(3 * i + 1);
    }

    end_point& end(int i) { return ends_[i]; }
    // From now on nothing is lost, doubled or reordered; what is under way
    // still arrives as scripted.
    void heal()
    {
        s_ = script{"clean"};
    }
    const duel::session_keys& keys() const { return keys_; }
    std::size_t largest_datagram() const { return largest_; }
    int rejected_payloads() const { return rejected_; }

    // End `from` sends one state packet at time now_ms.
    void send(int from, double now_ms)
    {
        end_point& e = ends_[from];
        // The header the packet layer writes for this packet.
        PacketHeader h{};
        h.protocol = PROTOCOL;
        h.sequence = e.conn.local_sequence;
        h.ack = e.conn.remote_sequence;
        h.ack_history = e.conn.remote_sequence_history;
        uint8_t bytes[duel::max_payload];
        const std::size_t n = duel::send_state(e.conn, e.out, keys_, static_cast<uint32_t>(now_ms), bytes);
        largest_ = std::max(largest_, n + sizeof(PacketHeader));
        const bool outage = now_ms >= s_.outage_from_ms && now_ms < s_.outage_to_ms;
        if (outage || chance(s_.drop))
            return;
        const int copies = chance(s_.duplicate) ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            double delay = s_.min_delay_ms + uniform() * (s_.max_delay_ms - s_.min_delay_ms);
            if (s_.reverse_blocks)
                delay += 8 * 17 - (sent_ % 8) * 17;
            in_flight_.push_back({now_ms + delay, 1 - from, h, std::vector<uint8_t>(bytes, bytes + n)});
        }
        ++sent_;
    }

    // Delivers every datagram due by now_ms, in order of arrival.
    void deliver(double now_ms)
    {
        for (;;) {
            std::size_t best = in_flight_.size();
            for (std::size_t i = 0; i < in_flight_.size(); ++i)
                if (in_flight_[i].deliver_ms <= now_ms &&
                    (best == in_flight_.size() || in_flight_[i].deliver_ms < in_flight_[best].deliver_ms))
                    best = i;
            if (best == in_flight_.size())
                return;
            datagram d = std::move(in_flight_[best]);
            in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(best));
            receive(d, now_ms);
        }
    }

    void acks()
    {
        for (end_point& e : ends_)
            duel::stream_acks(e.out, e.conn);
    }

private:
    bool chance(double p) { return uniform() < p; }
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

    void receive(datagram& d, double now_ms)
    {
        end_point& e = ends_[d.to];
        const end_point& from = ends_[1 - d.to];
        if (duel::decode_payload(d.payload, &keys_, e.scratch) != duel::verdict::ok) {
            ++rejected_;
            return;
        }
        const int bytes = static_cast<int>(sizeof(PacketHeader) + d.payload.size());
        const auto taken = duel::receive_state(e.conn, e.in, from.ip, from.port, d.header, bytes, e.scratch);
        for (const duel::record& r : taken) {
            e.got.push_back(r);
            e.got_at_ms.push_back(now_ms);
        }
        e.clocks.emplace_back(now_ms, e.scratch.sender_ms);
    }

    script s_;
    std::mt19937 rng_;
    duel::session_keys keys_;
    end_point ends_[2] = {end_point(0x0100007f, 4000, 0x0100007f, 5000),
                          end_point(0x0100007f, 5000, 0x0100007f, 4000)};
    std::vector<datagram> in_flight_;
    std::size_t largest_ = 0;
    int rejected_ = 0;
    uint64_t sent_ = 0;
};

}  // namespace duel_test
