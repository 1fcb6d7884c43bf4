// The duel's wire, over the session layer (net_session.h): only inputs,
// acknowledgements and checksums travel, and a peer can steer nothing but
// its own snake.
//
// Messages (little-endian), the first byte their kind:
//   start (reliable, host to joining side):  u64 seed, u16 apples that win,
//     u8 players, u8 the joining side's place (1 .. players - 1)
//   inputs (unreliable, each way, at most one a tick):
//     u32 ack     the sender holds the receiver's inputs for ticks 0 .. ack - 1
//     u32 now     the sender's tick
//     u32 first   the tick of the first input carried
//     u32 stamp   the sender's clock in microseconds (modulo 2^32)
//     u32 echo    the newest stamp the sender has had from the receiver
//     u32 held    microseconds between that stamp's arrival and this sending
//     u8  count   inputs carried: every one the receiver has not acknowledged
//     count x 5 bytes
//     u8  sums    0 or 1
//     sums x (u32 n, u64 checksum of state n)
// The echo and the time it was held give the round trip of the network
// alone, whenever the other side happens to answer.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rollback.h"
#include "tick_clock.h"

namespace duel {

inline constexpr uint8_t message_start = 1;
inline constexpr uint8_t message_inputs = 2;
inline constexpr std::size_t max_inputs_per_message = input_window;
inline constexpr std::size_t inputs_header = 1 + 24 + 1;
inline constexpr std::size_t max_message = inputs_header + input_bytes * max_inputs_per_message + 1 + 12;

struct inputs_message {
    uint32_t ack = 0;
    uint32_t now = 0;
    uint32_t first = 0;
    uint32_t stamp = 0;
    uint32_t echo = 0;
    uint32_t held = 0;
    uint32_t count = 0;
    std::array<input, max_inputs_per_message> inputs{};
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
std::size_t encode_inputs(std::span<uint8_t> out, const inputs_message& m);
// False for anything but a well-formed inputs message.
bool decode_inputs(std::span<const uint8_t> bytes, inputs_message& m);

// What a checksum comparison found.
struct sum_report {
    uint64_t compared = 0;
    uint64_t equal = 0;
    std::optional<uint64_t> out_of_sync;  // the first state whose checksums differ
};

// One side of a running match with the other: the rollback, what the other
// side has acknowledged, the tick clock, and the checksums of both sides.
class match_link {
public:
    match_link(const start_message& start, int local_player, double now_s);

    rollback& sim() { return sim_; }
    const rollback& sim() const { return sim_; }

    // One message from the other side. False when it is not a well-formed
    // inputs message; inputs it may not give are refused and counted, and
    // button bits no player may send are cleared.
    bool receive(std::span<const uint8_t> bytes, double now_s);
    // Runs the ticks the clock has made due (at most a few), with this
    // side's input, after going back for inputs that changed; how many
    // ran. The clock runs slower while this side is ahead of the other.
    int run(double now_s, const input& local);
    // Seconds until the next tick is due.
    double until_next_tick() const { return clock_.until_next(); }
    // The message to send now.
    std::size_t outgoing(std::span<uint8_t> out, double now_s) const;

    // The next tick that became confirmed, in order, with its inputs and,
    // after every 60th, the final checksum (also compared with the other
    // side's and offered to it). False when there is none yet.
    struct confirmed_tick {
        uint64_t t = 0;
        tick_inputs in{};
        bool has_sum = false;
        uint64_t sum = 0;  // of state t + 1
    };
    bool next_confirmed(confirmed_tick& out);
    const sum_report& sums() const { return report_; }
    // Seconds by which the other side's inputs lag behind this side's
    // tick clock: a peer that sends late, however often, falls behind.
    double behind_s() const
    {
        return std::max(0.0, clock_.called() - static_cast<double>(sim_.remote_known())) / ticks_per_second;
    }
    // The smoothed round trip of the network, in milliseconds (0 before any).
    double rtt_ms() const { return rtt_ms_; }

    uint64_t refused() const { return refused_; }
    uint64_t acked() const { return acked_; }
    double rate() const { return rate_; }

private:
    void compare(uint64_t n);
    static sum_slot* find(std::array<sum_slot, 16>& ring, uint64_t n);

    rollback sim_;
    uint64_t acked_ = 0;          // the other side holds this side's inputs 0 .. acked_ - 1
    uint64_t remote_now_ = 0;     // the other side's tick, as last told
    double remote_now_at_ = 0;    // when it was told
    tick_clock clock_;
    double rate_ = 1;
    uint64_t refused_ = 0;
    uint32_t echo_ = 0;           // the newest stamp from the other side
    double echo_at_ = -1;         // when it came (-1: none yet)
    double rtt_ms_ = 0;

    std::array<sum_slot, 16> mine_{};
    std::array<sum_slot, 16> theirs_{};
    uint64_t taken_ = 0;          // confirmed ticks handed out
    uint64_t last_final_n_ = 0;   // the newest final checksum of this side
    uint64_t last_final_sum_ = 0;
    sum_report report_;
};

}  // namespace duel
