// Watching a match: the host streams every confirmed tick of the match, from
// its start, to up to max_watchers watchers over reliable messages, as
// their queues drain; a watcher runs the match from those inputs, fast
// while it catches up and then a few ticks behind, and compares its
// checksums with the host's.
//
// Messages (reliable, host to watcher, little-endian):
//   watch_match:  u64 seed, u16 to, u8 players   a match begins; ticks from 0
//   watch_ticks:  u32 first, u8 count, count ticks of every player's input
//                 (each as in the inputs message, after that player's
//                 input of the tick before, or (0, 0) for the first), u8
//                 sums, sums x (u32 n, u64 checksum): the host's final
//                 checksums of the states first + 1 .. first + count
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "link.h"
#include "net_session.h"

namespace duel {

inline constexpr uint8_t message_watch_match = 6;
inline constexpr uint8_t message_watch_ticks = 7;

struct watch_ticks {
    uint64_t first = 0;
    std::vector<tick_inputs> ticks;
    struct sum {
        uint64_t n, value;
    };
    std::vector<sum> sums;
};
// Ticks first .. first + count - 1 of `players` from `in`, as many as fit
// in one message, with the sums among `sums_of` (the final checksum of
// state n at index n / 60 - 1); how many ticks went in (0: none fit).
std::size_t encode_watch_ticks(std::span<uint8_t> out, int players, uint64_t first,
                               std::span<const tick_inputs> in, std::span<const uint64_t> sums_of,
                               std::size_t& bytes);
bool decode_watch_ticks(std::span<const uint8_t> bytes, int players, watch_ticks& out);

// Why the host cut a watcher off.
enum class cut_reason { none, stalled, flooded };
const char* cut_reason_name(cut_reason r);

// One watcher held to the host's limits: the messages it sends a second,
// and how long its queue of the stream stays full. A watcher whose
// program stops taking the stream while its session lives (its
// keep-alives still come) never acknowledges, so its queue stays full.
class watcher_conduct {
public:
    // Unacknowledged messages a watcher may have while it catches up; one
    // that keeps this many for stall_s is cut off.
    static constexpr int window = 64;
    static constexpr double stall_s = 10;
    // Messages a second a watcher may send before it is cut off.
    static constexpr int flood_per_s = 50;

    watcher_conduct() = default;
    explicit watcher_conduct(double now) : heard_at_(now) {}
    // A message from the watcher.
    void heard(double now);
    // With `unacknowledged` messages to it waiting now: whether it goes.
    cut_reason judge(int unacknowledged, double now);
    // How long its queue has been full (0: not full).
    double full_for(double now) const { return full_since_ < 0 ? 0 : now - full_since_; }
    // Messages in the current second.
    int heard_this_second() const { return heard_; }

private:
    double full_since_ = -1;
    double heard_at_ = 0;
    int heard_ = 0;  // messages in the second from heard_at_
};

// The host's side: who watches, and how far each has been sent.
class watcher_feed {
public:
    static constexpr int window = watcher_conduct::window;
    static constexpr double stall_s = watcher_conduct::stall_s;
    static constexpr int flood_per_s = watcher_conduct::flood_per_s;

    // A watcher cut off, as the trace tells it.
    struct cut {
        int peer = -1;
        cut_reason why = cut_reason::none;
        double full_s = 0;  // stalled: how long its queue was full
        int messages = 0;   // flooded: messages in its last second
    };

    // False when every place is taken.
    bool add(int peer, double now);
    // A message from peer; false when it is not a watcher's.
    bool heard(int peer, double now);
    void remove(int peer);
    bool watching(int peer) const;
    int count() const;
    // The session peer of each watcher, -1 for a free place.
    template <typename F> void each_peer(F&& f) const
    {
        for (const watcher& x : w_)
            if (x.peer >= 0)
                f(x.peer);
    }

    // A match begins: every watcher is told, and streamed from tick 0.
    void begin(NetNode* node, const start_message& start);
    // Keeps the confirmed ticks (with each 60th tick's final checksum) for
    // streaming.
    void confirmed(const match_link::confirmed_tick& c);
    // Sends what each watcher's queue has room for; cuts off one that
    // stalls or floods.
    void pump(NetNode* node, double now);
    // The watchers the last pumps cut off, oldest first; false when none
    // is left to tell.
    bool next_cut(cut& out);

private:
    struct watcher {
        int peer = -1;
        uint64_t sent = 0;         // ticks streamed
        bool told = false;         // of the current match
        double last_send = 0;
        watcher_conduct conduct;
    };
    std::array<watcher, max_watchers> w_{};
    // Cut off and not yet told: at most every place, between two reads.
    std::array<cut, max_watchers> cuts_{};
    std::size_t cuts_count_ = 0;
    bool running_ = false;
    start_message start_{};
    std::vector<tick_inputs> ticks_;
    std::vector<uint64_t> sums_;
};

// The watcher's side: the match run from the host's ticks.
class watched_match {
public:
    // A message from the host; false when it is not well formed.
    bool receive(std::span<const uint8_t> bytes);
    // Runs the ticks due: as fast as `budget_s` allows while more than a
    // few ticks behind, else one a tick of the clock.
    void run(double now, double budget_s);
    bool started() const { return sim_ != nullptr; }
    const match& state() const { return *sim_; }
    // Ticks received and not yet run.
    uint64_t behind() const { return ticks_.size(); }
    uint64_t out_of_sync_at() const { return bad_; }
    uint64_t compared() const { return compared_; }

    // What the recording and the trace are told.
    struct listener {
        virtual ~listener() = default;
        virtual void match_begins(const start_message& s) = 0;
        virtual void tick(const match_link::confirmed_tick& c) = 0;
    };
    void listen(listener* l) { listener_ = l; }

private:
    std::unique_ptr<match> sim_;
    int players_ = 2;
    uint64_t received_ = 0;  // ticks received, every one from 0
    std::deque<tick_inputs> ticks_;
    std::deque<watch_ticks::sum> host_sums_;
    uint64_t bad_ = 0;
    uint64_t compared_ = 0;
    double clock_at_ = -1;
    double owed_ = 0;
    listener* listener_ = nullptr;
};

}  // namespace duel
