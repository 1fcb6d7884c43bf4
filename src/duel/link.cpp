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

// The clock may owe at most this many ticks: after a stall it catches up
// in a few frames rather than all at once.
constexpr double max_due = 8;
// Ticks this side may run ahead of its estimate of the other's before its
// clock slows, and how much.
constexpr double ahead_allowance = 2;
constexpr double slow_rate = 0.9;
}  // namespace

std::size_t encode_start(std::span<uint8_t> out, uint64_t seed)
{
    if (out.size() < 9)
        return 0;
    out[0] = message_start;
    put64(&out[1], seed);
    return 9;
}

bool decode_start(std::span<const uint8_t> bytes, uint64_t& seed)
{
    if (bytes.size() != 9 || bytes[0] != message_start)
        return false;
    seed = get(&bytes[1], 8);
    return true;
}

std::size_t encode_inputs(std::span<uint8_t> out, const inputs_message& m)
{
    const std::size_t n = 1 + 12 + 1 + input_bytes * m.count + 1 + (m.has_sum ? 12 : 0);
    if (out.size() < n || m.count > max_inputs_per_message)
        return 0;
    uint8_t* p = out.data();
    *p++ = message_inputs;
    put32(p, m.ack);
    put32(p + 4, m.now);
    put32(p + 8, m.first);
    p += 12;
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
    if (bytes.size() < 15 || bytes[0] != message_inputs)
        return false;
    const uint8_t* p = bytes.data() + 1;
    m.ack = static_cast<uint32_t>(get(p, 4));
    m.now = static_cast<uint32_t>(get(p + 4, 4));
    m.first = static_cast<uint32_t>(get(p + 8, 4));
    m.count = p[12];
    if (m.count > max_inputs_per_message)
        return false;
    const std::size_t inputs_end = 14 + input_bytes * m.count;
    if (bytes.size() < inputs_end + 1)
        return false;
    for (uint32_t i = 0; i < m.count; ++i)
        m.inputs[i] = get_input(&bytes[14 + input_bytes * i]);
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

match_link::match_link(uint64_t seed, int local_player, double now_s)
    : sim_(seed, local_player), clock_s_(now_s), progress_s_(now_s)
{
}

match_link::sum_slot* match_link::find(std::array<sum_slot, 16>& ring, uint64_t n)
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
    const uint64_t known_before = sim_.remote_known();
    for (uint32_t i = 0; i < m.count; ++i)
        if (sim_.remote(static_cast<uint64_t>(m.first) + i, m.inputs[i]) == rollback::verdict::refused)
            ++refused_;
    if (sim_.remote_known() > known_before)
        progress_s_ = now_s;
    if (m.has_sum && m.sum_n != 0 && m.sum_n % sum_interval == 0 && m.sum_n <= sim_.remote_known()) {
        sum_slot& s = theirs_[(m.sum_n / sum_interval) % theirs_.size()];
        if (s.n != m.sum_n) {
            s = {m.sum_n, m.sum, false};
            compare(m.sum_n);
        }
    }
    return true;
}

void match_link::run(double now_s, const input& local, double rtt_ms)
{
    sim_.reconcile();
    // Where the other side is now: its tick when it last told, plus the
    // time since, plus half a round trip.
    const double since = std::max(0.0, now_s - remote_now_at_);
    const double remote_est =
        static_cast<double>(remote_now_) + (since + rtt_ms / 2000.0) * ticks_per_second;
    rate_ = static_cast<double>(sim_.tick()) - remote_est > ahead_allowance ? slow_rate : 1.0;
    due_ = std::min(max_due, due_ + std::max(0.0, now_s - clock_s_) * ticks_per_second * rate_);
    clock_s_ = now_s;
    while (due_ >= 1 && sim_.can_advance(acked_)) {
        sim_.advance(local);
        due_ -= 1;
    }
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

std::size_t match_link::outgoing(std::span<uint8_t> out) const
{
    static thread_local inputs_message m;
    m.ack = static_cast<uint32_t>(sim_.remote_known());
    m.now = static_cast<uint32_t>(sim_.tick());
    m.first = static_cast<uint32_t>(acked_);
    const uint64_t unacked = sim_.tick() - acked_;
    m.count = static_cast<uint32_t>(std::min<uint64_t>(unacked, max_inputs_per_message));
    for (uint32_t i = 0; i < m.count; ++i)
        m.inputs[i] = sim_.local_input(acked_ + i);
    // The newest final checksum, until 120 ticks past the state it is of.
    m.has_sum = last_final_n_ != 0 && sim_.tick() < last_final_n_ + 2 * sum_interval;
    m.sum_n = static_cast<uint32_t>(last_final_n_);
    m.sum = last_final_sum_;
    return encode_inputs(out, m);
}

}  // namespace duel
