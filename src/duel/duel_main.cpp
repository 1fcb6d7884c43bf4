// snake_duel: two players, each steering a snake with the pointer as in the
// game, in one match that both machines run from both players' inputs.
//
//   snake_duel [--trace] [--record FILE] host PORT
//   snake_duel [--trace] [--record FILE] join HOST:PORT
//   snake_duel [--trace] --synctest
//   snake_duel replay FILE
//   snake_duel check FILE
//
// With --trace, one line of figures goes to standard output every 250 ms,
// and a "duel-sum tick=N sum=HEX16" line for every confirmed tick N that is
// a multiple of 60.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <SDL.h>

#include "link.h"
#include "main.h"
#include "net_session.h"
#include "oldskool_graphics.h"
#include "replay.h"
#include "rollback.h"
#include "shell_platform.h"
#include "udp.h"

namespace duel {
namespace {

constexpr const char* usage =
    "usage: snake_duel [--trace] [--record FILE] host PORT | snake_duel [--trace] [--record FILE] join HOST:PORT"
    " | snake_duel [--trace] --synctest | snake_duel replay FILE | snake_duel check FILE\n";
constexpr double trace_interval_s = 0.25;
constexpr double timeout_s = 5;
constexpr double out_of_sync_shown_s = 3;
constexpr float other_colour[3] = {1.0f, 0.55f, 0.1f};  // orange beside the white of one's own

enum class mode { host, join, synctest, replay, check };

struct options {
    mode m = mode::host;
    bool trace = false;
    const char* record = nullptr;
    const char* where = nullptr;  // PORT, HOST:PORT or FILE
    uint16_t port = 0;
};

bool parse_port(std::string_view s, uint16_t& port)
{
    if (s.empty() || s.size() > 5)
        return false;
    unsigned n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535)
        return false;
    port = static_cast<uint16_t>(n);
    return true;
}

bool parse_options(int argc, char** argv, options& o)
{
    int i = 1;
    bool synctest = false;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string_view a = argv[i];
        if (a == "--trace" && !o.trace) {
            o.trace = true;
        } else if (a == "--record" && !o.record && i + 1 < argc) {
            o.record = argv[++i];
        } else if (a == "--synctest" && !synctest) {
            synctest = true;
        } else {
            return false;
        }
    }
    if (synctest) {
        o.m = mode::synctest;
        return i == argc && !o.record;
    }
    if (argc - i != 2)
        return false;
    const std::string_view what = argv[i];
    o.where = argv[i + 1];
    if (what == "host") {
        o.m = mode::host;
        return parse_port(o.where, o.port);
    }
    if (what == "join") {
        o.m = mode::join;
        const std::string_view w = o.where;
        const std::size_t colon = w.rfind(':');
        return colon != std::string_view::npos && colon > 0 && parse_port(w.substr(colon + 1), o.port);
    }
    if (what == "replay" || what == "check") {
        o.m = what == "replay" ? mode::replay : mode::check;
        return !o.trace && !o.record;
    }
    return false;
}

double seconds_now() { return static_cast<double>(current_jiffy()) / static_cast<double>(jiffies_per_second()); }

void print_sum(uint64_t n, uint64_t sum)
{
    char line[64];
    std::fwrite(line, 1, format_sum_line(line, sizeof line, n, sum), stdout);
    std::fflush(stdout);
}

// --- Drawing ---------------------------------------------------------------------

// Both snakes, the apple and the words, through the game's own drawing.
class match_view {
public:
    explicit match_view(const snake::hemisphere_data& cap) : cap_vertices_(static_cast<int>(cap.verts.size() / 2))
    {
        for (int i = 0; i < cap_vertices_; ++i)
            cap_colours_.insert(cap_colours_.end(), other_colour, other_colour + 3);
    }

