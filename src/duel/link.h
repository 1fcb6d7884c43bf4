// The duel's wire, over the session layer (net_session.h): only inputs,
// acknowledgements and checksums travel, and a peer can steer nothing but
// its own snake.
//
// The players make a star: every joining player talks to the host only,
// and the host passes each player's inputs on to the others. The host's
// side of the match keeps every player's inputs from the match's start
// (for passing on, and for watchers arriving late).
//
// Messages (little-endian), the first byte their kind:
//   start (reliable, host to joining side):  u64 seed, u16 apples that win,
//     u8 players, u8 the joining side's place (1 .. players - 1)
//   inputs (unreliable, each way, at most one a tick):
//     u32 now     the sender's tick
//     u32 stamp   the sender's clock in microseconds (modulo 2^32)
//     u32 echo    the newest stamp the sender has had from the receiver
//     u32 held    microseconds between that stamp's arrival and this sending
//     u8  acks    then acks x (u8 player, u32 ack): the sender holds that
//                 player's inputs for ticks 0 .. ack - 1
//     u8  blocks  then blocks x (u8 player, u32 first, u8 count, count
//                 inputs): that player's inputs from tick `first`, every
//                 one the receiver has not acknowledged (as many as fit)
//     an input:   u8 tag: bit 0 space, bit 1 gone, bits 2-3 where the
//                 pointer is: 0 where it was the tick before (0, 0 before
//                 the block's first), 1 moved by two i8 (x, y), 2 at two
//                 i16; the other bits 0. Other button bits never travel.
//     u8  sums    0 or 1
//     sums x (u32 n, u64 checksum of state n)
// A joining side sends its own block and acknowledges every other player;
// the host sends each joining side the blocks of every other player and
// acknowledges that side's. The echo and the time it was held give the
// round trip of the network alone, whenever the other side answers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rollback.h"
#include "tick_clock.h"

namespace duel {

inline constexpr uint8_t message_start = 1;
inline constexpr uint8_t message_inputs = 2;
// Reliable, one byte after the kind:
//   hello (to the host, first of all): the role, player or watcher
//   places (host to a joining side before the match): u8 joined, the
//     host among them, u8 players, u8 the side's place
//   full (host, before it ends the session): no place is free
inline constexpr uint8_t message_hello = 3;
inline constexpr uint8_t message_places = 4;
inline constexpr uint8_t message_full = 5;
inline constexpr uint8_t role_player = 0;
inline constexpr uint8_t role_watcher = 1;
inline constexpr int max_watchers = 8;
inline constexpr std::size_t max_inputs_per_message = input_window;
// The most a block carries when three share a message, so that it fits.
inline constexpr std::size_t max_inputs_shared = 60;
inline constexpr std::size_t max_message = 1024;  // the session layer's largest message

struct inputs_block {
    uint8_t player = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    std::array<input, max_inputs_per_message> inputs{};
};

struct inputs_message {
    uint32_t now = 0;
    uint32_t stamp = 0;
    uint32_t echo = 0;
    uint32_t held = 0;
    uint32_t acks = 0;
    std::array<uint8_t, max_players> ack_player{};
    std::array<uint32_t, max_players> ack{};
    uint32_t blocks = 0;
    std::array<inputs_block, max_players - 1> block{};
    bool has_sum = false;
    uint32_t sum_n = 0;
    uint64_t sum = 0;
};

struct start_message {
    uint64_t seed = 0;
    uint32_t to = winning_score;
    int players = 2;
    int place = 1;
};
std::size_t encode_start(std::span<uint8_t> out, const start_message& m);
// False for anything but a well-formed start (a place that is not a
// joining player's among 2 .. 4 players is not); `to` is brought within
// 1 .. max_winning_score.
bool decode_start(std::span<const uint8_t> bytes, start_message& m);
// One input after the one before it, as the inputs message carries it:
// its bytes (at most 5) into p, how many.
std::size_t put_compact(uint8_t* p, const input& in, const input& before);
// One input from d[at ..] (at moves past it), after `before`; false when
// it is not well formed or runs past size.
bool get_compact(const uint8_t* d, std::size_t size, std::size_t& at, const input& before, input& out);
// 0 when it does not fit `out` or max_message.
std::size_t encode_inputs(std::span<uint8_t> out, const inputs_message& m);
// False for anything but a well-formed inputs message: players out of
// range, more acknowledgements or blocks than players, a block of more
// inputs than a message may carry.
bool decode_inputs(std::span<const uint8_t> bytes, inputs_message& m);

// What a checksum comparison found.
struct sum_report {
    uint64_t compared = 0;
    uint64_t equal = 0;
    std::optional<uint64_t> out_of_sync;  // the first state whose checksums differ
    int with = -1;                        // the place it differed with
};

// One side of a running match: the rollback, and for each side it talks
// to (the host, or every joining player) what that side has acknowledged,
// its checksums and its round trip; the tick clock.
class match_link {
public:
    match_link(const start_message& start, int local_player, double now_s);

