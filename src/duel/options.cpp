/*
 * Turns the argument vector into a mode, its target and its settings, and gathers complaints as
 * text instead of stopping at the first. One pass over argv stores options as they come and sets
 * other words aside; the command is then chosen from those words and its argument is split and
 * checked. Tests of which options fit which command come last, because the command may stand after
 * its options. Fields can be filled while errors is not empty, so a caller must look at errors
 * before relying on them.
 */
#include "options.h"

#include <cstring>

#include "match.h"
#include "net_session.h"

namespace duel {

// The adjacent literals join into one string that brings its own newline. Its command list is
// separate from the one parse_options compares against, so a new command has to be added in both.
const char* const usage_line =
    "usage: snake_duel host PORT | join HOST:PORT | watch HOST:PORT | replay FILE | check FILE | --synctest"
    " [--players N] [--secret TEXT] [--to N] [--record FILE] [--trace] [--exit-on-desync] [--max-fps N] [--help]\n";

// The limits quoted here are plain text, while parse_options takes those of --to and --players
// from constants; changing a constant does not change this text.
const char* const help_text =
    "snake_duel: the snake game for two to four players over the network.\n"
    "\n"
    "  snake_duel host PORT          wait for the other players on PORT\n"
    "  snake_duel join HOST:PORT     join a host (HOST a name or an IPv4 address)\n"
    "  snake_duel watch HOST:PORT    watch the host's match, from its start, a few ticks behind\n"
    "  snake_duel replay FILE        show a recorded match\n"
    "  snake_duel check FILE         re-run a recorded match and compare its checksums\n"
    "  snake_duel --synctest         one player against scripted ones, going back 8 ticks on every tick\n"
    "\n"
    "Options, before or after the command:\n"
    "  --secret TEXT     host, join and watch: only a player or watcher with the same TEXT may join\n"
    "  --players N       host and --synctest: N players in the match, 2 to 4 (2 by default)\n"
    "  --to N            host: the first to N apples wins (1 to 1000, 10 by default)\n"
    "  --record FILE     host, join and watch: record the matches to FILE\n"
    "  --trace           print figures every 250 ms and a checksum line every 60 ticks\n"
    "  --exit-on-desync  end with status 1 when the two sides go out of sync\n"
    "  --max-fps N       draw at most N frames a second, 60 by default (the match keeps 60 ticks a second)\n"
    "  --help            this text\n"
    "\n"
    "In the window: the pointer steers, space starts the next match, q ends.\n"
    "In a replay: space pauses, 1 2 3 4 play at 1/2, 1, 2 and 4 times, the right arrow steps while paused.\n"
    "\n"
    "check exits with 0 when the recording is complete and in sync, 3 when it ends without\n"
    "its end (it is checked as far as it goes), 1 when it is out of sync, corrupt or not a recording.\n";

namespace {

// Reads plain decimal digits: a sign, a space or a trailing letter fails. out is written only on
// success, so a caller's default survives bad input.
bool parse_count(const std::string& s, unsigned lo, unsigned hi, unsigned& out)
{
    // At most seven digits means at most 9999999, so n cannot overflow in the loop. Leading zeros
    // count towards the length: "0000010" is 10, one more zero is refused.
    if (s.empty() || s.size() > 7)
        return false;
    unsigned n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n < lo || n > hi)
        return false;
    out = n;
    return true;
}

}  // namespace

bool parse_port(const std::string& s, uint16_t& port)
{
    unsigned n = 0;
    // Five characters are enough for 65535, so "00080" is port 80 but "000080" is refused. The
    // upper bound also makes the cast to 16 bits lossless.
    if (s.size() > 5 || !parse_count(s, 1, 65535, n))
        return false;
    port = static_cast<uint16_t>(n);
    return true;
}

