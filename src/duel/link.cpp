/*
 * Runs one side of a match: it codes the datagrams and drives the rollback simulation from them.
 * receive_from puts a peer's message into that peer's channel and feeds its inputs to the
 * simulation; run then advances ticks at a rate set by where the others are thought to be.
 * next_confirmed hands out settled ticks in order and stores the checksums that compare checks,
 * and outgoing_to builds the message for one peer. Place 0 is the host, which relays every
 * player's inputs; a joining side talks to the host alone.
 */
#include "link.h"

#include <algorithm>
#include <cstring>

#include "le_bytes.h"

namespace duel {

namespace {
// Kind 1, seed 8, winning score 2, player count 1, place 1.
constexpr std::size_t start_bytes = 13;
constexpr std::size_t fixed_bytes = 1 + 16;  // kind, now, stamp, echo, held
// A round trip above this is taken as this: an answer held that long, or
// a stamp made up, must not slow this side's clock for good.
constexpr double max_rtt_ms = 1000;

// Wraps about every 4295 s (2^32 microseconds), so results are compared by their difference, not
// their size. The step through 64 bits keeps the cast from double defined once the value outgrows
// 32.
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
    put_le(&out[1], m.seed, 8);
    put_le(&out[9], m.to, 2);
    out[11] = static_cast<uint8_t>(m.players);
    out[12] = static_cast<uint8_t>(m.place);
    return start_bytes;
}

bool decode_start(std::span<const uint8_t> bytes, start_message& m)
{
    if (bytes.size() != start_bytes || bytes[0] != message_start)
        return false;
    m.seed = get_le(&bytes[1], 8);
    // A winning score out of range is pulled into it rather than refused: 0 becomes 1.
    m.to = std::clamp<uint32_t>(static_cast<uint32_t>(get_le(&bytes[9], 2)), 1, max_winning_score);
    m.players = bytes[11];
    m.place = bytes[12];
    return m.players >= min_players && m.players <= max_players && m.place >= 1 && m.place < m.players;
}

namespace {
// Bits 0 and 1 hold the buttons, bits 2 and 3 the way the position is coded. get_compact refuses
// the fourth position code and any higher bit.
enum : uint8_t { tag_space = 1, tag_gone = 2, tag_same = 0 << 2, tag_moved = 1 << 2, tag_at = 2 << 2 };
constexpr uint8_t tag_where = 3 << 2;
}  // namespace

// Writes 1, 3 or 5 bytes, depending on how far the position is from before. From (100, 50) to
// (103, 48) with space held gives 5, 3, 254: tag 1 | 4, then +3 and -2 as signed bytes. The reader
// has to apply it to the same before.
std::size_t put_compact(uint8_t* p, const input& in, const input& before)
{
    uint8_t tag = (in.buttons & button_space ? tag_space : 0) | (in.buttons & button_gone ? tag_gone : 0);
    const int dx = in.x - before.x;
    const int dy = in.y - before.y;
    if (dx == 0 && dy == 0) {
        p[0] = tag | tag_same;
        return 1;
    }
    if (dx >= -128 && dx <= 127 && dy >= -128 && dy <= 127) {
        p[0] = tag | tag_moved;
        p[1] = static_cast<uint8_t>(static_cast<int8_t>(dx));
        p[2] = static_cast<uint8_t>(static_cast<int8_t>(dy));
        return 3;
    }
    // x and y as put_input writes them; the buttons are in the tag.
    uint8_t whole[5];
    put_input(whole, in);
    p[0] = tag | tag_at;
    std::memcpy(p + 1, whole, 4);
    return 5;
}

namespace {
// Measured by really encoding, so the length worked out up front agrees with what encode_inputs
// then writes.
std::size_t compact_size(const input& in, const input& before)
{
    uint8_t scratch[8];
    return put_compact(scratch, in, before);
}

}  // namespace

// Moves at past what it read. On false, at may already be past the tag and out half filled, so the
// caller has to drop the whole message.
bool get_compact(const uint8_t* d, std::size_t size, std::size_t& at, const input& before, input& out)
{
    if (at >= size)
        return false;
    const uint8_t tag = d[at++];
    if (tag & ~(tag_space | tag_gone | tag_where))
        return false;
    out.buttons = static_cast<uint8_t>((tag & tag_space ? button_space : 0) | (tag & tag_gone ? button_gone : 0));
    switch (tag & tag_where) {
    case tag_same:
        out.x = before.x;
        out.y = before.y;
        return true;
    case tag_moved: {
        if (size - at < 2)
            return false;
        const int x = before.x + static_cast<int8_t>(d[at]);
        const int y = before.y + static_cast<int8_t>(d[at + 1]);
        // A difference can lead out of 16 bits, as 32767 + 1 does; that is refused instead of
        // wrapping to the far side.
        if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX)
            return false;
        out.x = static_cast<int16_t>(x);
        out.y = static_cast<int16_t>(y);
        at += 2;
        return true;
    }
    case tag_at: {
        if (size - at < 4)
            return false;
        out.x = static_cast<int16_t>(static_cast<uint16_t>(d[at] | d[at + 1] << 8));
        out.y = static_cast<int16_t>(static_cast<uint16_t>(d[at + 2] | d[at + 3] << 8));
        at += 4;
        return true;
    }
    default:
        return false;
    }
}