    rollback& sim() { return sim_; }
    const rollback& sim() const { return sim_; }
    bool is_host() const { return sim_.local_player() == 0; }
    int players() const { return sim_.players(); }

    // One message from the side at `place` (a joining side hears only the
    // host, place 0). False when it is not a well-formed inputs message;
    // inputs it may not give are refused and counted, and button bits no
    // player may send are cleared.
    bool receive_from(int place, std::span<const uint8_t> bytes, double now_s);
    // The same from the one other side of a two-player match, or the host.
    bool receive(std::span<const uint8_t> bytes, double now_s) { return receive_from(only_other(), bytes, now_s); }
    // Runs the ticks the clock has made due (at most a few), with this
    // side's input, after going back for inputs that changed; how many
    // ran. The clock runs slower while this side is ahead of the others.
    int run(double now_s, const input& local);
    // Seconds until the next tick is due.
    double until_next_tick() const { return clock_.until_next(); }
    // The message to send now to the side at `place`.
    std::size_t outgoing_to(int place, std::span<uint8_t> out, double now_s) const;
    std::size_t outgoing(std::span<uint8_t> out, double now_s) const { return outgoing_to(only_other(), out, now_s); }

    // Host: the player at `place` has gone. From the first tick not yet
    // had from it, its snake goes straight ahead (an input with
    // button_gone), and the others play on.
    void leave(int place);
    bool gone(int place) const { return gone_[place]; }
    // Host: players still playing, the host among them.
    int present() const;

    // The next tick that became confirmed, in order, with its inputs and,
    // after every 60th, the final checksum (also compared with the others'
    // and offered to them). False when there is none yet.
    struct confirmed_tick {
        uint64_t t = 0;
        tick_inputs in{};
        bool has_sum = false;
        uint64_t sum = 0;  // of state t + 1
    };
    bool next_confirmed(confirmed_tick& out);
    const sum_report& sums() const { return report_; }
    // Seconds by which the inputs of the player at `place` (of any other,
    // for -1) lag behind this side's tick clock: a peer that sends late,
    // however often, falls behind.
    double behind_s(int place = -1) const;
    // The smoothed round trip of the network to `place` (-1: the longest
    // of them), in milliseconds (0 before any).
    double rtt_ms(int place = -1) const;

    uint64_t refused() const { return refused_; }
    // What the side at `place` holds of this side's own inputs.
    uint64_t acked(int place = -1) const;
    double rate() const { return rate_; }

private:
    struct channel {
        std::array<uint64_t, max_players> acked{};  // it holds inputs 0 .. acked[p] - 1 of player p
        uint64_t remote_now = 0;   // its tick, as last told
        double remote_now_at = 0;  // when it was told
        uint32_t echo = 0;         // its newest stamp
        double echo_at = -1;       // when it came (-1: none yet)
        double rtt_ms = 0;
        std::array<sum_slot, 16> sums{};
    };

    int only_other() const { return is_host() ? 1 : 0; }
    bool talks_to(int place) const;
    // Inputs of player p known here without a gap: 0 .. available(p) - 1.
    uint64_t available(int p) const;
    void keep_history();
    void compare(int place, uint64_t n);

    rollback sim_;
    std::array<channel, max_players> ch_{};
    std::array<bool, max_players> gone_{};
    // Host: every player's inputs from tick 0 on, as far as known.
    std::array<std::vector<input>, max_players> history_;
    tick_clock clock_;
    double rate_ = 1;
    uint64_t refused_ = 0;

    std::array<sum_slot, 16> mine_{};
    uint64_t taken_ = 0;          // confirmed ticks handed out
    uint64_t last_final_n_ = 0;   // the newest final checksum of this side
    uint64_t last_final_sum_ = 0;
    sum_report report_;
};

}  // namespace duel