namespace {

// Only digits and dots: meant as an IPv4 address, so it must be one.
bool dotted(const std::string& h)
{
    return !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
}

bool dotted_ipv4(const std::string& h)
{
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t dot = h.find('.', at);
        // After a trailing dot, at equals the length of h, where substr still gives an empty
        // string rather than throwing; the empty part then fails, so "1.2.3.4." is no address.
        const std::string part = h.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        unsigned v = 0;
        if (part.empty() || part.size() > 3 || !parse_count(part, 0, 255, v))
            return false;
        ++parts;
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    return parts == 4;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

parsed_options parse_options(int argc, const char* const* argv)
{
    parsed_options r;
    // An alias into the result, so everything stored through o leaves with r.
    options& o = r.o;
    std::vector<std::string> words;
    bool synctest = false, players_given = false, to_given = false, fps_given = false, record_given = false, secret_given = false;
    // A repeated option is reported but still read, so the later valid value replaces the earlier
    // one.
    auto twice = [&](bool& given, const std::string& name) {
        if (given)
            r.errors.push_back(name + " is given twice");
        given = true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like: in "--secret -x" the secret is "-x".
        // Moving i, captured by reference, keeps the loop from reading the value again as an
        // option or a word.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                r.errors.push_back(a + " needs " + what);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--trace") {
            // The field itself remembers whether the option was seen, so twice works on a copy and
            // no extra flag is needed.
            bool g = o.trace;
            twice(g, a);
            o.trace = true;
        } else if (a == "--exit-on-desync") {
            bool g = o.exit_on_desync;
            twice(g, a);
            o.exit_on_desync = true;
        } else if (a == "--synctest") {
            twice(synctest, a);
        } else if (a == "--record") {
            twice(record_given, a);
            if (const char* v = value("a file name")) {
                o.record = v;
                if (o.record.empty())
                    r.errors.push_back("--record needs a file name, not ''");
            }
        } else if (a == "--secret") {
            twice(secret_given, a);
            if (const char* v = value("a text")) {
                o.secret = v;
                // size() counts bytes, not letters, so a text with multi-byte characters reaches
                // the limit sooner.
                if (o.secret.empty() || o.secret.size() > NET_MAX_SECRET)
                    r.errors.push_back("--secret " + quoted(o.secret) + ": from 1 to " +
                                       std::to_string(NET_MAX_SECRET) + " bytes");
            }
        } else if (a == "--to") {
            twice(to_given, a);
            if (const char* v = value("a number of apples")) {
                unsigned n = 0;
                // The default number of apples is not filled in here: without a valid --to the
                // field stays 0.
                if (parse_count(v, 1, max_winning_score, n))
                    o.to = n;
                else
                    r.errors.push_back("--to " + quoted(v) + ": not a number from 1 to " +
                                       std::to_string(max_winning_score));
            }
        } else if (a == "--players") {
            twice(players_given, a);
            if (const char* v = value("a number of players")) {
                unsigned n = 0;
                if (parse_count(v, min_players, max_players, n))
                    o.players = static_cast<int>(n);
                else
                    r.errors.push_back("--players " + quoted(v) + ": not a number from " +
                                       std::to_string(min_players) + " to " + std::to_string(max_players));
            }
        } else if (a == "--max-fps") {
            twice(fps_given, a);
            if (const char* v = value("a number of frames")) {
                unsigned n = 0;
                if (parse_count(v, 1, 1000, n))
                    o.max_fps = static_cast<int>(n);
                else
                    r.errors.push_back("--max-fps " + quoted(v) + ": not a number from 1 to 1000");
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is too short for this test and is kept as a word. A negative number lands
            // here too, unless an option before it took it as its value.
            r.errors.push_back("unknown option " + quoted(a));
        } else {
            words.push_back(a);
        }
    }
    // Help skips the checks of command and combinations, so "--help" alone does not complain of a
    // missing command. Errors from the pass above stay in the result.
    if (o.help)
        return r;

    if (synctest) {
        o.m = mode::synctest;
        for (const std::string& w : words)
            r.errors.push_back(quoted(w) + ": --synctest takes no command");
    } else if (words.empty()) {
        r.errors.push_back("no command: host PORT, join HOST:PORT, watch HOST:PORT, replay FILE, check FILE or --synctest");
    } else {
        const std::string& what = words[0];
        if (what == "host")
            o.m = mode::host;
        else if (what == "join")
            o.m = mode::join;
        else if (what == "watch")
            o.m = mode::watch;
        else if (what == "replay")
            o.m = mode::replay;
        else if (what == "check")
            o.m = mode::check;
        else
            r.errors.push_back(quoted(what) + " is not a command: host, join, watch, replay or check");
        // An unknown command leaves the mode at none, which also keeps the checks further down
        // quiet: one mistake, one message.
        if (o.m != mode::none) {
            if (words.size() < 2) {
                const char* arg = o.m == mode::host                             ? "a PORT"
                                  : o.m == mode::join || o.m == mode::watch ? "HOST:PORT"
                                                                            : "a FILE";
                r.errors.push_back(what + " needs " + arg);
            } else {
                o.where = words[1];
                for (std::size_t k = 2; k < words.size(); ++k)
                    r.errors.push_back(quoted(words[k]) + ": one argument too many");
            }
        }
        if (o.m == mode::host && !o.where.empty() && !parse_port(o.where, o.port))
            r.errors.push_back(quoted(o.where) + " is not a port: a number from 1 to 65535");
        if ((o.m == mode::join || o.m == mode::watch) && !o.where.empty()) {
            // The last colon divides the two: "example:4000" gives host "example" and port "4000".
            // A colon at position 0 would leave no host; nothing after the colon gives an empty
            // port, which parse_port refuses.
            const std::size_t colon = o.where.rfind(':');
            if (colon == std::string::npos || colon == 0) {
                r.errors.push_back(quoted(o.where) + " is not HOST:PORT");
            } else {
                o.host = o.where.substr(0, colon);
                const std::string port = o.where.substr(colon + 1);
                // A host with any other character passes as a name without further checks.
                // "10.0.0:4000" is refused here, since its host has just three parts.
                if (dotted(o.host) && !dotted_ipv4(o.host))
                    r.errors.push_back(quoted(o.where) + ": " + o.host +
                                       " is not an IPv4 address (four numbers from 0 to 255)");
                if (!parse_port(port, o.port))
                    r.errors.push_back(quoted(o.where) + ": " + quoted(port) +
                                       " is not a port: a number from 1 to 65535");
            }
        }
    }
    const bool net = o.m == mode::host || o.m == mode::join || o.m == mode::watch;
    if (!net && o.m != mode::none) {
        // With the network modes and none ruled out, replay is what remains after the first two
        // tests.
        const char* name = o.m == mode::synctest ? "--synctest" : o.m == mode::check ? "check" : "replay";
        if (record_given)
            r.errors.push_back(std::string("--record does not go with ") + name);
        if (secret_given)
            r.errors.push_back(std::string("--secret does not go with ") + name);
        if (o.exit_on_desync)
            r.errors.push_back(std::string("--exit-on-desync does not go with ") + name);
        // Unlike the three options above, --trace is accepted with --synctest, hence the narrower
        // test.
        if (o.trace && (o.m == mode::check || o.m == mode::replay))
            r.errors.push_back(std::string("--trace does not go with ") + name);
    }
    // The flag is tested rather than o.to, because a malformed number leaves o.to at 0 and the
    // misplaced option would go unnoticed.
    if (to_given && o.m != mode::host && o.m != mode::none)
        r.errors.push_back("--to goes with host only: the host's number holds for all");
    if (players_given && o.m != mode::synctest && o.m != mode::host && o.m != mode::none)
        r.errors.push_back("--players goes with host and --synctest only: the host's number holds for all");
    if (fps_given && o.m == mode::check)
        r.errors.push_back("--max-fps does not go with check");
    return r;
}

}  // namespace duel