namespace {
std::size_t block_bytes(const inputs_block& k)
{
    // Player 1, first tick 4, count 1, ahead of the coded inputs.
    std::size_t n = 6;
    input before{};
    for (uint32_t i = 0; i < k.count; ++i) {
        n += compact_size(k.inputs[i], before);
        before = k.inputs[i];
    }
    return n;
}
}  // namespace

// Works out the full length first and then writes without further bounds checks, so the sum below
// must match the writes exactly. Returns 0, with nothing written, when a count is over its limit,
// out is too small or the message would exceed max_message.
std::size_t encode_inputs(std::span<uint8_t> out, const inputs_message& m)
{
    if (m.acks > static_cast<uint32_t>(max_players) || m.blocks > static_cast<uint32_t>(max_players - 1))
        return 0;
    // One acknowledgement, one empty block and a checksum make 17 + 1 + 5 + 1 + 1 + 12 here, plus
    // 6 for the block: 43 bytes.
    std::size_t n = fixed_bytes + 1 + 5 * m.acks + 1 + 1 + (m.has_sum ? 12 : 0);
    for (uint32_t b = 0; b < m.blocks; ++b) {
        if (m.block[b].count > max_inputs_per_message)
            return 0;
        n += block_bytes(m.block[b]);
    }
    if (out.size() < n || n > max_message)
        return 0;
    uint8_t* p = out.data();
    *p++ = message_inputs;
    put_le(p, m.now, 4);
    put_le(p + 4, m.stamp, 4);
    put_le(p + 8, m.echo, 4);
    put_le(p + 12, m.held, 4);
    p += 16;
    *p++ = static_cast<uint8_t>(m.acks);
    for (uint32_t a = 0; a < m.acks; ++a, p += 5) {
        p[0] = m.ack_player[a];
        put_le(p + 1, m.ack[a], 4);
    }
    *p++ = static_cast<uint8_t>(m.blocks);
    for (uint32_t b = 0; b < m.blocks; ++b) {
        const inputs_block& k = m.block[b];
        p[0] = k.player;
        put_le(p + 1, k.first, 4);
        p[5] = static_cast<uint8_t>(k.count);
        p += 6;
        // Each block starts from a default input, not from the last one sent, so it can be read
        // even when earlier datagrams were lost.
        input before{};
        for (uint32_t i = 0; i < k.count; ++i) {
            p += put_compact(p, k.inputs[i], before);
            before = k.inputs[i];
        }
    }
    *p++ = m.has_sum ? 1 : 0;
    if (m.has_sum) {
        put_le(p, m.sum_n, 4);
        put_le(p + 4, m.sum, 8);
    }
    return n;
}

// Fills m as it reads, so m means something only after true. Each count is checked against its
// limit before its entries are read, and the message must end exactly where its contents do.
bool decode_inputs(std::span<const uint8_t> bytes, inputs_message& m)
{
    const std::size_t size = bytes.size();
    if (size < fixed_bytes + 1 || bytes[0] != message_inputs)
        return false;
    const uint8_t* d = bytes.data();
    m.now = static_cast<uint32_t>(get_le(d + 1, 4));
    m.stamp = static_cast<uint32_t>(get_le(d + 5, 4));
    m.echo = static_cast<uint32_t>(get_le(d + 9, 4));
    m.held = static_cast<uint32_t>(get_le(d + 13, 4));
    std::size_t at = fixed_bytes;
    m.acks = d[at++];
    if (m.acks > static_cast<uint32_t>(max_players) || size < at + 5 * m.acks + 1)
        return false;
    for (uint32_t a = 0; a < m.acks; ++a, at += 5) {
        m.ack_player[a] = d[at];
        m.ack[a] = static_cast<uint32_t>(get_le(d + at + 1, 4));
        if (m.ack_player[a] >= max_players)
            return false;
    }
    m.blocks = d[at++];
    if (m.blocks > static_cast<uint32_t>(max_players - 1))
        return false;
    for (uint32_t b = 0; b < m.blocks; ++b) {
        inputs_block& k = m.block[b];
        if (size < at + 6)
            return false;
        k.player = d[at];
        k.first = static_cast<uint32_t>(get_le(d + at + 1, 4));
        k.count = d[at + 5];
        at += 6;
        if (k.player >= max_players || k.count > max_inputs_per_message)
            return false;
        input before{};
        for (uint32_t i = 0; i < k.count; ++i) {
            if (!get_compact(d, size, at, before, k.inputs[i]))
                return false;
            before = k.inputs[i];
        }
    }
    if (size < at + 1)
        return false;
    const uint8_t sums = d[at++];
    // The flag is 0 or 1, so exactly 0 or 12 bytes must remain.
    if (sums > 1 || size != at + 12 * sums)
        return false;
    m.has_sum = sums == 1;
    if (m.has_sum) {
        m.sum_n = static_cast<uint32_t>(get_le(d + at, 4));
        m.sum = get_le(d + at + 4, 8);
    }
    return true;
}

