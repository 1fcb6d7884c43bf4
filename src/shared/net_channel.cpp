// The channel of net_channel.h. A DATA body (inside the seal):
//
//   cumulative ack  u16  the next reliable message id wanted
//   messages        channel u8, [id u16 when reliable], length u16, bytes
#include "net_channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "net_bytes.h"

namespace netchannel {

using netbytes::get16;
using netbytes::put16;

void open(Channel& c)
{
    c = Channel();
    c.reliable.init(NET_SEND_QUEUE);
    c.unreliable.init(kUnreliableQueue);
    c.ack_owed = true;  // the first flush speaks at once
    c.seen.set(0);      // packet 0 is the handshake's
}

void drop_queues(Channel& c)
{
    c.reliable.clear();
    c.unreliable.clear();
    for (auto& s : c.out_of_order) {
        s.have = false;
        s.bytes.clear();
    }
    c.out_of_order_bytes = 0;
}

uint64_t expand_number(const Channel& c, uint16_t number16)
{
    const int64_t delta = int16_t(uint16_t(number16 - uint16_t(c.newest)));
    const int64_t full = int64_t(c.newest) + delta;
    return full <= 0 ? 0 : uint64_t(full);
}

uint64_t expand_ack(const Channel& c, uint16_t ack16)
{
    const uint64_t last = c.next_number - 1;
    const int64_t d = int16_t(uint16_t(ack16 - uint16_t(last)));
    return d <= 0 && int64_t(last) + d >= 1 ? uint64_t(int64_t(last) + d) : 0;
}

bool is_new(const Channel& c, uint64_t number)
{
    if (number > c.newest) return true;
    const uint64_t back = c.newest - number;
    return back < c.seen.size() && !c.seen[size_t(back)];
}

void mark_received(Channel& c, uint64_t number)
{
    if (number > c.newest) {
        const uint64_t shift = number - c.newest;
        if (shift >= c.seen.size()) c.seen.reset();
        else c.seen <<= size_t(shift);
        c.seen.set(0);
        c.newest = number;
    } else {
        c.seen.set(size_t(c.newest - number));
    }
}

uint16_t ack_field(const Channel& c) { return uint16_t(c.newest); }

uint32_t ack_history_field(const Channel& c)
{
    uint32_t history = 0;
    for (int i = 0; i < 32; ++i) {
        if (c.seen[size_t(i) + 1]) history |= 1u << i;
    }
    return history;
}

bool body_valid(const uint8_t* b, size_t len, size_t* messages)
{
    size_t at = 2, count = 0;
    if (len < 2) return false;
    while (at < len) {
        const uint8_t ch = b[at];
        if (ch > 1) return false;
        const size_t h = ch ? kMsgHeaderReliable : kMsgHeaderUnreliable;
        if (len - at < h) return false;
        const size_t m = get16(b + at + h - 2);
        if (m > NET_MAX_MESSAGE || len - at - h < m) return false;
        at += h + m;
        count++;
    }
    *messages = count;
    return true;
}

namespace {

void take_acks(Channel& c, double now_ms, uint16_t ack16, uint32_t history, uint16_t cum16,
               double* last_rtt_ms)
{
    const uint64_t last = c.next_number - 1;
    const int64_t d = int16_t(uint16_t(ack16 - uint16_t(last)));
    if (d <= 0 && int64_t(last) + d >= 1) {
        const uint64_t ack = uint64_t(int64_t(last) + d);
        for (int i = 0; i <= 32; ++i) {
            if (i > 0 && !(history & (1u << (i - 1)))) continue;
            if (ack < uint64_t(i) + 1) break;
            const uint64_t s = ack - uint64_t(i);
            Record& r = c.records[s % kRecords];
            if (r.number != s || r.acked) continue;
            r.acked = true;
            if (i == 0) {
                const double sample = std::max(0.0, now_ms - r.sent_ms);
                if (c.srtt_ms <= 0) {
                    c.srtt_ms = std::max(sample, 0.001);
                    c.rttvar_ms = sample / 2;
                } else {
                    c.rttvar_ms = 0.75 * c.rttvar_ms + 0.25 * std::fabs(c.srtt_ms - sample);
                    c.srtt_ms = 0.875 * c.srtt_ms + 0.125 * sample;
                }
                *last_rtt_ms = c.srtt_ms;
            }
            if (!c.reliable.empty()) {
                const uint32_t front = c.reliable.front().id;
                for (int k = 0; k < r.count; ++k) {
                    const uint32_t off = r.ids[k] - front;
                    if (off < c.reliable.size()) c.reliable[off].acked = true;
                }
            }
        }
    }
    if (!c.reliable.empty()) {
        const uint32_t front = c.reliable.front().id;
        const uint16_t upto = uint16_t(cum16 - uint16_t(front));
        if (upto <= c.reliable.size()) {
            for (uint16_t k = 0; k < upto; ++k) c.reliable[k].acked = true;
        }
    }
    while (!c.reliable.empty() && c.reliable.front().acked) c.reliable.pop_front();
}

void deliver_reliable(Channel& c, uint16_t id16, const uint8_t* bytes, size_t len, const Sink& sink)
{
    const int32_t d = int16_t(uint16_t(id16 - uint16_t(c.next_expected)));
    if (d < 0) return;  // delivered before
    if (d > 0) {
        if (uint32_t(d) >= kWindow) return;  // beyond the window: the sender tries again
        InSlot& s = c.out_of_order[(c.next_expected + uint32_t(d)) % kWindow];
        if (s.have || c.out_of_order_bytes + len > kOutOfOrderBytes) return;
        s.have = true;
        s.bytes.assign(bytes, bytes + len);
        c.out_of_order_bytes += len;
        return;
    }
    sink.message(sink.context, NET_RELIABLE, bytes, len);
    c.next_expected++;
    for (;;) {
        InSlot& s = c.out_of_order[c.next_expected % kWindow];
        if (!s.have) break;
        sink.message(sink.context, NET_RELIABLE, s.bytes.data(), s.bytes.size());
        c.out_of_order_bytes -= s.bytes.size();
        s.have = false;
        s.bytes.clear();
        c.next_expected++;
    }
}

}  // namespace

void take_body(Channel& c, double now_ms, uint16_t ack16, uint32_t history, const uint8_t* body,
               size_t len, const Sink& sink, double* last_rtt_ms)
{
    take_acks(c, now_ms, ack16, history, get16(body), last_rtt_ms);
    size_t at = 2;
    while (at < len) {
        const uint8_t ch = body[at];
        c.ack_owed = true;
        if (ch == 1) {
            const uint16_t id = get16(body + at + 1);
            const size_t m = get16(body + at + 3);
            deliver_reliable(c, id, body + at + 5, m, sink);
            at += 5 + m;
        } else {
            const size_t m = get16(body + at + 1);
            sink.message(sink.context, NET_UNRELIABLE, body + at + 3, m);
            at += 3 + m;
        }
    }
}

double rto_ms(const Channel& c)
{
    if (c.srtt_ms <= 0) return 300;
    return std::clamp(c.srtt_ms + std::max(4 * c.rttvar_ms, 30.0), 50.0, 2500.0);
}

size_t build_body(Channel& c, double now_ms, double last_send_ms, double keep_alive_ms,
                  size_t room, uint8_t* body, uint64_t* reliable_resent)
{
    size_t at = 2;
    put16(body, uint16_t(c.next_expected));
    Record r;
    r.count = 0;
    const double rto = rto_ms(c);
    if (!c.reliable.empty()) {
        const uint32_t front = c.reliable.front().id;
        for (size_t k = 0; k < c.reliable.size(); ++k) {
            OutMessage& m = c.reliable[k];
            if (m.id - front >= kWindow || r.count >= kMaxReliablePerDatagram) break;
            if (m.acked || (m.sends > 0 && now_ms - m.last_sent_ms < rto)) continue;
            if (room - at < kMsgHeaderReliable + m.bytes.size()) break;
            body[at] = 1;
            put16(body + at + 1, uint16_t(m.id));
            put16(body + at + 3, uint16_t(m.bytes.size()));
            if (!m.bytes.empty()) std::memcpy(body + at + 5, m.bytes.data(), m.bytes.size());
            at += kMsgHeaderReliable + m.bytes.size();
            if (m.sends > 0) (*reliable_resent)++;
            m.sends++;
            m.last_sent_ms = now_ms;
            r.ids[r.count++] = m.id;
        }
    }
    bool unreliable = false;
    for (size_t k = 0; k < c.unreliable.size(); ++k) {
        const std::vector<uint8_t>& m = c.unreliable[k];
        if (room - at < kMsgHeaderUnreliable + m.size()) continue;  // dropped
        body[at] = 0;
        put16(body + at + 1, uint16_t(m.size()));
        if (!m.empty()) std::memcpy(body + at + 3, m.data(), m.size());
        at += kMsgHeaderUnreliable + m.size();
        unreliable = true;
    }
    c.unreliable.clear();
    if (r.count == 0 && !unreliable && !c.ack_owed && now_ms - last_send_ms < keep_alive_ms) {
        return 0;
    }
    r.number = c.next_number;
    r.sent_ms = now_ms;
    r.acked = false;
    c.records[r.number % kRecords] = r;
    c.ack_owed = false;
    return at;
}

int unacknowledged(const Channel& c)
{
    int waiting = 0;
    for (size_t k = 0; k < c.reliable.size(); ++k) waiting += !c.reliable[k].acked;
    return waiting;
}

size_t held_bytes(const Channel& c)
{
    size_t total = c.out_of_order_bytes;
    for (size_t k = 0; k < c.reliable.size(); ++k) total += c.reliable[k].bytes.size();
    for (size_t k = 0; k < c.unreliable.size(); ++k) total += c.unreliable[k].size();
    return total;
}

}  // namespace netchannel
