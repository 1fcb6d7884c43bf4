// The connection's states around the match: the session node, waiting,
// connecting, a match running over match_link, and every way it ends, in
// words a player understands.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "link.h"
#include "net_session.h"
#include "options.h"
#include "recording.h"
#include "trace.h"
#include "watch.h"

namespace duel {

enum class net_state {
    waiting,         // host: not every player yet
    connecting,      // join: greeting the host
    gathering,       // join: in, waiting for the other players to join
    watching,        // watch: following a match
    watch_waiting,   // watch: in, waiting for a match to begin
    no_answer,       // join: greeting for a while with no answer
    no_host,         // join: the system says nothing listens at HOST:PORT (trying again)
    playing,
    full,            // join: the host has its player
    wrong_secret,    // join: the host holds another secret
    wrong_identity,  // join: the host is not the one pinned
    version,         // join: the host speaks another version
    refused,         // join: the host refused, saying no more
    out_of_sync,     // join: the two sides' checksums differed
};

// A line shown for a while beside the state; some_left and some_lost:
// one player of several, while the others play on.
enum class notice { none, left, lost, out_of_sync, some_left, some_lost };

const char* state_name(net_state s, notice n);

class connection : private watched_match::listener {
public:
    static constexpr double timeout_s = 5;
    static constexpr double no_answer_after_s = 3;
    static constexpr double notice_s = 8;
    static constexpr double retry_after_s = 1;

    connection(const options& o, recording& rec);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // The socket (host) or the address and the socket (join), before any
    // window; false with the reason printed.
    bool open();
    std::string title() const;

    // Reads every datagram waiting, and what follows from them: a match
    // begins, inputs and checksums arrive, a match ends.
    void receive(double now);
    // Runs the ticks due with this side's input and sends it at once;
    // how many ticks ran.
    int run(double now, const input& local);
    // Waits for a datagram until `until` at most.
    void wait(double now, double until) const;

    net_state state(double now) const;
    notice current_notice(double now) const;
    const match_link* link() const { return link_.get(); }
    // watch: the match followed (started() once one has begun).
    const watched_match& watched() const { return watched_; }
    bool is_watcher() const { return watcher_; }
    uint64_t out_of_sync_tick() const { return sync_tick_; }
    // With --exit-on-desync, when the program should end (0: not).
    double end_at() const { return end_at_; }
    bool is_host() const { return host_; }
    const options& opts() const { return o_; }
    // The session layer's smoothed round trip to the host (on the host:
    // to the player with the slowest link, who sets how late everyone's
    // inputs arrive); the last one measured between sessions.
    double rtt_ms() const { return rtt_ms_; }
    int players() const { return players_; }
    // Host: players joined, the host among them.
    int joined() const;
    int my_place() const { return my_place_; }
    int gone_place() const { return gone_place_; }

    // The trace's figures of the threads' time, as play measures them.
    struct timing {
        double work_us = 0, work_max_us = 0, frame_ms = 0;
        int passes = 0;
    };
    void trace(double now, const timing& t) const;
    void print_figures() const;

private:
    bool connect(double now);
    void start_match(const start_message& start, double now);
    void end_match(notice why, double now);
    void take_confirmed();
    void on_event(const NetEvent& e, double now);
    void keep_stats();
    void measure_rtt();
    void on_hello(int peer, uint8_t role, double now);
    // A player of several gone in mid-match: its snake goes on alone.
    void player_gone(int place, notice why, double now);
    void send_places();
    void send_reliable(int peer, std::initializer_list<uint8_t> bytes);
    void match_begins(const start_message& s) override;
    void tick(const match_link::confirmed_tick& c) override;

    const options& o_;
    recording& rec_;
    bool host_;
    bool watcher_;
    int players_;
    watcher_feed watchers_;   // host
    watched_match watched_;   // watch
    NetNode* node_ = nullptr;
    int peer_ = 0;  // join: the host
    // Host: the session peer of each place (-1: free; place 0 is the host).
    std::array<int, max_players> peer_of_{-1, -1, -1, -1};
    int joined_ = 1;    // join: as the host last said, the host among them
    int my_place_ = 0;  // join: as the host last said
    int gone_place_ = 0;  // host: the player a some_left/some_lost notice is of
    // Host: when each session began that has not said its role yet (0:
    // none waiting); one silent for the time-out is let go, so that
    // sessions that never greet cannot hold every place.
    std::array<double, NET_MAX_CLIENTS> unnamed_since_{};
    NetAddress host_address_{};  // the host a player or watcher joins
    std::unique_ptr<match_link> link_;
    net_state base_;
    notice notice_ = notice::none;
    double notice_at_ = 0;
    double connecting_since_ = 0;
    bool host_absent_ = false;  // the last join ended with "no host"
    bool ever_connected_ = false;  // this node's session began (join)
    double retry_at_ = 0;          // join: when to greet again (0: not)
    double last_send_ = 0;
    double last_flush_ = 0;
    uint64_t sync_tick_ = 0;
    uint64_t watched_bad_ = 0;  // watch: the out-of-sync tick already told
    double end_at_ = 0;
    double rtt_ms_ = 0;
    run_figures figures_;
    NetStats earlier_{};  // of the nodes before this one
};

// The words for the state, one line each, into out.
void status_lines(const connection& c, double now, const std::vector<std::string>& addresses,
                  std::vector<std::string>& out);

}  // namespace duel