match_link::match_link(const start_message& start, int local_player, double now_s)
    : sim_(start.seed, local_player, start.to, start.players), clock_(now_s)
{
}

// False for this side itself and for places out of range, so loops over all players can use it as
// their only filter.
bool match_link::talks_to(int place) const
{
    if (place < 0 || place >= players() || place == sim_.local_player())
        return false;
    return is_host() ? !gone_[place] : place == 0;
}

// How many of p's inputs this side has, counted from tick 0; receive_from ignores acknowledgements
// above it.
uint64_t match_link::available(int p) const
{
    if (p == sim_.local_player())
        return sim_.tick();
    return sim_.known_of(p);
}

int match_link::present() const
{
    int n = 0;
    for (int p = 0; p < players(); ++p)
        n += gone_[p] ? 0 : 1;
    return n;
}

void match_link::keep_history()
{
    // Only the host passes inputs on; what it has of each other player
    // grows without a gap, and is copied before its slot can be reused.
    if (!is_host())
        return;
    for (int p = 1; p < players(); ++p) {
        // The index in h is the tick number, which outgoing_to relies on when it picks inputs by
        // tick.
        std::vector<input>& h = history_[p];
        const uint64_t known = sim_.known_of(p);
        while (h.size() < known)
            h.push_back(sim_.remote_input(p, h.size()));
    }
}

// Called when a peer's checksum arrives and again when this side's own becomes final; whichever
// comes second finds both slots filled. The slots are rings over n / sum_interval, so one that
// holds another tick fails the test on n and nothing is counted.
void match_link::compare(int place, uint64_t n)
{
    sum_slot* a = &mine_[(n / sum_interval) % mine_.size()];
    sum_slot* b = &ch_[place].sums[(n / sum_interval) % ch_[place].sums.size()];
    if (a->n != n || b->n != n || b->compared)
        return;
    b->compared = true;
    ++report_.compared;
    if (a->sum == b->sum) {
        ++report_.equal;
    } else if (!report_.out_of_sync) {
        // Only the first mismatch is kept. n is never 0 here, so 0 can mean still in sync.
        report_.out_of_sync = n;
        report_.with = place;
    }
}

