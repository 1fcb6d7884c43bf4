/*
 * Keeps one match running ahead on guessed inputs and repairs it when the real ones arrive.
 * advance() runs a tick, remote() stores an input and only marks the earliest wrong guess, and
 * reconcile() then restores the save of that tick and runs forward again. Inputs and saves live in
 * rings indexed by tick modulo input_window, so can_advance() must be asked before advance() to
 * keep needed slots from being overwritten.
 */
#include "rollback.h"

#include <algorithm>

namespace duel {

rollback::rollback(uint64_t seed, int local_player, uint32_t to, int players)
    : local_(local_player), players_(players), match_(std::make_unique<match>(seed, to, players))
{
    TG_ASSERT(local_player < players);
}

input rollback::remote_for(int p, uint64_t t) const
{
    const uint64_t slot = t % input_window;
    // The slot is shared by ticks 128 apart; the stored t + 1 tells which one it holds. Slot 5
    // with 134 holds tick 133, not 5.
    if (remote_tick_[p][slot] == t + 1)
        return remote_in_[p][slot];
    if (known_[p] > 0)
        return remote_in_[p][(known_[p] - 1) % input_window];
    return neutral_input(p, players_);
}

bool rollback::can_advance(uint64_t acked) const
{
    // With inputs known below tick 100, ticks up to 114 may run.
    return tick_ < remote_known_ + max_prediction && tick_ + 1 < acked + input_window;
}

void rollback::run_tick()
{
    const uint64_t t = tick_;
    const uint64_t slot = t % input_window;
    // Saved before the tick runs; a re-run passes here too and replaces saves made from wrong
    // guesses.
    saves_[slot] = match_->record();
    tick_inputs in{};
    for (int p = 0; p < players_; ++p) {
        if (is_remote(p)) {
            in[p] = remote_for(p, t);
            remote_used_[p][slot] = in[p];
        } else {
            in[p] = local_in_[slot];
        }
    }
    match_->tick(in);
    ++tick_;
    if (tick_ % sum_interval == 0)
        sums_[(tick_ / sum_interval) % sums_.size()] = {tick_, match_->checksum(), false};
}

void rollback::advance(const input& local)
{
    local_in_[tick_ % input_window] = local;
    run_tick();
}

rollback::verdict rollback::remote(int p, uint64_t t, const input& in)
{
    TG_ASSERT(p >= 0 && p < players_ && is_remote(p));
    uint64_t& known = known_[p];
    if (t < known)
        return verdict::known;
    // Slots hold ticks known .. known + window - 1, and a tick more than
    // the prediction limit past this side is of no use yet.
    if (t >= known + input_window || t > tick_ + 2 * max_prediction)
        return verdict::refused;
    const uint64_t slot = t % input_window;
    if (remote_tick_[p][slot] == t + 1)
        return verdict::known;
    remote_in_[p][slot] = in;
    remote_tick_[p][slot] = t + 1;
    // Inputs may come out of order: with known at 11, tick 12 waits in its slot until 11 arrives,
    // then known moves to 13.
    while (remote_tick_[p][known % input_window] == known + 1)
        ++known;
    // The ticks already run with a guess: the first whose guess was wrong.
    for (uint64_t u = t; u < tick_ && u < known; ++u)
        if (!(remote_used_[p][u % input_window] == remote_in_[p][u % input_window])) {
            redo_from_ = std::min(redo_from_, u);
            break;
        }
    uint64_t least = UINT64_MAX;
    for (int q = 0; q < players_; ++q)
        if (is_remote(q))
            least = std::min(least, known_[q]);
    remote_known_ = least;
    return verdict::fresh;
}

uint64_t rollback::reconcile()
{
    if (redo_from_ == UINT64_MAX)
        return 0;
    const uint64_t from = redo_from_;
    redo_from_ = UINT64_MAX;
    if (from >= tick_)
        return 0;
    const uint64_t depth = tick_ - from;
    match_->restore(saves_[from % input_window]);
    const uint64_t end = tick_;
    tick_ = from;
    while (tick_ < end)
        run_tick();
    ++rollbacks_;
    if (depth > deepest_)
        deepest_ = depth;
    return depth;
}

tick_inputs rollback::confirmed_inputs(uint64_t t) const
{
    tick_inputs in{};
    const uint64_t slot = t % input_window;
    for (int p = 0; p < players_; ++p)
        in[p] = is_remote(p) ? remote_in_[p][slot] : local_in_[slot];
    return in;
}

std::optional<uint64_t> rollback::final_sum(uint64_t n) const
{
    // A wrong guess before n makes its sum stale until reconcile() has run.
    if (n == 0 || n % sum_interval != 0 || n > confirmed() || redo_from_ < n)
        return std::nullopt;
    const sum_slot& s = sums_[(n / sum_interval) % sums_.size()];
    // States 960 and 1920 share a slot, so an older sum may be gone.
    if (s.n != n)
        return std::nullopt;
    return s.sum;
}

bool rollback::self_check(uint64_t depth)
{
    if (depth > tick_)
        depth = tick_;
    if (depth == 0)
        return true;
    const uint64_t before = match_->checksum();
    const uint64_t end = tick_;
    match_->restore(saves_[(end - depth) % input_window]);
    tick_ = end - depth;
    while (tick_ < end)
        run_tick();
    return match_->checksum() == before;
}

}  // namespace duel