    // `me` is drawn white, the other orange; -1 draws both white.
    void draw_world(OldskoolContext* osk, snake::game_platform& platform, const match& m, int me)
    {
        platform.begin_world();
        platform.draw_apple(m.record().apple);
        for (int p = 0; p < 2; ++p)
            draw_snake(osk, platform, m, p, me >= 0 && p != me);
    }

private:
    void draw_snake(OldskoolContext* osk, snake::game_platform& platform, const match& m, int p, bool coloured)
    {
        const body_record& r = m.record().bodies[p];
        const body_log& log = m.log(p);
        body_verts(log, r, verts_[p]);
        if (inds_length_[p] != r.length()) {
            inds_[p] = snake::make_new_inds(r.length());
            inds_length_[p] = r.length();
        }
        const int vertices = static_cast<int>(verts_[p].size());
        if (coloured) {
            while (body_colours_.size() < 3 * static_cast<std::size_t>(vertices))
                body_colours_.insert(body_colours_.end(), other_colour, other_colour + 3);
            osColorPointer(osk, 3, OS_FLOAT, vertices, 0, body_colours_.data(), 0);
        }
        platform.draw_snake_body(verts_[p], inds_[p]);
        if (coloured)
            osColorPointer(osk, 3, OS_FLOAT, cap_vertices_, 0, cap_colours_.data(), 0);
        const sample& head = sample_at(log, r.head);
        const sample& tail = sample_at(log, r.tail);
        platform.draw_end_cap(head.pos, head.heading, false);
        platform.draw_end_cap(tail.pos, tail.heading, true);
        if (coloured)
            osColorPointer(osk, 3, OS_FLOAT, 0, 0, nullptr, 0);
    }

    int cap_vertices_;
    std::vector<float> cap_colours_;
    std::vector<float> body_colours_;  // grows with the longest snake drawn, never shrinks
    std::array<std::vector<dvec2>, 2> verts_;
    std::array<snake::index_array, 2> inds_;
    std::array<std::size_t, 2> inds_length_{};
};

// Lines of words from the top of the window, 20 pixels apart.
class words {
public:
    explicit words(snake::game_platform& p) : p_(p) { p_.begin_text(); }
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[200];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        p_.draw_text(text, y_);
        y_ += 20;
    }

private:
    snake::game_platform& p_;
    float y_ = 8;
};

void score_words(words& w, const match& m, int me)
{
    const match_record& r = m.record();
    if (me < 0) {
        w.line("left: %u   right: %u", r.score[0], r.score[1]);
    } else {
        w.line("you (white): %u   the other player (orange): %u", r.score[me], r.score[1 - me]);
    }
    if (r.ph != phase::over)
        return;
    if (r.winner < 0)
        w.line("a draw");
    else if (me < 0)
        w.line("%s won", r.winner == 0 ? "left" : "right");
    else
        w.line(r.winner == me ? "you won" : "the other player won");
    if (me >= 0 && (r.ready >> me & 1))
        w.line("waiting for the other player to press space");
    else
        w.line("press space for a new match");
}

// --- The window --------------------------------------------------------------------

struct window {
    snake::platform_session p;
    std::unique_ptr<snake::shell_platform> platform;
    snake::hemisphere_data cap = snake::get_hemisphere_data(30, false);

    bool open(const std::string& title)
    {
        if (!p.open())
            return false;  // the step that failed has said why
        SDL_SetWindowTitle(TG_GetNativeWindow(p.wind), title.c_str());
        platform = std::make_unique<snake::shell_platform>(p.wind, p.osk, p.m, p.input, cap);
        return true;
    }

    input sample_input()
    {
        const snake::pointer_state ptr = platform->pointer();
        const bool space = scancode_down(p.input, static_cast<Scancode>(SDL_SCANCODE_SPACE));
        return quantize(snake::pointer_to_field(ptr.x, ptr.y, ptr.width, ptr.height), space);
    }

    // Waits until `deadline` (seconds) or 16 ms, whichever is sooner, when
    // no frame was drawn: the ticks go on while the window is hidden.
    static void idle_until(double deadline)
    {
        const double wait = deadline - seconds_now();
        if (wait > 0)
            SDL_Delay(static_cast<uint32_t>(std::min(16.0, std::ceil(wait * 1000))));
    }
};

// --- The networked match -------------------------------------------------------------

enum class link_state { waiting, playing, lost };

const char* state_name(link_state s)
{
    switch (s) {
    case link_state::waiting: return "waiting";
    case link_state::playing: return "playing";
    default: return "lost";
    }
}

