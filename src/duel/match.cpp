/*
 * Advances a duel one tick at a time and can sum up its whole state, so that two sides can compare
 * theirs. A tick counts down, waits for a rematch, or plays. In play it turns inputs into head
 * steps, appends them to each snake's log, lets the shared rules act through body references, then
 * settles scores and the winner. Samples, side points and chunk boxes are written together, and
 * the collision tests read the last two. Everything else sits in the record, whose head and tail
 * indices say which log entries are alive, so entries must be written before the indices reach
 * them.
 */
#include "match.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "sat2d.h"

namespace duel {

namespace {
// Masking stands in for a modulo, which holds for powers of two alone. With 65536 entries and
// chunks of 16 there are 4096 boxes, so entry 65537 falls in slot 1 and its chunk, 4096, in box 0.
constexpr uint64_t log_mask = log_capacity - 1;
constexpr uint64_t box_mask = log_capacity / chunk - 1;
static_assert((log_capacity & log_mask) == 0 && log_capacity % chunk == 0);
static_assert(log_capacity > max_body_length + 2 * 256, "the log must outlast the deepest rollback");

// Rounds to the nearest 1/8192 and clamps, so 0.25 gives 2048 and 5.0 gives 32767. The first test
// is negated so that a NaN, which fails every comparison, also ends at INT16_MIN and never reaches
// lround.
int16_t to_units(double v)
{
    const double u = v * 8192.0;
    if (!(u > -32768.0))
        return INT16_MIN;
    if (u > 32767.0)
        return INT16_MAX;
    return static_cast<int16_t>(std::lround(u));
}

box box_of(const dvec2* ring)
{
    return {std::min(ring[0][0], ring[1][0]), std::min(ring[0][1], ring[1][1]), std::max(ring[0][0], ring[1][0]),
            std::max(ring[0][1], ring[1][1])};
}

void extend(box& b, const dvec2* ring)
{
    const box r = box_of(ring);
    b.minx = std::min(b.minx, r.minx);
    b.miny = std::min(b.miny, r.miny);
    b.maxx = std::max(b.maxx, r.maxx);
    b.maxy = std::max(b.maxy, r.maxy);
}

// Stores a sample with the side points and box that follow from it. The caller moves the head
// index afterwards, and the slot's former entry, log_capacity indices back, is lost.
void write_entry(body_log& log, uint64_t index, const sample& s)
{
    log.samples[index & log_mask] = s;
    dvec2* ring = &log.rings[2 * (index & log_mask)];
    snake::set_snake_vert_with<portable_maths>(std::span<dvec2>(ring, 2), 0, s.pos, s.heading);
    // Box c holds the side points of entries c * chunk .. (c + 1) * chunk,
    // the rings of its chunk's segments. It starts afresh with its first
    // entry; an entry written again after a rollback only widens it.
    const uint64_t c = index / chunk;
    // A chunk's last segment ends at the first entry of the next chunk, so that entry belongs to
    // two boxes. Entry 32 starts box 2 and also widens box 1, because segment 31 runs from entry
    // 31 to 32. Without this a hit on segment 31 could be skipped.
    if (index % chunk == 0) {
        log.boxes[c & box_mask] = box_of(ring);
        if (c > 0)
            extend(log.boxes[(c - 1) & box_mask], ring);
    } else {
        extend(log.boxes[c & box_mask], ring);
    }
}

// Segment k joins entries k and k + 1, so k + 1 must be written already. The second ring is taken
// in reverse to walk round the quad's outline instead of crossing it.
snake::quad segment_quad(const body_log& log, uint64_t k)
{
    const dvec2* a = ring_at(log, k);
    const dvec2* b = ring_at(log, k + 1);
    return {a[0], a[1], b[1], b[0]};
}

// The head quad against log segments first .. last - 1, skipping every
// chunk whose box lies outside one of the quad's edges.
bool hits_segments(const body_log& log, uint64_t first, uint64_t last, const snake::quad& head_quad)
{
    if (first >= last)
        return false;
    const snake::quad_edges edges = snake::edges_of(head_quad);
    uint64_t k = first;
    // Goes chunk by chunk, with the first and last perhaps partial: segments 10 .. 39 are taken as
    // 10 .. 15, 16 .. 31 and 32 .. 39. A box can rule a chunk out but never proves a hit; that
    // takes the exact test on each segment.
    while (k < last) {
        const uint64_t c = k / chunk;
        const uint64_t end = std::min(last, (c + 1) * chunk);
        const box& b = log.boxes[c & box_mask];
        if (!snake::box_outside_an_edge(edges, b.minx, b.miny, b.maxx, b.maxy)) {
            for (uint64_t i = k; i < end; ++i)
                if (convex_sat_collision(head_quad, segment_quad(log, i)))
                    return true;
        }
        k = end;
    }
    return false;
}

// Each value is mixed into the running state, so the order of the add calls matters as much as the
// values. Doubles go in by their bits, with no tolerance: even 0.0 and -0.0 give different sums.
struct hasher {
    uint64_t h = 0x6a09e667f3bcc908ULL;
    void add(uint64_t v)
    {
        h ^= v;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
    }
    void add(double v) { add(std::bit_cast<uint64_t>(v)); }
    void add(const dvec2& v)
    {
        add(v[0]);
        add(v[1]);
    }
};
}  // namespace

input quantize(const dvec2& p, bool space)
{
    return {to_units(p[0]), to_units(p[1]), static_cast<uint8_t>(space ? button_space : 0)};
}

// Undoes quantize to within half a unit for points that were not clamped. The unit is a power of
// two, so the product is exact and every build steers at the same point.
dvec2 target_of(const input& in) { return dvec2(in.x * input_unit, in.y * input_unit); }

// Writes x and y low byte first by shifting, so the bytes do not depend on the machine's own
// order. `out` needs room for input_bytes.
void put_input(uint8_t* out, const input& in)
{
    const uint16_t x = static_cast<uint16_t>(in.x);
    const uint16_t y = static_cast<uint16_t>(in.y);
    out[0] = static_cast<uint8_t>(x);
    out[1] = static_cast<uint8_t>(x >> 8);
    out[2] = static_cast<uint8_t>(y);
    out[3] = static_cast<uint8_t>(y >> 8);
    out[4] = in.buttons;
}

// Reads what put_input wrote. Going through uint16_t brings the sign back: bytes 0xff 0xff make
// 65535, which becomes -1. The buttons come through unfiltered.
input get_input(const uint8_t* in)
{
    return {static_cast<int16_t>(static_cast<uint16_t>(in[0] | in[1] << 8)),
            static_cast<int16_t>(static_cast<uint16_t>(in[2] | in[3] << 8)), in[4]};
}

start_spot start_of(int player, int players)
{
    const double w = snake::field_width;
    switch (player) {
    case 0: return {dvec2(0.25, 0.3), 0.0};
    case 1: return {dvec2(w - 0.25, 0.7), snake::pi};
    case 2:
        if (players == 3)
            return {dvec2(w / 2, 0.1), snake::half_pi};
        return {dvec2(w / 2 + 0.2, 0.15), snake::half_pi};
    default: return {dvec2(w / 2 - 0.2, 0.85), -snake::half_pi};
    }
}

// Aims 0.25 ahead of the starting spot along its heading. Player 0 starts at (0.25, 0.3) facing
// right, so the point is (0.5, 0.3), or 4096 and 2458 in input units.
input neutral_input(int player, int players)
{
    const start_spot s = start_of(player, players);
    const double ahead = 0.25;
    return quantize(dvec2(s.pos[0] + ahead * portable_maths::cos(s.heading),
                          s.pos[1] + ahead * portable_maths::sin(s.heading)),
                    false);
}

// Three field units are 24576 input units, so rounding the point by half a unit hardly turns the
// direction. It is worked out from the present head and has to be asked for again once the snake
// has moved.
input straight_input(const match& m, int player)
{
    const sample& s = sample_at(m.log(player), m.record().bodies[player].head);
    const double far = 3;
    return quantize(dvec2(s.pos[0] + far * portable_maths::cos(s.heading), s.pos[1] + far * portable_maths::sin(s.heading)),
                    false);
}

const sample& sample_at(const body_log& log, uint64_t index) { return log.samples[index & log_mask]; }

const dvec2* ring_at(const body_log& log, uint64_t index) { return &log.rings[2 * (index & log_mask)]; }

snake::quad head_quad(const body_ref& b)
{
    const body_record& r = *b.rec;
    // Right after a restart the body is one entry and its held copies, so the head segment has no
    // length. Entry head - 1 then belongs to the run before the restart and must not be used.
    if (r.head == r.tail) {
        const dvec2* a = ring_at(*b.log, r.head);
        return {a[0], a[1], a[1], a[0]};
    }
    return segment_quad(*b.log, r.head - 1);
}

// The length stays the same either way: a held copy is used up as the head moves on, or head and
// tail both move by one. With hold 3 and head equal to tail, three steps give hold 0 and three
// real segments, and the fourth moves the tail.
void advance_body(body_ref& b, const sample& next)
{
    body_record& r = *b.rec;
    write_entry(*b.log, r.head + 1, next);
    ++r.head;
    if (r.hold > 0)
        --r.hold;
    else
        ++r.tail;
}

bool hits_own_body(const body_ref& b, const snake::quad& head_quad)
{
    // As the game's self_collision: every segment but the head's own and
    // the four before it. The held copies make segments with two equal
    // rings, which touch nothing.
    const body_record& r = *b.rec;
    // The held copies are the segments nearest the tail, so they come off the tested count first.
    // With hold 10 and 20 real segments, n is 30 and tested is 25, which leaves the 15 segments
    // from the tail on. The early return also keeps the unsigned subtraction from wrapping.
    const std::size_t n = r.length();
    const std::size_t tested = n > 5 ? n - 5 : 0;
    if (tested <= r.hold)
        return false;
    return hits_segments(*b.log, r.tail, r.tail + (tested - r.hold), head_quad);
}

// Takes in every real segment, the other snake's head segment too, so two heads can meet. The held
// copies have no extent and are left out.
bool hits_body(const body_ref& other, const snake::quad& head_quad)
{
    return hits_segments(*other.log, other.rec->tail, other.rec->head, head_quad);
}

dvec2 head_of(const body_ref& b) { return sample_at(*b.log, b.rec->head).pos; }

// Growth only raises the hold, so the body lengthens at the tail while the head moves on. It is
// cut at the limit: a body of 32760 segments can gain 7 at most.
void grow_by_eating(body_ref& b)
{
    const std::size_t n = b.rec->length();
    const std::size_t room = n < max_body_length ? max_body_length - n : 0;
    b.rec->hold += static_cast<uint32_t>(std::min<std::size_t>(snake::eat_growth, room));
}

// The new run starts at the next index rather than at 0, which leaves the old body's entries in
// place for a rollback to before the crash. With the step of the same tick this makes two log
// writes, the most a tick does for one snake.
void restart_body(body_ref& b)
{
    body_record& r = *b.rec;
    const start_spot s = start_of(r.player, b.players);
    write_entry(*b.log, r.head + 1, {s.pos, s.heading});
    ++r.head;
    r.tail = r.head;
    r.hold = static_cast<uint32_t>(snake::initial_length);
}

match::match(uint64_t seed, uint32_t to, int players) { reset(seed, to, players); }

void match::reset(uint64_t seed, uint32_t to, int players)
{
    TG_ASSERT(players >= min_players && players <= max_players);
    // What the logs hold from before is never read: every entry from the
    // new tail on is written first, and a chunk's box holding old points
    // too only lets fewer chunks be skipped, with the same verdict.
    rec_ = match_record{};
    rec_.rng = snake::make_random(seed, 0x6475656cu);
    // A target of 0 would end the match on its first tick of play, since a best score of 0 would
    // already reach it.
    rec_.to = std::clamp<uint32_t>(to, 1, max_winning_score);
    rec_.players = players;
    // Logs are only added: a file whose matches change their number of
    // players at every record must not cost a log's making at each.
    if (logs_.size() < static_cast<std::size_t>(players))
        logs_.resize(static_cast<std::size_t>(players));
    for (int p = 0; p < players; ++p)
        rec_.bodies[p].player = p;
    new_round();
}

// Tick, wins, match count and random source carry over from the match before. The apple therefore
// comes from the source's present state, and sides that agreed until now roll the same one.
void match::new_round()
{
    for (int p = 0; p < rec_.players; ++p) {
        body_ref b = body(p);
        restart_body(b);
        rec_.grace[p] = snake::start_grace;
        rec_.score[p] = 0;
    }
    rec_.apple = snake::roll_apple(rec_.rng);
    rec_.ph = phase::countdown;
    rec_.countdown = countdown_ticks;
    rec_.winner = -1;
    rec_.ready = 0;
    rec_.scored_at = {};
    rec_.crashed_at = {};
}

void match::tick(std::span<const input> in)
{
    const int n = rec_.players;
    TG_ASSERT(in.size() >= static_cast<std::size_t>(n));
    // Inputs are ignored here. The last countdown tick only changes the phase, so the snakes first
    // move on the tick after it.
    if (rec_.ph == phase::countdown) {
        if (--rec_.countdown == 0)
            rec_.ph = phase::playing;
        ++rec_.tick;
        return;
    }
    if (rec_.ph == phase::over) {
        // Ready bits add up over ticks, so the players need not press space together; holding it
        // down counts as well. With three players the match restarts when ready reaches 7. The
        // tick that ended the match does not come through here, so its space does not count.
        for (int p = 0; p < n; ++p)
            if (in[p].buttons & (button_space | button_gone))
                rec_.ready |= static_cast<uint8_t>(1u << p);
        if (rec_.ready == (1u << n) - 1) {
            ++rec_.matches;
            new_round();
        }
        ++rec_.tick;
        return;
    }
    std::array<body_ref, max_players> bodies{};
    for (int p = 0; p < n; ++p)
        bodies[p] = body(p);
    // Every snake moves before any head quad is taken or any rule applied, so all collisions are
    // judged on the same moment and no snake is tested against another's old position.
    for (int p = 0; p < n; ++p) {
        const sample& s = sample_at(*bodies[p].log, bodies[p].rec->head);
        // A departed player's pointer is not read: the snake takes one full step along its
        // heading, which stays exactly as it was.
        const snake::head_step next =
            in[p].buttons & button_gone
                ? snake::head_step{dvec2_add(dvec2(snake::step_length * portable_maths::cos(s.heading),
                                                   snake::step_length * portable_maths::sin(s.heading)),
                                             s.pos),
                                   s.heading}
                : snake::next_head<portable_maths>(target_of(in[p]), s.pos, s.heading);
        advance_body(bodies[p], {next.pos, next.heading});
    }
    std::array<snake::rules_player<body_ref>, max_players> players;
    for (int p = 0; p < n; ++p) {
        players[p].body = &bodies[p];
        players[p].grace = &rec_.grace[p];
        players[p].head_quad = head_quad(bodies[p]);
    }
    snake::apply_rules(std::span<snake::rules_player<body_ref>>(players.data(), static_cast<std::size_t>(n)),
                       rec_.apple, rec_.rng, nullptr);
    uint32_t best = 0;
    for (int p = 0; p < n; ++p) {
        // The tick counter rises at the end of this function, so tick + 1 is the value the record
        // will show once this tick is done. It also keeps 0 free to mean none yet.
        if (players[p].ate) {
            ++rec_.score[p];
            rec_.scored_at[p] = rec_.tick + 1;
        }
        if (players[p].restarted)
            rec_.crashed_at[p] = rec_.tick + 1;
        best = std::max(best, rec_.score[p]);
    }
    if (best >= rec_.to) {
        // The one best score wins; two or more sharing it draw.
        rec_.ph = phase::over;
        rec_.winner = -1;
        int at_best = 0;
        // Scores of 10, 10 and 7 with 10 to win leave two at the best, so winner goes back to -1
        // and nobody's wins rise.
        for (int p = 0; p < n; ++p)
            if (rec_.score[p] == best) {
                rec_.winner = p;
                ++at_best;
            }
        if (at_best > 1)
            rec_.winner = -1;
        if (rec_.winner >= 0)
            ++rec_.wins[rec_.winner];
        rec_.ready = 0;
    }
    // Grace falls after the rules have used it. Countdown and finished ticks return earlier, so a
    // new round's grace is still whole when play begins.
    for (int p = 0; p < n; ++p)
        rec_.grace[p] = std::max(0, rec_.grace[p] - 1);
    ++rec_.tick;
}

// Any change to the order or choice of what is added changes the sums, and sides that compare them
// must make the same ones.
uint64_t match::checksum() const
{
    hasher h;
    h.add(rec_.tick);
    // Two players' sums stay as they were before the match took more.
    if (rec_.players != 2)
        h.add(static_cast<uint64_t>(rec_.players));
    for (int p = 0; p < rec_.players; ++p) {
        const body_record& b = rec_.bodies[p];
        h.add(static_cast<uint64_t>(b.hold));
        // The number of real segments goes in, not the indices themselves, so where a body lies in
        // its log does not affect the sum.
        h.add(b.head - b.tail);
        // The samples in three lanes that do not wait for each other. The
        // side points follow from the samples by the same portable maths,
        // and whatever they decide shows in the samples and the record.
        hasher x, y, heading;
        for (uint64_t k = b.tail; k <= b.head; ++k) {
            const sample& s = sample_at(logs_[p], k);
            x.add(s.pos[0]);
            y.add(s.pos[1]);
            heading.add(s.heading);
        }
        h.add(x.h);
        h.add(y.h);
        h.add(heading.h);
        h.add(static_cast<uint64_t>(static_cast<uint32_t>(rec_.grace[p])));
        h.add(static_cast<uint64_t>(rec_.score[p]));
    }
    h.add(rec_.apple);
    h.add(rec_.rng.state());
    h.add(rec_.rng.increment());
    h.add(static_cast<uint64_t>(rec_.ph));
    h.add(static_cast<uint64_t>(rec_.countdown));
    h.add(static_cast<uint64_t>(rec_.to));
    for (int p = 0; p < rec_.players; ++p) {
        h.add(static_cast<uint64_t>(rec_.wins[p]));
        h.add(rec_.scored_at[p]);
        h.add(rec_.crashed_at[p]);
    }
    // Going through uint32_t makes the -1 of a draw count as 4294967295 instead of being widened
    // to 64 set bits.
    h.add(static_cast<uint64_t>(static_cast<uint32_t>(rec_.winner)));
    h.add(static_cast<uint64_t>(rec_.ready));
    h.add(static_cast<uint64_t>(rec_.matches));
    return h.h;
}

// Writes a whole new body after each present head and then points the record at it. Scores, apple
// and tick stay as they are.
void match::set_lengths(std::size_t length)
{
    length = std::min(length, max_body_length);
    const int n = rec_.players;
    // Rows far enough apart not to touch, as many as fit the player's band
    // of the field's height after its first row.
    const double band = 1.0 / n;
    const double row_gap = 0.045;
    const double rows_after_first = std::floor((band - 0.06) / row_gap);
    for (int p = 0; p < n; ++p) {
        body_ref b = body(p);
        body_record& r = *b.rec;
        // A serpentine of `length` segments in the player's band, ending at
        // a row's end (past 6,000 segments a side at four players, the rows
        // run into the next band).
        const double y0 = 0.06 + p * band;
        // A row is 1.0 wide, so rows divided by segments is the spacing that just fills the band.
        // Two players have 9 rows after the first; at 32767 segments that would be about 0.00027,
        // and the floor of 0.0003 applies.
        const double spacing =
            std::max(0.0003, std::min(snake::step_length, rows_after_first / static_cast<double>(length)));
        const double x0 = 0.15;
        const double x1 = 1.15;
        double x = x0;
        double y = y0;
        int dir = 1;
        const uint64_t first = r.head + 1;
        // A body of `length` segments needs length + 1 entries, hence the inclusive bound.
        for (std::size_t i = 0; i <= length; ++i) {
            write_entry(*b.log, first + i, {dvec2(x, y), dir > 0 ? 0.0 : snake::pi});
            const double nx = x + dir * spacing;
            // At a row's end x stays and y moves down a row, so the turn is a single segment as
            // long as the row gap.
            if (nx > x1 || nx < x0) {
                y += row_gap;
                dir = -dir;
            } else {
                x = nx;
            }
        }
        r.tail = first;
        r.head = first + length;
        r.hold = 0;
        rec_.grace[p] = 0;
    }
    rec_.ph = phase::playing;
    rec_.countdown = 0;
}

void body_verts(const body_log& log, const body_record& rec, std::vector<dvec2>& out)
{
    // One ring more than there are segments, two points each. With hold 3, tail 10 and head 12 the
    // length is 5: three copies of ring 10, then rings 10, 11 and 12, make 6 rings and 12 points.
    out.resize(2 * (rec.length() + 1));
    std::size_t o = 0;
    const dvec2* tail = ring_at(log, rec.tail);
    for (uint32_t i = 0; i < rec.hold; ++i) {
        out[o++] = tail[0];
        out[o++] = tail[1];
    }
    for (uint64_t k = rec.tail; k <= rec.head; ++k) {
        const dvec2* ring = ring_at(log, k);
        out[o++] = ring[0];
        out[o++] = ring[1];
    }
}

}  // namespace duel