bool match_link::receive_from(int place, std::span<const uint8_t> bytes, double now_s)
{
    // Reused from call to call: sum_n and sum may be left from an older message and count only
    // while has_sum is set.
    static thread_local inputs_message m;
    if (!decode_inputs(bytes, m))
        return false;
    if (!talks_to(place))
        return true;
    channel& c = ch_[place];
    // Acknowledgements and ticks only move forward; an acknowledgement of
    // inputs this side never had is nonsense and ignored.
    for (uint32_t a = 0; a < m.acks; ++a) {
        const int p = m.ack_player[a];
        if (p < players() && p != place && m.ack[a] > c.acked[p] && m.ack[a] <= available(p))
            c.acked[p] = m.ack[a];
    }
    // The test for 0 lets the first message in even when its tick is 0.
    if (m.now > c.remote_now || c.remote_now_at == 0) {
        c.remote_now = m.now;
        c.remote_now_at = now_s;
    }
    // The newest stamp is echoed; one older than it (a datagram overtaken
    // on the way) is not.
    if (c.echo_at < 0 || static_cast<int32_t>(m.stamp - c.echo) > 0) {
        c.echo = m.stamp;
        c.echo_at = now_s;
    }
    if (m.echo != 0) {
        // echo is this side's own stamp come back and held is how long the peer kept it, so the
        // two clocks need not agree. Stamped at 1000000, held 20000 and back at 1070000 gives 50
        // ms.
        const double rtt = static_cast<double>(static_cast<int32_t>(micros(now_s) - m.echo - m.held)) / 1000;
        if (rtt >= 0) {
            const double r = std::min(rtt, max_rtt_ms);
            // The first sample is taken whole, later ones move the figure by an eighth: 80 after
            // 40 gives 45.
            c.rtt_ms = c.rtt_ms == 0 ? r : c.rtt_ms + (r - c.rtt_ms) / 8;
        }
    }
    for (uint32_t b = 0; b < m.blocks; ++b) {
        inputs_block& k = m.block[b];
        // A joining side gives only its own inputs; the host gives every
        // other player's, and marks those who have gone.
        const int p = k.player;
        const bool may = is_host() ? p == place : p < players() && p != sim_.local_player();
        if (!may) {
            refused_ += k.count;
            continue;
        }
        // Buttons the sender may not set are stripped; the rest of the input still counts.
        const uint8_t allowed = is_host() ? known_buttons : recorded_buttons;
        for (uint32_t i = 0; i < k.count; ++i) {
            k.inputs[i].buttons &= allowed;
            if (sim_.remote(p, static_cast<uint64_t>(k.first) + i, k.inputs[i]) == rollback::verdict::refused)
                ++refused_;
        }
    }
    keep_history();
    // The host compares each joining side's checksums with its own; a
    // joining side compares the host's.
    if (m.has_sum && m.sum_n != 0 && m.sum_n % sum_interval == 0 && m.sum_n <= sim_.remote_known()) {
        sum_slot& s = c.sums[(m.sum_n / sum_interval) % c.sums.size()];
        // The sender repeats its newest checksum in message after message. Storing it again would
        // clear compared and count the same tick twice.
        if (s.n != m.sum_n) {
            s = {m.sum_n, m.sum, false};
            compare(place, m.sum_n);
        }
    }
    return true;
}

// From here on talks_to is false for this place, and run supplies the player's inputs.
void match_link::leave(int place)
{
    if (!is_host() || place <= 0 || place >= players() || gone_[place])
        return;
    gone_[place] = true;
}

// Runs as many ticks as are due and allowed, possibly none, all with the same local input, and
// returns how many.
int match_link::run(double now_s, const input& local)
{
    // The inputs of a player who has gone are the host's to give, as far
    // as the next ticks need them.
    if (is_host()) {
        input straight{};
        straight.buttons = button_gone;
        for (int p = 1; p < players(); ++p)
            if (gone_[p])
                while (sim_.known_of(p) <= sim_.tick() + max_prediction)
                    sim_.remote(p, sim_.known_of(p), straight);
        // The inputs just made up must be relayed like real ones, since the other joining sides
        // get this player's inputs only from the host.
        keep_history();
    }
    sim_.reconcile();
    // Where the others are now: each one's tick when it last told, plus
    // the time since, plus half a round trip; the one furthest behind.
    double remote_est = -1;
    for (int p = 0; p < players(); ++p) {
        if (!talks_to(p))
            continue;
        const channel& c = ch_[p];
        const double since = std::max(0.0, now_s - c.remote_now_at);
        // A peer that told tick 600 50 ms ago, over a round trip of 100 ms, is put at 600 plus a
        // tenth of a second of ticks.
        const double e = static_cast<double>(c.remote_now) + (since + c.rtt_ms / 2000.0) * ticks_per_second;
        remote_est = remote_est < 0 ? e : std::min(remote_est, e);
    }
    // The side ahead slows down and the one behind keeps its normal rate. With nobody to compare
    // with, remote_est stays -1 and the rate is 1.
    rate_ = remote_est >= 0 && static_cast<double>(sim_.tick()) - remote_est > ahead_allowance ? slow_rate : 1.0;
    clock_.read(now_s, rate_);
    int ran = 0;
    // can_advance is asked first, so no tick is taken from the clock that the simulation could not
    // run.
    while (sim_.can_advance(acked()) && clock_.take()) {
        sim_.advance(local);
        ++ran;
    }
    return ran;
}

// How many of this side's own inputs the place has acknowledged; a negative place asks for the
// least over everyone it talks to.
uint64_t match_link::acked(int place) const
{
    const int me = sim_.local_player();
    if (place >= 0)
        return ch_[place].acked[me];
    // The inputs kept must reach back to the first one any side still
    // needs; with nobody left to send to, no bound.
    uint64_t least = UINT64_MAX;
    for (int p = 0; p < players(); ++p)
        if (talks_to(p))
            least = std::min(least, ch_[p].acked[me]);
    return least == UINT64_MAX ? sim_.tick() : least;
}