class net_program {
public:
    explicit net_program(const options& o) : o_(o), host_(o.m == mode::host) {}
    ~net_program()
    {
        net_destroy(node_);
        if (recorder_.is_open() && !recorder_.close())
            std::fprintf(stderr, "snake_duel: writing %s failed\n", o_.record);
    }

    // Before any window: the socket, the address and the record file.
    bool prepare()
    {
        if (host_) {
            NetHostConfig c{};
            c.port = o_.port;
            c.max_clients = 1;
            c.timeout_seconds = timeout_s;
            const NetError e = net_host_create(&c, &node_);
            if (e != NET_OK) {
                if (e == NET_ERROR_PORT_IN_USE)
                    std::fprintf(stderr, "snake_duel: port %u is in use\n", o_.port);
                else
                    std::fprintf(stderr, "snake_duel: cannot open port %u: %s\n", o_.port, net_error_text(e));
                return false;
            }
        } else {
            const NetError e = resolve_address(o_.where, &host_ip_, &o_port_);
            if (e != NET_OK) {
                std::fprintf(stderr, "snake_duel: %s: %s\n", o_.where, net_error_text(e));
                return false;
            }
            if (!connect())
                return false;
        }
        if (o_.record) {
            std::string error;
            if (!recorder_.open(o_.record, error)) {
                std::fprintf(stderr, "snake_duel: %s\n", error.c_str());
                return false;
            }
        }
        return true;
    }

    std::string title() const
    {
        char t[300];
        if (host_)
            std::snprintf(t, sizeof t, "Morrow duel: host on port %u", o_.port);
        else
            std::snprintf(t, sizeof t, "Morrow duel: joined %s", o_.where);
        return t;
    }

    // The whole run in the window; the exit status.
    int run(window& w)
    {
        double next_flush = seconds_now();
        double next_trace = next_flush;
        double sync_failed_at = 0;
        bool keep_running = true;
        while (keep_running) {
            const double now = seconds_now();
            const bool frame_began = w.platform->pump_events() && w.platform->begin_frame();
            const uint64_t jiffy = current_jiffy();
            net_update(node_, jiffy);
            take_events(now);
            if (link_ && !sync_failed_) {
                NetStats stats{};
                net_get_stats(node_, &stats);
                rtt_ms_ = stats.rtt_ms;
                link_->run(now, w.sample_input(), rtt_ms_);
                take_confirmed();
                if (const std::optional<uint64_t> bad = link_->sums().out_of_sync) {
                    sync_failed_ = true;
                    sync_tick_ = *bad;
                    sync_failed_at = now;
                    std::fprintf(stderr, "out of sync at tick %" PRIu64 "\n", sync_tick_);
                } else if (link_->stalled_for(now) > timeout_s) {
                    // Datagrams that carry no progress keep nobody in the match.
                    net_disconnect(node_, 0);
                    lose(NET_REASON_TIMEOUT);
                }
            }
            if (now >= next_flush) {
                if (link_ && !sync_failed_) {
                    uint8_t msg[max_message];
                    const std::size_t n = link_->outgoing(msg);
                    net_send(node_, 0, NET_UNRELIABLE, msg, n);
                }
                net_flush(node_, current_jiffy());
                next_flush = std::max(next_flush + 1.0 / ticks_per_second, now - 1.0 / ticks_per_second);
            }
            if (frame_began) {
                draw(w);
                w.platform->issue_draw();
                w.platform->end_frame();
            }
            if (o_.trace && now >= next_trace) {
                trace(now);
                next_trace = std::max(next_trace + trace_interval_s, now);
            }
            if (w.platform->quit_pressed() || !w.platform->running())
                keep_running = false;
            if (sync_failed_ && now - sync_failed_at > out_of_sync_shown_s)
                keep_running = false;
            if (!host_ && reconnect_at_ > 0 && now >= reconnect_at_ && !connect())
                return 1;
            if (!frame_began)
                window::idle_until(next_flush);
        }
        note_stats();
        if (o_.trace)
            print_stats();
        return sync_failed_ ? 1 : 0;
    }

