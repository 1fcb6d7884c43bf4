// The duel's wire, over the session layer (net_session.h): only inputs,
// acknowledgements and checksums travel, and a peer can steer nothing but
// its own snake.
//
// Messages (little-endian), the first byte their kind:
//   start (reliable, host to joining side):  u64 seed
//   inputs (unreliable, each way, at most one a tick):
//     u32 ack     the sender holds the receiver's inputs for ticks 0 .. ack - 1
//     u32 now     the sender's tick
//     u32 first   the tick of the first input carried
//     u8  count   inputs carried: every one the receiver has not acknowledged
//     count x 5 bytes
//     u8  sums    0 or 1
//     sums x (u32 n, u64 checksum of state n)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rollback.h"

namespace duel {

inline constexpr uint8_t message_start = 1;
inline constexpr uint8_t message_inputs = 2;
inline constexpr std::size_t max_inputs_per_message = input_window;
inline constexpr std::size_t max_message = 1 + 12 + 1 + input_bytes * max_inputs_per_message + 1 + 12;

struct inputs_message {
    uint32_t ack = 0;
    uint32_t now = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    std::array<input, max_inputs_per_message> inputs{};
    bool has_sum = false;
    uint32_t sum_n = 0;
    uint64_t sum = 0;
};

std::size_t encode_start(std::span<uint8_t> out, uint64_t seed);
bool decode_start(std::span<const uint8_t> bytes, uint64_t& seed);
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
    match_link(uint64_t seed, int local_player, double now_s);

    rollback& sim() { return sim_; }
    const rollback& sim() const { return sim_; }

    // One message from the other side. False when it is not a well-formed
    // inputs message; inputs it may not give are refused and counted.
    bool receive(std::span<const uint8_t> bytes, double now_s);
    // Runs the ticks the clock has made due (at most a few), with this
    // side's input, after going back for inputs that changed. The clock
    // runs slower while this side is ahead of the other.
    void run(double now_s, const input& local, double rtt_ms);
    // The message to send now.
    std::size_t outgoing(std::span<uint8_t> out) const;

    // The next tick that became confirmed, in order, with its inputs and,
    // after every 60th, the final checksum (also compared with the other
    // side's and offered to it). False when there is none yet.
    struct confirmed_tick {
        uint64_t t = 0;
        std::array<input, 2> in{};
        bool has_sum = false;
        uint64_t sum = 0;  // of state t + 1
    };
    bool next_confirmed(confirmed_tick& out);
    const sum_report& sums() const { return report_; }
    // Seconds since the other side's inputs last advanced.
    double stalled_for(double now_s) const { return now_s - progress_s_; }

    uint64_t refused() const { return refused_; }
    uint64_t acked() const { return acked_; }
    double rate() const { return rate_; }

private:
    struct sum_slot {
        uint64_t n = 0;  // 0: empty
        uint64_t sum = 0;
        bool compared = false;
    };
    void compare(uint64_t n);
    static sum_slot* find(std::array<sum_slot, 16>& ring, uint64_t n);

    rollback sim_;
    uint64_t acked_ = 0;          // the other side holds this side's inputs 0 .. acked_ - 1
    uint64_t remote_now_ = 0;     // the other side's tick, as last told
    double remote_now_at_ = 0;    // when it was told
    double clock_s_;              // the last run
    double due_ = 0;              // ticks due and not yet run
    double rate_ = 1;
    double progress_s_;
    uint64_t refused_ = 0;

    std::array<sum_slot, 16> mine_{};
    std::array<sum_slot, 16> theirs_{};
    uint64_t taken_ = 0;          // confirmed ticks handed out
    uint64_t last_final_n_ = 0;   // the newest final checksum of this side
    uint64_t last_final_sum_ = 0;
    sum_report report_;
};

}  // namespace duel
