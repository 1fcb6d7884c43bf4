// The channel of net_channel.h. A DATA body (inside the seal):
//
//   cumulative ack  u16  the next reliable message id wanted
//   ack delay       u16  time from the arrival of the packet the header
//                        acknowledges to this datagram, in kAckDelayUnitMs
//   messages        kind u8, [id u16 unless unreliable], length u16, bytes
//
// A large message goes as reliable messages: a first piece (kFirstPiece),
// which begins with the whole length (u32), then kPiece, and kLastPiece
// to end it; one that fits its first piece ends there.
#include "net_channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "net_bytes.h"

namespace netchannel {

using netbytes::get16;
using netbytes::get32;
using netbytes::put16;
using netbytes::put32;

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
    c.large_out.clear();
    c.large_out_at = 0;
    c.partial.clear();
    c.assembling = false;
    c.done.clear();
    c.holding = false;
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

void mark_received(Channel& c, uint64_t number, double now_ms)
{
    if (number > c.newest) {
        const uint64_t shift = number - c.newest;
        if (shift >= c.seen.size()) c.seen.reset();
        else c.seen <<= size_t(shift);
        c.seen.set(0);
        c.newest = number;
        c.newest_at_ms = now_ms;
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
    size_t at = kBodyHeader, count = 0;
    if (len < kBodyHeader) return false;
    while (at < len) {
        const uint8_t ch = b[at];
        if (ch > kLastPiece) return false;
        const size_t h = ch != kUnreliable ? kMsgHeaderReliable : kMsgHeaderUnreliable;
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
               double ack_delay_ms, double* last_rtt_ms)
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
            c.backoff = 0;
            if (i == 0) {
                // The time the peer held the packet before answering is not
                // the network's; a delay larger than the whole is not believed.
                const double whole = std::max(0.0, now_ms - r.sent_ms);
                const double sample = ack_delay_ms < whole ? whole - ack_delay_ms : whole;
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
    // The id the low 16 bits stand for, at or before the next one to send.
    const uint32_t cum = c.next_message_id - uint16_t(uint16_t(c.next_message_id) - cum16);
    if (int32_t(cum - c.peer_expected) > 0) c.peer_expected = cum;
    if (!c.reliable.empty()) {
        const uint32_t front = c.reliable.front().id;
        const uint16_t upto = uint16_t(cum16 - uint16_t(front));
        if (upto <= c.reliable.size()) {
            for (uint16_t k = 0; k < upto; ++k) c.reliable[k].acked = true;
        }
    }
    while (!c.reliable.empty() && c.reliable.front().acked) c.reliable.pop_front();
}

// A message delivered in order: a plain one to the sink, a piece into the
// large message being put together. A piece that breaks the order (a
// first piece while one is under way, a later piece without one, a length
// past the limit or past the announced one) drops the large message: only
// a misbehaving peer sends one, and it costs that peer its own message.
void deliver_in_order(Channel& c, uint8_t kind, const uint8_t* bytes, size_t len, const Sink& sink)
{
    const auto broken = [&c] {
        c.broken_pieces++;
        c.assembling = false;
        c.partial.clear();
    };
    if (kind == kReliable) {
        if (c.assembling) broken();
        sink.message(sink.context, NET_RELIABLE, bytes, len);
        return;
    }
    if (kind == kFirstPiece) {
        const uint32_t total = len >= 4 ? get32(bytes) : 0;
        if (c.assembling || total == 0 || total > NET_MAX_LARGE_MESSAGE) return broken();
        c.assembling = true;
        c.partial_total = total;
        c.partial.clear();
        bytes += 4;
        len -= 4;
    } else if (!c.assembling) {
        return broken();
    }
    const size_t have = c.partial.size() + len;
    if (have > c.partial_total || (kind == kLastPiece && have != c.partial_total)) return broken();
    c.partial.insert(c.partial.end(), bytes, bytes + len);
    if (have == c.partial_total) {
        if (kind == kPiece) return broken();  // a last piece must end it
        c.assembling = false;
        std::swap(c.partial, c.done);
        c.partial.clear();
        c.holding = true;
        sink.large(sink.context, c.done.size());
    }
}

// Delivers what waits in order in the out-of-order window, until a large
// message is held for the program.
void drain_in_order(Channel& c, const Sink& sink)
{
    while (!c.holding) {
        InSlot& s = c.out_of_order[c.next_expected % kWindow];
        if (!s.have) break;
        s.have = false;
        c.out_of_order_bytes -= s.bytes.size();
        c.next_expected++;
        deliver_in_order(c, s.kind, s.bytes.data(), s.bytes.size(), sink);
        s.bytes.clear();
    }
}

void deliver_reliable(Channel& c, uint8_t kind, uint16_t id16, const uint8_t* bytes, size_t len,
                      const Sink& sink)
{
    const int32_t d = int16_t(uint16_t(id16 - uint16_t(c.next_expected)));
    if (d < 0) return;  // delivered before
    if (d > 0 || c.holding) {
        if (uint32_t(d) >= kWindow) return;  // beyond the window: the sender never sends it
        InSlot& s = c.out_of_order[(c.next_expected + uint32_t(d)) % kWindow];
        if (s.have) return;
        s.have = true;
        s.kind = kind;
        s.bytes.assign(bytes, bytes + len);
        c.out_of_order_bytes += len;
        return;
    }
    c.next_expected++;
    deliver_in_order(c, kind, bytes, len, sink);
    drain_in_order(c, sink);
}

}  // namespace

void take_body(Channel& c, double now_ms, uint16_t ack16, uint32_t history, const uint8_t* body,
               size_t len, const Sink& sink, double* last_rtt_ms)
{
    take_acks(c, now_ms, ack16, history, get16(body), get16(body + 2) * kAckDelayUnitMs,
              last_rtt_ms);
    size_t at = kBodyHeader;
    while (at < len) {
        const uint8_t ch = body[at];
        c.ack_owed = true;
        if (ch != kUnreliable) {
            const uint16_t id = get16(body + at + 1);
            const size_t m = get16(body + at + 3);
            deliver_reliable(c, ch, id, body + at + 5, m, sink);
            at += 5 + m;
        } else {
            const size_t m = get16(body + at + 1);
            sink.message(sink.context, NET_UNRELIABLE, body + at + 3, m);
            at += 3 + m;
        }
    }
}

void release_large(Channel& c, const Sink& sink)
{
    if (!c.holding) return;
    c.holding = false;
    c.done.clear();
    drain_in_order(c, sink);
}

void queue_large(Channel& c, const uint8_t* bytes, size_t len)
{
    c.large_out.assign(bytes, bytes + len);
    c.large_out_at = 0;
    feed_large(c);
}

void feed_large(Channel& c)
{
    const size_t total = c.large_out.size();
    while (c.large_out_at < total && c.reliable.size() < c.reliable.capacity()) {
        const bool first = c.large_out_at == 0;
        const size_t n = std::min(total - c.large_out_at, first ? kLargeFirstPiece : size_t(NET_MAX_MESSAGE));
        OutMessage& m = c.reliable.push();
        m.id = c.next_message_id++;
        m.kind = first ? kFirstPiece : c.large_out_at + n == total ? kLastPiece : kPiece;
        const size_t head = first ? 4 : 0;
        m.bytes.resize(head + n);
        if (first) put32(m.bytes.data(), uint32_t(total));
        std::memcpy(m.bytes.data() + head, c.large_out.data() + c.large_out_at, n);
        m.last_sent_ms = -1;
        m.acked = false;
        m.sends = 0;
        c.large_out_at += n;
    }
    if (c.large_out_at == total) {
        c.large_out.clear();
        c.large_out_at = 0;
    }
}

void reliable_counts(const Channel& c, int* queued, int* in_flight)
{
    int q = 0, f = 0;
    for (size_t k = 0; k < c.reliable.size(); ++k) {
        const OutMessage& m = c.reliable[k];
        if (m.acked) continue;
        (m.sends == 0 ? q : f)++;
    }
    if (!c.large_out.empty()) {
        const size_t left = c.large_out.size() - c.large_out_at;
        q += int((left + NET_MAX_MESSAGE - 1) / NET_MAX_MESSAGE);
    }
    *queued = q;
    *in_flight = f;
}

double loss(const Channel& c, double now_ms)
{
    const double due = backed_off_rto_ms(c);
    int counted = 0, lost = 0;
    for (uint64_t s = c.next_number - 1, k = 0; s >= 1 && k < kRecords && counted < kLossWindow;
         --s, ++k) {
        const Record& r = c.records[s % kRecords];
        if (r.number != s || now_ms - r.sent_ms < due) continue;
        counted++;
        lost += !r.acked;
    }
    return counted ? double(lost) / counted : 0;
}

double rto_ms(const Channel& c)
{
    if (c.srtt_ms <= 0) return 300;
    return std::clamp(c.srtt_ms + std::max(4 * c.rttvar_ms, 30.0), 50.0, 2500.0);
}

double backed_off_rto_ms(const Channel& c)
{
    return std::min(rto_ms(c) * double(1u << std::min(c.backoff, 16)), kMaxRtoMs);
}

size_t build_body(Channel& c, double now_ms, double last_send_ms, double keep_alive_ms,
                  size_t room, uint8_t* body, uint64_t* reliable_resent)
{
    size_t at = kBodyHeader;
    put16(body, uint16_t(c.next_expected));
    const double delay = std::clamp((now_ms - c.newest_at_ms) / kAckDelayUnitMs, 0.0, 65535.0);
    put16(body + 2, uint16_t(delay));
    Record r;
    r.count = 0;
    const double rto = backed_off_rto_ms(c);
    bool resent = false;
    if (!c.reliable.empty()) {
        for (size_t k = 0; k < c.reliable.size(); ++k) {
            OutMessage& m = c.reliable[k];
            if (m.id - c.peer_expected >= kWindow || r.count >= kMaxReliablePerDatagram) break;
            if (m.acked || (m.sends > 0 && now_ms - m.last_sent_ms < rto)) continue;
            if (room - at < kMsgHeaderReliable + m.bytes.size()) break;
            body[at] = m.kind;
            put16(body + at + 1, uint16_t(m.id));
            put16(body + at + 3, uint16_t(m.bytes.size()));
            if (!m.bytes.empty()) std::memcpy(body + at + 5, m.bytes.data(), m.bytes.size());
            at += kMsgHeaderReliable + m.bytes.size();
            if (m.sends > 0) {
                (*reliable_resent)++;
                c.reliable_resent++;
                resent = true;
            }
            m.sends++;
            m.last_sent_ms = now_ms;
            r.ids[r.count++] = m.id;
        }
    }
    // A resend means a time-out passed without an acknowledgement: the
    // next waits twice as long, until the peer acknowledges anything.
    if (resent && now_ms - c.backoff_at_ms >= rto) {
        c.backoff++;
        c.backoff_at_ms = now_ms;
    }
    // Unreliable messages in the order queued, as many as fit; the rest
    // wait for the next datagram.
    bool unreliable = false;
    size_t taken = 0;
    while (taken < c.unreliable.size()) {
        const std::vector<uint8_t>& m = c.unreliable[0];
        if (room - at < kMsgHeaderUnreliable + m.size()) break;
        body[at] = kUnreliable;
        put16(body + at + 1, uint16_t(m.size()));
        if (!m.empty()) std::memcpy(body + at + 3, m.data(), m.size());
        at += kMsgHeaderUnreliable + m.size();
        unreliable = true;
        c.unreliable.pop_front();
    }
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
    int queued = 0, in_flight = 0;
    reliable_counts(c, &queued, &in_flight);
    return queued + in_flight;
}

size_t held_bytes(const Channel& c)
{
    size_t total = c.out_of_order_bytes + c.large_out.size() + c.partial.size() + c.done.size();
    for (size_t k = 0; k < c.reliable.size(); ++k) total += c.reliable[k].bytes.size();
    for (size_t k = 0; k < c.unreliable.size(); ++k) total += c.unreliable[k].size();
    return total;
}

}  // namespace netchannel