    const match_link* link() const { return link_.get(); }

private:
    bool connect()
    {
        net_destroy(node_);
        node_ = nullptr;
        NetClientConfig c{};
        c.ip = host_ip_;
        c.port = o_port_;
        c.timeout_seconds = timeout_s;
        const NetError e = net_client_create(&c, &node_);
        if (e != NET_OK) {
            std::fprintf(stderr, "snake_duel: cannot open a socket: %s\n", net_error_text(e));
            return false;
        }
        reconnect_at_ = 0;
        return true;
    }

    void lose(NetDisconnectReason reason)
    {
        note_stats();
        link_.reset();
        state_ = link_state::lost;
        left_ = reason == NET_REASON_GOODBYE;
        if (!host_)
            reconnect_at_ = seconds_now() + 1;
    }

    void start_match(uint64_t seed, double now)
    {
        note_stats();
        link_ = std::make_unique<match_link>(seed, host_ ? 0 : 1, now);
        state_ = link_state::playing;
        left_ = false;
        if (recorder_.is_open())
            recorder_.begin_match(seed);
    }

    void take_events(double now)
    {
        static thread_local NetEvent e;
        while (net_next_event(node_, &e)) {
            switch (e.type) {
            case NET_EVENT_CONNECTED:
                if (host_) {
                    std::random_device rd;
                    const uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ current_jiffy();
                    uint8_t msg[16];
                    net_send(node_, e.peer, NET_RELIABLE, msg, encode_start(msg, seed));
                    start_match(seed, now);
                }
                break;
            case NET_EVENT_MESSAGE: {
                const std::span<const uint8_t> bytes(e.data, e.len);
                uint64_t seed = 0;
                if (!host_ && !link_ && e.channel == NET_RELIABLE && decode_start(bytes, seed))
                    start_match(seed, now);
                else if (link_ && e.channel == NET_UNRELIABLE)
                    link_->receive(bytes, now);
                break;
            }
            case NET_EVENT_DISCONNECTED:
                lose(e.reason);
                break;
            default:
                break;
            }
        }
    }

    void take_confirmed()
    {
        match_link::confirmed_tick c;
        while (link_->next_confirmed(c)) {
            if (recorder_.is_open())
                recorder_.tick(c.in);
            if (c.has_sum) {
                if (recorder_.is_open())
                    recorder_.sum(c.t + 1, c.sum);
                if (o_.trace)
                    print_sum(c.t + 1, c.sum);
            }
        }
    }

    void draw(window& w)
    {
        if (link_)
            view_.draw_world(w.p.osk, *w.platform, link_->sim().state(), link_->sim().local_player());
        else
            w.platform->begin_world();
        words t(*w.platform);
        if (sync_failed_) {
            t.line("out of sync at tick %" PRIu64, sync_tick_);
            return;
        }
        if (link_)
            score_words(t, link_->sim().state(), link_->sim().local_player());
        if (state_ == link_state::lost)
            t.line(left_ ? "the other player left" : "connection lost; reconnecting");
        if (!link_) {
            if (host_)
                t.line("waiting for a player on port %u", o_.port);
            else
                t.line("connecting to %s", o_.where);
        }
    }

    // The figures of the run so far, one line.
    void print_stats()
    {
        NetStats n{};
        net_get_stats(node_, &n);
        std::printf("duel-stats role=%s ticks=%" PRIu64 " rollbacks=%" PRIu64 " deepest=%" PRIu64
                    " refused=%" PRIu64 " sums_compared=%" PRIu64 " sums_equal=%" PRIu64 " datagrams_sent=%" PRIu64
                    " bytes_sent=%" PRIu64 " datagrams_received=%" PRIu64 " bytes_received=%" PRIu64 "\n",
                    host_ ? "host" : "join", stats_.ticks, stats_.rollbacks, stats_.deepest, stats_.refused,
                    stats_.compared, stats_.equal, n.datagrams_sent, n.bytes_sent, n.datagrams_received,
                    n.bytes_received);
        std::fflush(stdout);
    }

    // Keeps the figures of a match that ends.
    void note_stats()
    {
        if (!link_)
            return;
        stats_.ticks += link_->sim().tick();
        stats_.rollbacks += link_->sim().rollbacks();
        stats_.deepest = std::max(stats_.deepest, link_->sim().deepest());
        stats_.refused += link_->refused();
        stats_.compared += link_->sums().compared;
        stats_.equal += link_->sums().equal;
    }

