// snake_duel: two to four players, each steering a snake with the pointer
// as in the game, in one match that every machine runs from every
// player's input, and watchers who follow it.
// `snake_duel --help` tells how to call it.
//
// The program, piece by piece:
//   options.*      the command line
//   connection.*   the session and the states around a match, in words
//   link.*         one side of a running match: rollback, the wire, checksums
//   watch.*        watchers: the host's stream of confirmed ticks, the watcher's run
//   play.*         a networked run: frames, ticks and the network between them
//   screen.*       drawing: the field, its border, the snakes' colours, words
//   recording.*    --record, written as the match goes
//   ending.*       SIGTERM and SIGINT end the run as closing the window does
//   trace.*        --trace lines and the run's figures
//   viewer.*       `replay`: a recording played back
//   synctest.*     --synctest: the rollback checked against itself
//   replay.*       the recording's format and `check`
//   window.h       the window, the pointer and keys as a player's input
#include <cstdio>
#include <exception>
#include <memory>

#include <SDL.h>

#include "connection.h"
#include "ending.h"
#include "options.h"
#include "play.h"
#include "recording.h"
#include "replay.h"
#include "synctest.h"
#include "udp.h"
#include "viewer.h"
#include "window.h"

namespace duel {
namespace {

// `check FILE`: the recording re-run in one pass; see verdict_of for what it
// prints and the status.
int run_check(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "snake_duel: cannot open %s\n", path.c_str());
        return 1;
    }
    const check_result c = check_replay(f, stdout);
    std::fclose(f);
    const check_verdict v = verdict_of(c);
    if (v.to_stdout)
        std::printf("%s\n", v.line.c_str());
    else if (!c.in_sync)
        std::fprintf(stderr, "%s\n", v.line.c_str());
    else
        std::fprintf(stderr, "snake_duel: %s: %s\n", path.c_str(), v.line.c_str());
    std::fflush(stdout);
    return v.status;
}

int run_network(const options& o)
{
    recording rec(o.record);
    auto c = std::make_unique<connection>(o, rec);
    if (!c->open() || !rec.open())
        return 1;
    window w;
    if (!w.open(c->title()))
        return 1;
    int status = 0;
    {
        end_on_signals signals;  // after the window's own, so that it is this one that hears them
        status = run_play(w, *c, rec);
        rec.close();
    }
    c.reset();  // the goodbye goes out before the window closes
    w.p.shutdown();
    return status;
}

int run_window(const options& o)
{
    replay r;
    std::string title = "Morrow duel: synctest";
    if (o.m == mode::replay) {
        std::string error;
        if (!load_replay(o.where.c_str(), r, error) && !r.cut_short) {
            std::fprintf(stderr, "snake_duel: %s: %s\n", o.where.c_str(), error.c_str());
            return 1;
        }
        title = "Morrow duel: replay of " + o.where;
    }
    window w;
    if (!w.open(title))
        return 1;
    const int status = o.m == mode::replay ? run_viewer(w, r) : run_synctest(w, o);
    w.p.shutdown();
    return status;
}

int run(const options& o)
{
    if (o.m == mode::check)
        return run_check(o.where);
    if (!init_sockets()) {
        std::fputs("snake_duel: the network is not available\n", stderr);
        return 1;
    }
    struct sockets_down {
        ~sockets_down() { shutdown_sockets(); }
    } sockets_guard;
    if (o.m == mode::host || o.m == mode::join || o.m == mode::watch)
        return run_network(o);
    return run_window(o);
}

}  // namespace
}  // namespace duel

int main(int argc, char** argv)
{
    const duel::parsed_options p = duel::parse_options(argc, argv);
    if (p.o.help) {
        std::fputs(duel::help_text, stdout);
        return 0;
    }
    if (!p.errors.empty()) {
        for (const std::string& e : p.errors)
            std::fprintf(stderr, "snake_duel: %s\n", e.c_str());
        std::fputs(duel::usage_line, stderr);
        return 2;
    }
    SDL_SetMainReady();
    try {
        return duel::run(p.o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    } catch (...) {
        std::fputs("error: unknown failure\n", stderr);
    }
    return 1;
}
