// The duel's match: one state, advanced in fixed ticks of 1/60 s from every
// player's input (two to four players), the same bits on every build. It holds the snakes, the
// apple and the random source that places it, the scores and grace
// counters and the phase; the game's rules (src/snake/main.h) move it, with
// the portable trigonometry.
//
// A snake is a log of head samples rather than the game's shifting array:
// a step writes one sample and moves two indices, eating raises a count,
// a restart starts a new run in the log. So a tick's state apart from the
// logs is a small record (match_record), and saving or restoring a tick
// copies that record only: the log entries a restored tick refers to are
// never overwritten within the ticks a rollback can reach.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "main.h"
#include "portable_maths.h"
#include "vec.h"

namespace duel {

inline constexpr int ticks_per_second = snake::steps_per_second;
inline constexpr int min_players = 2;
inline constexpr int max_players = static_cast<int>(snake::max_rules_players);
inline constexpr uint32_t winning_score = 10;  // apples, unless the host names another
inline constexpr uint32_t max_winning_score = 1000;
// Every match, the first and each rematch, opens with these ticks (3 s) in
// which the snakes stand still.
inline constexpr uint32_t countdown_ticks = 3 * ticks_per_second;
// A body never grows past this many segments (16-bit indices reach it).
inline constexpr std::size_t max_body_length = 32767;
// Entries in a snake's log: a power of two above the longest body plus the
// samples written in the deepest rollback (two a tick).
inline constexpr std::size_t log_capacity = 65536;
inline constexpr std::size_t chunk = 16;  // log entries per bounding box

// One player's input for one tick: where the pointer points, in field
// units of 1/8192, and whether space is down.
struct input {
    int16_t x = 0;
    int16_t y = 0;
    uint8_t buttons = 0;
    friend bool operator==(const input&, const input&) = default;
};
inline constexpr uint8_t button_space = 1;
// Every button bit a player may send; the others are cleared on arrival.
inline constexpr uint8_t known_buttons = button_space;
// Set by the host alone, for a player who has left: the snake goes on
// straight ahead, and counts as ready for the next match.
inline constexpr uint8_t button_gone = 0x80;
inline constexpr uint8_t recorded_buttons = known_buttons | button_gone;
inline constexpr std::size_t input_bytes = 5;
inline constexpr double input_unit = 1.0 / 8192;

// One tick's inputs, player 0 (the host) first; the slots past the
// match's players are not read.
using tick_inputs = std::array<input, max_players>;

// The nearest input to a point of the field (clamped to what 16 bits hold).
input quantize(const dvec2& field_point, bool space);
dvec2 target_of(const input& in);
void put_input(uint8_t* out, const input& in);
input get_input(const uint8_t* in);

// Where each player starts, and restarts, in a match of `players`: mirror
// images through the field's centre, each facing into the field. Player 0
// starts low on the left heading right and player 1 high on the right
// heading left; with four, players 2 and 3 start near the bottom and the
// top edge heading up and down, so the four wheel round the centre; with
// three, player 2 starts at the bottom edge's middle heading up.
struct start_spot {
    dvec2 pos;
    double heading;
};
start_spot start_of(int player, int players = 2);
// An input that steers straight ahead from the start.
input neutral_input(int player, int players = 2);
// An input that keeps `player`'s snake in m on its heading: a point far
// ahead of its head.
input straight_input(const class match& m, int player);

// The part of a snake that changes with every tick; its samples are in the
// log. Entries tail .. head (indices that only grow; slot = index mod
// log_capacity) are the body from tail to head, and `hold` more copies of
// the tail sample lie behind it, as the game's growth puts them.
struct body_record {
    uint64_t head = 0;
    uint64_t tail = 0;
    uint32_t hold = 0;
    int player = 0;
    std::size_t length() const { return hold + static_cast<std::size_t>(head - tail); }
};

struct sample {
    dvec2 pos;
    double heading = 0;
};

struct box {
    double minx, miny, maxx, maxy;
};

// A snake's samples, their side points, and a box around every chunk of
// side points (conservative: it may hold points since rolled back).
struct body_log {
    std::vector<sample> samples = std::vector<sample>(log_capacity);
    std::vector<dvec2> rings = std::vector<dvec2>(2 * log_capacity);
    std::vector<box> boxes = std::vector<box>(log_capacity / chunk);
};

// A snake as the rules see it.
struct body_ref {
    body_log* log = nullptr;
    body_record* rec = nullptr;
    int players = 2;  // in the match, which places its restarts
};

const sample& sample_at(const body_log& log, uint64_t index);
// The left and right side points of entry index.
const dvec2* ring_at(const body_log& log, uint64_t index);
// The head segment as the game's grab_quad gives it.
snake::quad head_quad(const body_ref& b);
// Appends the head sample and its ring; the tail moves on unless copies
// are held.
void advance_body(body_ref& b, const sample& next);

// What the game's rules need of a body (see snake::apply_rules).
bool hits_own_body(const body_ref& b, const snake::quad& head_quad);
bool hits_body(const body_ref& other, const snake::quad& head_quad);
dvec2 head_of(const body_ref& b);
void grow_by_eating(body_ref& b);
void restart_body(body_ref& b);

enum class phase : uint8_t { playing = 0, over = 1, countdown = 2 };

// Everything of the match but the logs: what a tick's save holds.
struct match_record {
    uint64_t tick = 0;
    int players = 2;
    std::array<body_record, max_players> bodies{};
    std::array<int, max_players> grace{};
    std::array<uint32_t, max_players> score{};
    dvec2 apple;
    snake::random_source rng{0, 0};
    phase ph = phase::countdown;
    uint32_t countdown = countdown_ticks;  // ticks left before play
    uint32_t to = winning_score;           // apples that win
    int winner = -1;  // -1: none yet, or a draw between the best
    uint8_t ready = 0;  // bit per player: space pressed since the match ended
    uint32_t matches = 0;
    std::array<uint32_t, max_players> wins{};
    // The tick after each player's latest point and crash (0: none yet),
    // for showing them for a moment.
    std::array<uint64_t, max_players> scored_at{};
    std::array<uint64_t, max_players> crashed_at{};
};

class match {
public:
    // A fresh match of `players` (2 .. 4) from seed, won at `to` apples
    // (every side must use the same).
    explicit match(uint64_t seed, uint32_t to = winning_score, int players = 2);
    match(const match&) = delete;
    match& operator=(const match&) = delete;

    // One tick with every player's input (in.size() >= players()).
    void tick(std::span<const input> in);
    // 64 bits over the whole state: the record and every body's samples.
    uint64_t checksum() const;

    // The same as a fresh match(seed, to, players), reusing this one's memory.
    void reset(uint64_t seed, uint32_t to = winning_score, int players = 2);

    int players() const { return rec_.players; }
    const match_record& record() const { return rec_; }
    // Back to a record saved from this match within the reach of a rollback.
    void restore(const match_record& r) { rec_ = r; }
    body_ref body(int player) { return {&logs_[player], &rec_.bodies[player], rec_.players}; }
    const body_log& log(int player) const { return logs_[player]; }

    // Every snake at `length` segments, in play (test and benchmark set-up).
    void set_lengths(std::size_t length);

private:
    void new_round();

    match_record rec_;
    std::vector<body_log> logs_;
};

// The field's players' view for drawing: side points of segment i in
// order from the tail, as the game's snake_verts would hold them.
void body_verts(const body_log& log, const body_record& rec, std::vector<dvec2>& out);

}  // namespace duel