// Gives one tick a call, to be called until false. It also extends the host's own history and
// stores the checksums that compare and outgoing_to use, so both stand still if it is not called.
bool match_link::next_confirmed(confirmed_tick& out)
{
    // A tick is handed out with its final checksum, so not while a tick
    // before it waits to be run again.
    if (taken_ >= sim_.settled())
        return false;
    out.t = taken_;
    out.in = sim_.confirmed_inputs(taken_);
    out.has_sum = false;
    // keep_history starts at player 1, so the host's own inputs are added here.
    if (is_host())
        history_[0].push_back(out.in[0]);
    ++taken_;
    // taken_ has already moved on, so the checksum is filed under the number of ticks run: with an
    // interval of 60, handing out tick 59 files it under 60.
    if (taken_ % sum_interval == 0) {
        if (const std::optional<uint64_t> s = sim_.final_sum(taken_)) {
            out.has_sum = true;
            out.sum = *s;
            mine_[(taken_ / sum_interval) % mine_.size()] = {taken_, *s, false};
            last_final_n_ = taken_;
            last_final_sum_ = *s;
            for (int p = 0; p < players(); ++p)
                if (talks_to(p))
                    compare(p, taken_);
        }
    }
    return true;
}

// Never below 0, even when the inputs known reach past the clock.
double match_link::behind_s(int place) const
{
    const uint64_t known = place >= 0 ? sim_.known_of(place) : sim_.remote_known();
    return std::max(0.0, clock_.called() - static_cast<double>(known)) / ticks_per_second;
}

double match_link::rtt_ms(int place) const
{
    if (place >= 0)
        return ch_[place].rtt_ms;
    double worst = 0;
    for (int p = 0; p < players(); ++p)
        if (talks_to(p))
            worst = std::max(worst, ch_[p].rtt_ms);
    return worst;
}

// Changes nothing in the channel: inputs go out again in each message until the receiver's
// acknowledgement moves acked, which makes up for lost datagrams.
std::size_t match_link::outgoing_to(int place, std::span<uint8_t> out, double now_s) const
{
    static thread_local inputs_message m;
    if (place < 0 || place >= players() || place == sim_.local_player())
        return 0;
    const channel& c = ch_[place];
    const int me = sim_.local_player();
    m.now = static_cast<uint32_t>(sim_.tick());
    // 0 stands for "no stamp yet", so a stamp of 0 goes as 1.
    m.stamp = std::max<uint32_t>(1, micros(now_s));
    m.echo = c.echo_at < 0 ? 0 : c.echo;
    m.held = c.echo_at < 0 ? 0 : micros(now_s - c.echo_at);
    m.acks = 0;
    m.blocks = 0;
    // The host acknowledges the receiver's own inputs; a joining side,
    // every other player's.
    for (int p = 0; p < players(); ++p) {
        if (p == place || (!is_host() && p != me)) {
            m.ack_player[m.acks] = static_cast<uint8_t>(p);
            m.ack[m.acks++] = static_cast<uint32_t>(sim_.known_of(p));
        }
    }
    const std::size_t senders = is_host() ? static_cast<std::size_t>(players() - 1) : 1;
    // A host of four sends three blocks in one message, a host of two only one. The cap per block
    // depends on that because encode_inputs gives 0 for a message above max_message.
    const std::size_t cap = senders > 1 ? max_inputs_shared : max_inputs_per_message;
    for (int p = 0; p < players(); ++p) {
        if (p == place || (!is_host() && p != me))
            continue;
        inputs_block& k = m.block[m.blocks++];
        k.player = static_cast<uint8_t>(p);
        const uint64_t have = p == me ? sim_.tick() : history_[p].size();
        // Bounded by have so that have - first cannot wrap. With 130 inputs at hand and 100
        // acknowledged, 30 go out from tick 100 on, or fewer if cap is lower.
        const uint64_t first = std::min(c.acked[p], have);
        k.first = static_cast<uint32_t>(first);
        k.count = static_cast<uint32_t>(std::min<uint64_t>(have - first, cap));
        for (uint32_t i = 0; i < k.count; ++i)
            k.inputs[i] = p == me ? sim_.local_input(first + i) : history_[p][first + i];
    }
    // The newest final checksum, until 120 ticks past the state it is of.
    m.has_sum = last_final_n_ != 0 && sim_.tick() < last_final_n_ + 2 * sum_interval;
    m.sum_n = static_cast<uint32_t>(last_final_n_);
    m.sum = last_final_sum_;
    return encode_inputs(out, m);
}

}  // namespace duel
