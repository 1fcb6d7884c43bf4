// snake_duel's command line: options anywhere, every fault on its own line
// naming the argument, --help alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

// Checks the command-line parser from outside: argument lists go in, and the parsed values or the
// error lines that come back are compared. parse() builds the argument count and array from a
// short list, so a case holds just what follows the program name. One test reads accepted command
// lines field by field; the other runs a table of faulty ones and compares the whole error vector,
// which fixes the wording, number and order of the messages.
duel::parsed_options parse(std::vector<const char*> args)
{
    // args is a by-value copy, so the inserted program name doesn't reach the caller's table.
    args.insert(args.begin(), "snake_duel");
    return duel::parse_options(static_cast<int>(args.size()), args.data());
}

TEST(DuelOptions, OptionsBeforeOrAfterInAnyOrder)
{
    for (const auto& args : std::vector<std::vector<const char*>>{
             {"--trace", "--record", "f.rpl", "--secret", "s p", "--to", "3", "host", "41000"},
             {"host", "41000", "--to", "3", "--secret", "s p", "--record", "f.rpl", "--trace"},
             {"--secret", "s p", "host", "--trace", "41000", "--to", "3", "--record", "f.rpl"}}) {
        const duel::parsed_options p = parse(args);
        // The streamed message is evaluated only when the assertion fails, so errors[0] is never
        // read from an empty vector.
        ASSERT_TRUE(p.errors.empty()) << p.errors[0];
        EXPECT_EQ(p.o.m, duel::mode::host);
        EXPECT_EQ(p.o.port, 41000);
        EXPECT_TRUE(p.o.trace);
        EXPECT_EQ(p.o.record, "f.rpl");
        EXPECT_EQ(p.o.secret, "s p");
        EXPECT_EQ(p.o.to, 3u);
    }
    const duel::parsed_options j = parse({"join", "example.org:7", "--exit-on-desync"});
    ASSERT_TRUE(j.errors.empty());
    EXPECT_EQ(j.o.host, "example.org");
    EXPECT_EQ(j.o.port, 7);
    EXPECT_TRUE(j.o.exit_on_desync);
    // An unknown option next to --help must not keep help from being set; the errors are not
    // looked at here.
    EXPECT_TRUE(parse({"check", "x", "--help", "--bogus"}).o.help);
    const duel::parsed_options s = parse({"--players", "4", "--synctest"});
    ASSERT_TRUE(s.errors.empty());
    EXPECT_EQ(s.o.players, 4);
}

TEST(DuelOptions, EveryFaultNamed)
{
    struct fault {
        std::vector<const char*> args;
        std::vector<std::string> lines;
    };
    // Messages need not follow argument order: with "join h:0 --to 5 --trace --trace" the repeated
    // --trace is reported first, then the port in h:0, then --to.
    const fault cases[] = {
        {{}, {"no command: host PORT, join HOST:PORT, watch HOST:PORT, replay FILE, check FILE or --synctest"}},
        {{"watch", "h:0"}, {"'h:0': '0' is not a port: a number from 1 to 65535"}},
        {{"watch", "h:1", "--to", "3"}, {"--to goes with host only: the host's number holds for all"}},
        {{"join", "127.0.0.300:41000"},
         {"'127.0.0.300:41000': 127.0.0.300 is not an IPv4 address (four numbers from 0 to 255)"}},
        {{"join", "1.2.3:41000"}, {"'1.2.3:41000': 1.2.3 is not an IPv4 address (four numbers from 0 to 255)"}},
        {{"join", ":41000"}, {"':41000' is not HOST:PORT"}},
        {{"host", "65536"}, {"'65536' is not a port: a number from 1 to 65535"}},
        {{"host", "4x"}, {"'4x' is not a port: a number from 1 to 65535"}},
        {{"join", "h:0", "--to", "5", "--trace", "--trace"},
         {"--trace is given twice", "'h:0': '0' is not a port: a number from 1 to 65535",
          "--to goes with host only: the host's number holds for all"}},
        {{"host", "1", "--secret"}, {"--secret needs a text"}},
        {{"host", "1", "--secret", ""}, {"--secret '': from 1 to 64 bytes"}},
        {{"host", "1", "--max-fps", "0"}, {"--max-fps '0': not a number from 1 to 1000"}},
        {{"replay", "f", "--record", "g", "extra"},
         {"'extra': one argument too many", "--record does not go with replay"}},
        {{"-x", "host", "1"}, {"unknown option '-x'"}},
        {{"--synctest", "--players", "5"}, {"--players '5': not a number from 2 to 4"}},
        {{"--synctest", "--players", "1"}, {"--players '1': not a number from 2 to 4"}},
        {{"check", "f", "--players", "3"}, {"--players goes with host and --synctest only: the host's number holds for all"}},
    };
    for (const fault& f : cases) {
        const duel::parsed_options p = parse(f.args);
        // The first case has no arguments, so args[0] may be read only after the empty() test.
        EXPECT_EQ(p.errors, f.lines) << (f.args.empty() ? "(none)" : f.args[0]);
    }
}

}  // namespace
