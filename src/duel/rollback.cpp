#include "rollback.h"

namespace duel {

rollback::rollback(uint64_t seed, int local_player, uint32_t to)
    : local_(local_player), match_(std::make_unique<match>(seed, to))
{
}

input rollback::remote_for(uint64_t t) const
{
    const uint64_t slot = t % input_window;
    if (remote_tick_[slot] == t + 1)
        return remote_in_[slot];
    if (remote_known_ > 0)
        return remote_in_[(remote_known_ - 1) % input_window];
    return neutral_input(1 - local_);
}

bool rollback::can_advance(uint64_t acked) const
{
    return tick_ < remote_known_ + max_prediction && tick_ + 1 < acked + input_window;
}

void rollback::run_tick()
{
    const uint64_t t = tick_;
    saves_[t % input_window] = match_->record();
    const input other = remote_for(t);
    remote_used_[t % input_window] = other;
    std::array<input, 2> in;
    in[local_] = local_in_[t % input_window];
    in[1 - local_] = other;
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

rollback::verdict rollback::remote(uint64_t t, const input& in)
{
    if (t < remote_known_)
        return verdict::known;
    // Slots hold ticks remote_known_ .. remote_known_ + window - 1, and a
    // tick more than the prediction limit past this side is of no use yet.
    if (t >= remote_known_ + input_window || t > tick_ + 2 * max_prediction)
        return verdict::refused;
    const uint64_t slot = t % input_window;
    if (remote_tick_[slot] == t + 1)
        return verdict::known;
    remote_in_[slot] = in;
    remote_tick_[slot] = t + 1;
    while (remote_tick_[remote_known_ % input_window] == remote_known_ + 1)
        ++remote_known_;
    // The ticks already run with a guess: the first whose guess was wrong.
    for (uint64_t u = t; u < tick_ && u < remote_known_; ++u)
        if (!(remote_used_[u % input_window] == remote_in_[u % input_window])) {
            if (u < redo_from_)
                redo_from_ = u;
            break;
        }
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

std::array<input, 2> rollback::confirmed_inputs(uint64_t t) const
{
    std::array<input, 2> in;
    in[local_] = local_in_[t % input_window];
    in[1 - local_] = remote_in_[t % input_window];
    return in;
}

std::optional<uint64_t> rollback::final_sum(uint64_t n) const
{
    if (n == 0 || n % sum_interval != 0 || n > confirmed() || redo_from_ < n)
        return std::nullopt;
    const sum_slot& s = sums_[(n / sum_interval) % sums_.size()];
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
