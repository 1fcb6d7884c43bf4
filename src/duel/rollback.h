// Rollback over the match: this side's inputs are applied on the tick they
// are sampled, every other player's is predicted as their newest known
// one, and when a real input differs from what was used the match goes
// back to that tick and runs forward again. A tick's save is the match's small record
// (match_record), so going back costs no copy of a body.
//
// Ticks count from 0; state N is the match after ticks 0 .. N - 1. A tick
// is confirmed when every player's input for it is known; the checksum of
// state N, N a multiple of 60, is final once ticks 0 .. N - 1 are confirmed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "match.h"

namespace duel {

inline constexpr uint64_t max_prediction = 15;  // ticks past the others' newest input
inline constexpr uint64_t input_window = 128;   // ticks of inputs and saves kept
inline constexpr uint64_t sum_interval = 60;

// A checksum of state n kept in a ring of slots; n is never 0 for a
// checksum (the first is of state 60), so 0 marks an empty slot.
struct sum_slot {
    uint64_t n = 0;
    uint64_t sum = 0;
    bool compared = false;
};

class rollback {
public:
    // local_player < 0: a side with no player of its own, which only
    // follows the players' inputs.
    rollback(uint64_t seed, int local_player, uint32_t to = winning_score, int players = 2);

    int local_player() const { return local_; }
    int players() const { return players_; }
    // Ticks simulated: the next tick to run.
    uint64_t tick() const { return tick_; }
    // Every other player's inputs known without a gap: ticks 0 ..
    // remote_known() - 1.
    uint64_t remote_known() const { return remote_known_; }
    // The same for one player.
    uint64_t known_of(int player) const { return known_[player]; }
    uint64_t confirmed() const { return remote_known_ < tick_ ? remote_known_ : tick_; }
    // Confirmed ticks whose run needs no going back: those before the
    // first a real input changed, until reconcile() runs them again.
    uint64_t settled() const { return redo_from_ < confirmed() ? redo_from_ : confirmed(); }

    // True while the next tick would predict no more than max_prediction
    // ticks of any other player's input and the inputs kept still reach
    // back to the first one the others have not acknowledged (`acked`).
    bool can_advance(uint64_t acked) const;
    // Runs the next tick with this side's input (ignored without a player).
    void advance(const input& local);

    enum class verdict { fresh, known, refused };
    // Another player's input for tick t. Refused when t is long confirmed
    // (before the inputs kept) or further ahead than this side could use;
    // known when it was known already (a differing copy is ignored: the
    // first word stands).
    verdict remote(int player, uint64_t t, const input& in);
    // Of a two-player match, the other player's.
    verdict remote(uint64_t t, const input& in) { return remote(1 - local_, t, in); }
    // When a real input differed from the one used, goes back and runs the
    // ticks again; how many ticks it went back (0: none).
    uint64_t reconcile();

    // This side's input for tick t, t within the window below tick().
    const input& local_input(uint64_t t) const { return local_in_[t % input_window]; }
    // Another player's input for tick t, t within the window below
    // known_of(player).
    const input& remote_input(int player, uint64_t t) const { return remote_in_[player][t % input_window]; }
    // Every player's input of a confirmed tick.
    tick_inputs confirmed_inputs(uint64_t t) const;
    // The final checksum of state n (a multiple of sum_interval, at most
    // confirmed()), while it is among the latest kept.
    std::optional<uint64_t> final_sum(uint64_t n) const;

    const match& state() const { return *match_; }
    // Goes back `depth` ticks and runs them again with the same inputs;
    // false when the checksum differs from the first run (hidden state).
    bool self_check(uint64_t depth);

    uint64_t rollbacks() const { return rollbacks_; }
    uint64_t deepest() const { return deepest_; }

private:
    input remote_for(int player, uint64_t t) const;
    void run_tick();
    bool is_remote(int p) const { return p != local_; }

    int local_;
    int players_;
    std::unique_ptr<match> match_;
    uint64_t tick_ = 0;
    uint64_t remote_known_ = 0;  // the least of known_ over the other players
    uint64_t redo_from_ = UINT64_MAX;
    std::array<input, input_window> local_in_{};
    // Per player (this side's own slots unused): inputs as told, the tick
    // + 1 each slot holds (0: none), the guesses run, and how far known.
    std::array<std::array<input, input_window>, max_players> remote_in_{};
    std::array<std::array<uint64_t, input_window>, max_players> remote_tick_{};
    std::array<std::array<input, input_window>, max_players> remote_used_{};
    std::array<uint64_t, max_players> known_{};
    std::array<match_record, input_window> saves_{};  // state t before tick t
    std::array<sum_slot, 16> sums_{};
    uint64_t rollbacks_ = 0;
    uint64_t deepest_ = 0;
};

}  // namespace duel
