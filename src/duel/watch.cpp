/*
 * Encodes and decodes the tick messages, keeps the host's per-watcher send positions, and replays
 * the received ticks on the watcher's side. On the host, begin empties the stored match, confirmed
 * appends to it, and pump judges each watcher and then sends it what lies past its own position,
 * so all watchers read from one shared list. On the watcher, receive only queues ticks and
 * checksums; run later takes them off the queue, advances the match and compares. Both sides count
 * ticks from 0, and a gap is refused rather than filled.
 */
#include "watch.h"

#include <algorithm>
#include <cstring>

#include "le_bytes.h"
#include "udp.h"

namespace duel {

namespace {
// A message's ticks (255 at most) hold at most this many multiples of 60,
// and room for their checksums is kept at its end.
constexpr std::size_t max_sums = 5;
// One count byte plus five 12-byte entries, 61 bytes. Five is reached when, say, first is 50 and
// count 255: states 51 to 305 hold 60, 120, 180, 240 and 300.
constexpr std::size_t sums_room = 1 + max_sums * 12;
// A watcher following live is sent a message once this many ticks wait,
// or this long after the last.
constexpr uint64_t live_ticks = 12;
constexpr double live_s = 0.2;
// A watcher runs this many ticks behind the newest it has, so that the
// next message comes before it runs out.
constexpr uint64_t keep_behind = 18;
}  // namespace

std::size_t encode_watch_ticks(std::span<uint8_t> out, int players, uint64_t first,
                               std::span<const tick_inputs> in, std::span<const uint64_t> sums_of,
                               std::size_t& bytes)
{
    const std::size_t limit = std::min(out.size(), max_message);
    if (limit < 6 + sums_room)
        return 0;
    uint8_t* d = out.data();
    d[0] = message_watch_ticks;
    put_le(d + 1, first, 4);
    std::size_t at = 6;
    std::size_t count = 0;
    tick_inputs before{};
    while (count < in.size() && count < 255) {
        // A tick is built aside first, so one that does not fit leaves the message ending on a
        // whole tick.
        uint8_t scratch[5 * max_players];
        std::size_t n = 0;
        for (int p = 0; p < players; ++p)
            n += put_compact(scratch + n, in[count][p], before[p]);
        if (at + n + sums_room > limit)
            break;
        std::memcpy(d + at, scratch, n);
        at += n;
        before = in[count];
        ++count;
    }
    d[5] = static_cast<uint8_t>(count);
    // A reference into the message itself: the loop below raises the count byte in place as
    // entries are added.
    uint8_t& sums = d[at++];
    sums = 0;
    for (uint64_t n = first + 1; n <= first + count; ++n) {
        // A state whose checksum is not stored yet is left out; state 120 needs two entries, as it
        // sits at index 1.
        if (n % sum_interval != 0 || n / sum_interval > sums_of.size())
            continue;
        put_le(d + at, n, 4);
        put_le(d + at + 4, sums_of[n / sum_interval - 1], 8);
        at += 12;
        ++sums;
    }
    bytes = at;
    return count;
}

// Reads each input against the same player's previous one, as the encoder wrote it. On false, out
// may be partly overwritten and must not be used.
bool decode_watch_ticks(std::span<const uint8_t> bytes, int players, watch_ticks& out)
{
    const std::size_t size = bytes.size();
    if (size < 7 || bytes[0] != message_watch_ticks)
        return false;
    const uint8_t* d = bytes.data();
    out.first = get_le(d + 1, 4);
    const std::size_t count = d[5];
    out.ticks.resize(count);
    out.sums.clear();
    std::size_t at = 6;
    tick_inputs before{};
    for (std::size_t t = 0; t < count; ++t) {
        out.ticks[t] = {};
        for (int p = 0; p < players; ++p)
            if (!get_compact(d, size, at, before[p], out.ticks[t][p]))
                return false;
        before = out.ticks[t];
    }
    if (at >= size)
        return false;
    const std::size_t sums = d[at++];
    // The length must match exactly: bytes left over are refused just as missing ones are.
    if (sums > max_sums || size != at + 12 * sums)
        return false;
    for (std::size_t k = 0; k < sums; ++k, at += 12) {
        const uint64_t n = get_le(d + at, 4);
        if (n == 0 || n % sum_interval != 0 || n <= out.first || n > out.first + count)
            return false;
        out.sums.push_back({n, get_le(d + at + 4, 8)});
    }
    return true;
}

// --- The host's side ----------------------------------------------------------

const char* cut_reason_name(cut_reason r)
{
    switch (r) {
    case cut_reason::stalled: return "stalled";
    case cut_reason::flooded: return "flooded";
    case cut_reason::none: break;
    }
    return "none";
}

void watcher_conduct::heard(double now)
{
    // The count restarts only when a message comes a second or more after the current second
    // began; silence alone leaves it standing.
    if (now - heard_at_ >= 1) {
        heard_at_ = now;
        heard_ = 0;
    }
    ++heard_;
}

// Flooding is tested first. One call that finds the queue below the window forgets the stall, so
// only an unbroken full spell counts: full since 5, it is cut once now passes 15.
cut_reason watcher_conduct::judge(int unacknowledged, double now)
{
    if (heard_ > flood_per_s)
        return cut_reason::flooded;
    if (unacknowledged < window) {
        full_since_ = -1;
        return cut_reason::none;
    }
    if (full_since_ < 0)
        full_since_ = now;
    return now - full_since_ > stall_s ? cut_reason::stalled : cut_reason::none;
}

bool watcher_feed::add(int peer, double now)
{
    for (watcher& x : w_)
        if (x.peer < 0) {
            // A reused place loses the old watcher's position and told flag, so the newcomer gets
            // the match announcement and then every tick from 0.
            x = watcher{};
            x.peer = peer;
            x.conduct = watcher_conduct(now);
            return true;
        }
    return false;
}

bool watcher_feed::heard(int peer, double now)
{
    for (watcher& x : w_)
        if (x.peer == peer) {
            x.conduct.heard(now);
            return true;
        }
    return false;
}

void watcher_feed::remove(int peer)
{
    for (watcher& x : w_)
        if (x.peer == peer)
            x.peer = -1;
}

bool watcher_feed::watching(int peer) const
{
    for (const watcher& x : w_)
        if (x.peer == peer)
            return true;
    return false;
}

int watcher_feed::count() const
{
    int n = 0;
    for (const watcher& x : w_)
        n += x.peer >= 0 ? 1 : 0;
    return n;
}

// Sends nothing itself: clearing told and sent makes the next pump announce the match. Ticks and
// checksums are cleared together because their indexes must correspond.
void watcher_feed::begin(NetNode*, const start_message& start)
{
    running_ = true;
    start_ = start;
    ticks_.clear();
    sums_.clear();
    for (watcher& x : w_) {
        x.told = false;
        x.sent = 0;
    }
}

void watcher_feed::confirmed(const match_link::confirmed_tick& c)
{
    // Only the next tick in order is taken, which keeps tick t at index t; repeats and jumps are
    // ignored.
    if (!running_ || c.t != ticks_.size())
        return;
    ticks_.push_back(c.in);
    // Tick 59 yields state 60, stored at index 0. Once a checksum is missed, later ones no longer
    // match the size and are not stored, so no index ever shifts.
    if (c.has_sum && (c.t + 1) / sum_interval == sums_.size() + 1)
        sums_.push_back(c.sum);
}

bool watcher_feed::next_cut(cut& out)
{
    if (cuts_count_ == 0)
        return false;
    out = cuts_[0];
    std::move(cuts_.begin() + 1, cuts_.begin() + static_cast<std::ptrdiff_t>(cuts_count_), cuts_.begin());
    --cuts_count_;
    return true;
}

void watcher_feed::pump(NetNode* node, double now)
{
    for (watcher& x : w_) {
        if (x.peer < 0)
            continue;
        const int waiting = net_unacknowledged(node, x.peer);
        const cut_reason why = x.conduct.judge(waiting, now);
        if (why != cut_reason::none) {
            // Only the watcher goes: the players and the other watchers
            // never wait for it.
            if (cuts_count_ < cuts_.size())
                cuts_[cuts_count_++] = cut{x.peer, why, x.conduct.full_for(now), x.conduct.heard_this_second()};
            net_disconnect(node, x.peer);
            x.peer = -1;
            continue;
        }
        if (waiting >= window)
            continue;
        if (!running_)
            continue;
        if (!x.told) {
            uint8_t m[12] = {message_watch_match};
            put_le(m + 1, start_.seed, 8);
            put_le(m + 9, start_.to, 2);
            m[11] = static_cast<uint8_t>(start_.players);
            // told is set only after a successful send, so a failed announcement is retried at the
            // next pump and no ticks go ahead of it.
            if (net_send(node, x.peer, NET_RELIABLE, m, sizeof m) != NET_OK)
                continue;
            x.told = true;
            x.last_send = now;
        }
        // Live, a message every few ticks; catching up, as many as the
        // queue has room for.
        for (int room = window - waiting; room > 0 && x.sent < ticks_.size(); --room) {
            const uint64_t waiting_ticks = ticks_.size() - x.sent;
            // Five ticks waiting 0.1 s after the last send are held back; twelve ticks, or 0.2 s,
            // let them go.
            if (waiting_ticks < live_ticks && now - x.last_send < live_s)
                break;
            uint8_t m[max_message];
            std::size_t bytes = 0;
            const std::size_t n = encode_watch_ticks(
                m, start_.players, x.sent, std::span<const tick_inputs>(ticks_).subspan(x.sent), sums_, bytes);
            // sent moves only on success, so ticks that failed to go are encoded again next time.
            if (n == 0 || net_send(node, x.peer, NET_RELIABLE, m, bytes) != NET_OK)
                break;
            x.sent += n;
            x.last_send = now;
        }
    }
}

// --- The watcher's side -------------------------------------------------------

bool watched_match::receive(std::span<const uint8_t> bytes)
{
    if (bytes.size() == 12 && bytes[0] == message_watch_match) {
        start_message s;
        s.seed = get_le(&bytes[1], 8);
        s.to = std::clamp<uint32_t>(static_cast<uint32_t>(get_le(&bytes[9], 2)), 1, max_winning_score);
        s.players = bytes[11];
        if (s.players < min_players || s.players > max_players)
            return false;
        players_ = s.players;
        if (!sim_)
            sim_ = std::make_unique<match>(s.seed, s.to, s.players);
        else
            sim_->reset(s.seed, s.to, s.players);
        // Everything queued for the previous match goes, and clearing bad_ lets run work again
        // after a mismatch.
        received_ = 0;
        ticks_.clear();
        host_sums_.clear();
        bad_ = 0;
        if (listener_)
            listener_->match_begins(s);
        return true;
    }
    static thread_local watch_ticks w;
    // Ticks must continue exactly where the last message ended, and none are accepted before a
    // match has been announced.
    if (!sim_ || !decode_watch_ticks(bytes, players_, w) || w.first != received_)
        return false;
    for (const tick_inputs& t : w.ticks)
        ticks_.push_back(t);
    for (const watch_ticks::sum& s : w.sums)
        host_sums_.push_back(s);
    received_ += w.ticks.size();
    return true;
}

void watched_match::run(double now, double budget_s)
{
    if (clock_at_ < 0)
        clock_at_ = now;
    // At most eight ticks are owed, so a long gap between calls does not cause a long burst at the
    // paced rate.
    owed_ = std::min(8.0, owed_ + std::max(0.0, now - clock_at_) * ticks_per_second);
    clock_at_ = now;
    if (!sim_ || bad_ != 0)
        return;
    const double start = now;
    int steps = 0;
    while (!ticks_.empty()) {
        // More than 36 ticks waiting run without pacing; from 10 to 36 they run as the clock owes
        // them; at 9 or fewer the run pauses to let the queue refill.
        const bool catching_up = ticks_.size() > 2 * keep_behind;
        if (!catching_up) {
            if (ticks_.size() <= keep_behind / 2 || owed_ < 1)
                break;
            owed_ -= 1;
        } else if ((++steps & 63) == 0 &&
                   static_cast<double>(current_jiffy()) / static_cast<double>(jiffies_per_second()) - start > budget_s) {
            break;
        }
        match_link::confirmed_tick c;
        // Read before the tick runs: this is the index of the tick, and the state it leads to is
        // one higher.
        c.t = sim_->record().tick;
        c.in = ticks_.front();
        ticks_.pop_front();
        sim_->tick(c.in);
        const uint64_t n = c.t + 1;
        if (n % sum_interval == 0) {
            c.has_sum = true;
            c.sum = sim_->checksum();
            // Checksums of earlier states are dropped so they cannot hide the one for this state;
            // if the host sent none for it, nothing is compared.
            while (!host_sums_.empty() && host_sums_.front().n < n)
                host_sums_.pop_front();
            if (!host_sums_.empty() && host_sums_.front().n == n) {
                ++compared_;
                if (host_sums_.front().value != c.sum)
                    bad_ = n;
            }
        }
        // The listener is told of the mismatching tick too, before the run stops.
        if (listener_)
            listener_->tick(c);
        if (bad_ != 0)
            return;
    }
}

}  // namespace duel
