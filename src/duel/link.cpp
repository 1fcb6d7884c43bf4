#include "link.h"

#include <algorithm>

namespace duel {

namespace {
void put32(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

constexpr std::size_t start_bytes = 13;
// A round trip above this is taken as this: an answer held that long, or
// a stamp made up, must not slow this side's clock for good.
constexpr double max_rtt_ms = 1000;

uint32_t micros(double s) { return static_cast<uint32_t>(static_cast<uint64_t>(s * 1e6)); }
// Ticks this side may run ahead of its estimate of the other's before its
// clock slows, and how much.
constexpr double ahead_allowance = 2;
constexpr double slow_rate = 0.9;
}  // namespace

std::size_t encode_start(std::span<uint8_t> out, const start_message& m)
{
    if (out.size() < start_bytes)
        return 0;
    out[0] = message_start;
    put64(&out[1], m.seed);
    out[9] = static_cast<uint8_t>(m.to);
    out[10] = static_cast<uint8_t>(m.to >> 8);
    out[11] = static_cast<uint8_t>(m.players);
    out[12] = static_cast<uint8_t>(m.place);
    return start_bytes;
}

bool decode_start(std::span<const uint8_t> bytes, start_message& m)
{
    if (bytes.size() != start_bytes || bytes[0] != message_start)
        return false;
    m.seed = get(&bytes[1], 8);
    m.to = std::clamp<uint32_t>(static_cast<uint32_t>(get(&bytes[9], 2)), 1, max_winning_score);
    m.players = bytes[11];
    m.place = bytes[12];
    return m.players >= min_players && m.players <= max_players && m.place >= 1 && m.place < m.players;
}

std::size_t encode_inputs(std::span<uint8_t> out, const inputs_message& m)
{
    const std::size_t n = inputs_header + input_bytes * m.count + 1 + (m.has_sum ? 12 : 0);
    if (out.size() < n || m.count > max_inputs_per_message)
        return 0;
    uint8_t* p = out.data();
    *p++ = message_inputs;
    put32(p, m.ack);
    put32(p + 4, m.now);
    put32(p + 8, m.first);
    put32(p + 12, m.stamp);
    put32(p + 16, m.echo);
    put32(p + 20, m.held);
    p += 24;
    *p++ = static_cast<uint8_t>(m.count);
    for (uint32_t i = 0; i < m.count; ++i, p += input_bytes)
        put_input(p, m.inputs[i]);
    *p++ = m.has_sum ? 1 : 0;
    if (m.has_sum) {
        put32(p, m.sum_n);
        put64(p + 4, m.sum);
    }
    return n;
}

bool decode_inputs(std::span<const uint8_t> bytes, inputs_message& m)
{
    if (bytes.size() < inputs_header + 1 || bytes[0] != message_inputs)
        return false;
    const uint8_t* p = bytes.data() + 1;
    m.ack = static_cast<uint32_t>(get(p, 4));
    m.now = static_cast<uint32_t>(get(p + 4, 4));
    m.first = static_cast<uint32_t>(get(p + 8, 4));
    m.stamp = static_cast<uint32_t>(get(p + 12, 4));
    m.echo = static_cast<uint32_t>(get(p + 16, 4));
    m.held = static_cast<uint32_t>(get(p + 20, 4));
    m.count = p[24];
    if (m.count > max_inputs_per_message)
        return false;
    const std::size_t inputs_end = inputs_header + input_bytes * m.count;
    if (bytes.size() < inputs_end + 1)
        return false;
    for (uint32_t i = 0; i < m.count; ++i)
        m.inputs[i] = get_input(&bytes[inputs_header + input_bytes * i]);
    const uint8_t sums = bytes[inputs_end];
    if (sums > 1 || bytes.size() != inputs_end + 1 + 12 * sums)
        return false;
    m.has_sum = sums == 1;
    if (m.has_sum) {
        m.sum_n = static_cast<uint32_t>(get(&bytes[inputs_end + 1], 4));
        m.sum = get(&bytes[inputs_end + 5], 8);
    }
    return true;
}

match_link::match_link(const start_message& start, int local_player, double now_s)
    : sim_(start.seed, local_player, start.to, start.players), clock_(now_s)
{
}

sum_slot* match_link::find(std::array<sum_slot, 16>& ring, uint64_t n)
{
    sum_slot& s = ring[(n / sum_interval) % ring.size()];
    return s.n == n ? &s : nullptr;
}

void match_link::compare(uint64_t n)
{
    sum_slot* a = find(mine_, n);
    sum_slot* b = find(theirs_, n);
    if (!a || !b || a->compared)
        return;
    a->compared = b->compared = true;
    ++report_.compared;
    if (a->sum == b->sum)
        ++report_.equal;
    else if (!report_.out_of_sync)
        report_.out_of_sync = n;
}

bool match_link::receive(std::span<const uint8_t> bytes, double now_s)
{
    static thread_local inputs_message m;
    if (!decode_inputs(bytes, m))
        return false;
    // Acknowledgements and ticks only move forward; an acknowledgement of
    // inputs this side never made is nonsense and ignored.
    if (m.ack > acked_ && m.ack <= sim_.tick())
        acked_ = m.ack;
    if (m.now > remote_now_ || remote_now_at_ == 0) {
        remote_now_ = m.now;
        remote_now_at_ = now_s;
    }
    // The newest stamp is echoed; one older than it (a datagram overtaken
    // on the way) is not.
    if (echo_at_ < 0 || static_cast<int32_t>(m.stamp - echo_) > 0) {
        echo_ = m.stamp;
        echo_at_ = now_s;
    }
    if (m.echo != 0) {
        const double rtt =
            static_cast<double>(static_cast<int32_t>(micros(now_s) - m.echo - m.held)) / 1000;
        if (rtt >= 0) {
            const double r = std::min(rtt, max_rtt_ms);
            rtt_ms_ = rtt_ms_ == 0 ? r : rtt_ms_ + (r - rtt_ms_) / 8;
        }
    }
    for (uint32_t i = 0; i < m.count; ++i) {
        m.inputs[i].buttons &= known_buttons;
        if (sim_.remote(static_cast<uint64_t>(m.first) + i, m.inputs[i]) == rollback::verdict::refused)
            ++refused_;
    }
    if (m.has_sum && m.sum_n != 0 && m.sum_n % sum_interval == 0 && m.sum_n <= sim_.remote_known()) {
        sum_slot& s = theirs_[(m.sum_n / sum_interval) % theirs_.size()];
        if (s.n != m.sum_n) {
            s = {m.sum_n, m.sum, false};
            compare(m.sum_n);
        }
    }
    return true;
}

int match_link::run(double now_s, const input& local)
{
    sim_.reconcile();
    // Where the other side is now: its tick when it last told, plus the
    // time since, plus half a round trip.
    const double since = std::max(0.0, now_s - remote_now_at_);
    const double remote_est =
        static_cast<double>(remote_now_) + (since + rtt_ms_ / 2000.0) * ticks_per_second;
    rate_ = static_cast<double>(sim_.tick()) - remote_est > ahead_allowance ? slow_rate : 1.0;
    clock_.read(now_s, rate_);
    int ran = 0;
    while (sim_.can_advance(acked_) && clock_.take()) {
        sim_.advance(local);
        ++ran;
    }
    return ran;
}

bool match_link::next_confirmed(confirmed_tick& out)
{
    if (taken_ >= sim_.confirmed())
        return false;
    out.t = taken_;
    out.in = sim_.confirmed_inputs(taken_);
    out.has_sum = false;
    ++taken_;
    if (taken_ % sum_interval == 0) {
        if (const std::optional<uint64_t> s = sim_.final_sum(taken_)) {
            out.has_sum = true;
            out.sum = *s;
            mine_[(taken_ / sum_interval) % mine_.size()] = {taken_, *s, false};
            last_final_n_ = taken_;
            last_final_sum_ = *s;
            compare(taken_);
        }
    }
    return true;
}

std::size_t match_link::outgoing(std::span<uint8_t> out, double now_s) const
{
    static thread_local inputs_message m;
    m.ack = static_cast<uint32_t>(sim_.remote_known());
    m.now = static_cast<uint32_t>(sim_.tick());
    m.first = static_cast<uint32_t>(acked_);
    const uint64_t unacked = sim_.tick() - acked_;
    m.count = static_cast<uint32_t>(std::min<uint64_t>(unacked, max_inputs_per_message));
    // 0 stands for "no stamp yet", so a stamp of 0 goes as 1.
    m.stamp = std::max<uint32_t>(1, micros(now_s));
    m.echo = echo_at_ < 0 ? 0 : echo_;
    m.held = echo_at_ < 0 ? 0 : micros(now_s - echo_at_);
    for (uint32_t i = 0; i < m.count; ++i)
        m.inputs[i] = sim_.local_input(acked_ + i);
    // The newest final checksum, until 120 ticks past the state it is of.
    m.has_sum = last_final_n_ != 0 && sim_.tick() < last_final_n_ + 2 * sum_interval;
    m.sum_n = static_cast<uint32_t>(last_final_n_);
    m.sum = last_final_sum_;
    return encode_inputs(out, m);
}

}  // namespace duel