    void trace(double now)
    {
        const uint64_t t_ms = static_cast<uint64_t>(now * 1000);
        char self[64] = "-,-";
        char peer[64] = "-,-";
        char apple[64] = "-,-";
        unsigned score_self = 0, score_peer = 0;
        uint64_t tick = 0;
        if (link_) {
            const match& m = link_->sim().state();
            const int me = link_->sim().local_player();
            const dvec2 a = sample_at(m.log(me), m.record().bodies[me].head).pos;
            const dvec2 b = sample_at(m.log(1 - me), m.record().bodies[1 - me].head).pos;
            std::snprintf(self, sizeof self, "%.6f,%.6f", a[0], a[1]);
            std::snprintf(peer, sizeof peer, "%.6f,%.6f", b[0], b[1]);
            std::snprintf(apple, sizeof apple, "%.6f,%.6f", m.record().apple[0], m.record().apple[1]);
            score_self = m.record().score[me];
            score_peer = m.record().score[1 - me];
            tick = link_->sim().tick();
        }
        std::printf("duel t_ms=%" PRIu64 " role=%s state=%s self=%s peer=%s apple=%s score=%u:%u rtt_ms=%.1f "
                    "tick=%" PRIu64 "\n",
                    t_ms, host_ ? "host" : "join", state_name(link_ ? link_state::playing : state_), self, peer,
                    apple, score_self, score_peer, rtt_ms_, tick);
        std::fflush(stdout);
    }

    const options& o_;
    bool host_;
    NetNode* node_ = nullptr;
    uint32_t host_ip_ = 0;
    uint16_t o_port_ = 0;
    double reconnect_at_ = 0;
    std::unique_ptr<match_link> link_;
    link_state state_ = link_state::waiting;
    bool left_ = false;
    bool sync_failed_ = false;
    uint64_t sync_tick_ = 0;
    double rtt_ms_ = 0;
    struct {
        uint64_t ticks, rollbacks, deepest, refused, compared, equal;
    } stats_{};
    replay_writer recorder_;
    match_view view_{snake::get_hemisphere_data(30, false)};
};

// --- One process, no network -----------------------------------------------------------

// The other player of --synctest: a point going round the field, its
// inputs arriving a few ticks late so that the rollback runs too.
input scripted(uint64_t t)
{
    const double a = static_cast<double>(t % 600) / 600 * 2 * snake::pi;
    return quantize(dvec2(0.667 + 0.45 * std::cos(a), 0.5 + 0.35 * std::sin(a)), t % 900 < 30);
}
constexpr uint64_t synctest_delay = 4;
constexpr uint64_t synctest_depth = 8;

int run_synctest(window& w, const options& o)
{
    rollback sim(0x5eed, 0);
    match_view view(w.cap);
    double clock = seconds_now();
    double due = 0;
    double next_trace = clock;
    while (true) {
        const double now = seconds_now();
        const bool frame_began = w.platform->pump_events() && w.platform->begin_frame();
        due = std::min(8.0, due + (now - clock) * ticks_per_second);
        clock = now;
        const input local = w.sample_input();
        while (due >= 1) {
            due -= 1;
            const uint64_t t = sim.tick();
            if (t >= synctest_delay)
                sim.remote(t - synctest_delay, scripted(t - synctest_delay));
            sim.reconcile();
            sim.advance(local);
            if (!sim.self_check(synctest_depth)) {
                std::fprintf(stderr, "out of sync at tick %" PRIu64 "\n", sim.tick());
                return 1;
            }
            if (o.trace && sim.tick() % sum_interval == 0)
                print_sum(sim.tick(), sim.state().checksum());
        }
        if (frame_began) {
            view.draw_world(w.p.osk, *w.platform, sim.state(), 0);
            words t(*w.platform);
            score_words(t, sim.state(), 0);
            t.line("synctest: going back %u ticks on every tick", static_cast<unsigned>(synctest_depth));
            w.platform->issue_draw();
            w.platform->end_frame();
        }
        if (o.trace && now >= next_trace) {
            std::printf("duel t_ms=%" PRIu64 " role=synctest tick=%" PRIu64 " rollbacks=%" PRIu64 "\n",
                        static_cast<uint64_t>(now * 1000), sim.tick(), sim.rollbacks());
            std::fflush(stdout);
            next_trace = std::max(next_trace + trace_interval_s, now);
        }
        if (w.platform->quit_pressed() || !w.platform->running())
            return 0;
        if (!frame_began)
            window::idle_until(clock + 1.0 / ticks_per_second);
    }
}

int run_check(const char* path)
{
    replay r;
    std::string error;
    if (!load_replay(path, r, error)) {
        std::fprintf(stderr, "snake_duel: %s: %s\n", path, error.c_str());
        return 1;
    }
    const check_result c = check_replay(r, stdout);
    std::fflush(stdout);
    if (!c.in_sync) {
        std::fprintf(stderr, "replay out of sync at tick %" PRIu64 "\n", c.bad_tick);
        return 1;
    }
    return 0;
}

int run_replay(window& w, const replay& r)
{
    match_view view(w.cap);
    std::size_t which = 0;
    std::size_t t = 0;
    auto sim = std::make_unique<match>(r.matches.empty() ? 0 : r.matches[0].seed);
    double clock = seconds_now();
    double due = 0;
    while (true) {
        const double now = seconds_now();
        const bool frame_began = w.platform->pump_events() && w.platform->begin_frame();
        due = std::min(8.0, due + (now - clock) * ticks_per_second);
        clock = now;
        while (due >= 1 && which < r.matches.size()) {
            due -= 1;
            if (t == r.matches[which].ticks.size()) {
                if (which + 1 == r.matches.size())
                    break;
                ++which;
                t = 0;
                sim = std::make_unique<match>(r.matches[which].seed);
                continue;
            }
            sim->tick(r.matches[which].ticks[t++]);
        }
        if (frame_began) {
            view.draw_world(w.p.osk, *w.platform, *sim, -1);
            words text(*w.platform);
            score_words(text, *sim, -1);
            const bool done = which >= r.matches.size() || (which + 1 == r.matches.size() && t == r.matches[which].ticks.size());
            text.line(done ? "end of the replay; q ends" : "replay");
            w.platform->issue_draw();
            w.platform->end_frame();
        }
        if (w.platform->quit_pressed() || !w.platform->running())
            return 0;
        if (!frame_began)
            window::idle_until(clock + 1.0 / ticks_per_second);
    }
}

int run(const options& o)
{
    if (o.m == mode::check)
        return run_check(o.where);
    replay r;
    if (o.m == mode::replay) {
        std::string error;
        if (!load_replay(o.where, r, error)) {
            std::fprintf(stderr, "snake_duel: %s: %s\n", o.where, error.c_str());
            return 1;
        }
    }
    if (!init_sockets()) {
        std::fputs("snake_duel: the network is not available\n", stderr);
        return 1;
    }
    struct sockets_down {
        ~sockets_down() { shutdown_sockets(); }
    } sockets_guard;

    std::unique_ptr<net_program> net;
    std::string title = "Morrow duel: synctest";
    if (o.m == mode::host || o.m == mode::join) {
        net = std::make_unique<net_program>(o);
        if (!net->prepare())
            return 1;
        title = net->title();
    } else if (o.m == mode::replay) {
        title = std::string("Morrow duel: replay of ") + o.where;
    }
    window w;
    if (!w.open(title))
        return 1;
    int status = 0;
    switch (o.m) {
    case mode::synctest: status = run_synctest(w, o); break;
    case mode::replay: status = run_replay(w, r); break;
    default: status = net->run(w); break;
    }
    net.reset();  // the goodbye goes out before the window closes
    w.p.shutdown();
    return status;
}

}  // namespace
}  // namespace duel

int main(int argc, char** argv)
{
    duel::options o;
    if (!duel::parse_options(argc, argv, o)) {
        std::fputs(duel::usage, stderr);
        return 2;
    }
    SDL_SetMainReady();
    try {
        return duel::run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    } catch (...) {
        std::fputs("error: unknown failure\n", stderr);
    }
    return 1;
}
