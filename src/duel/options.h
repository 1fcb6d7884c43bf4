// The command line of snake_duel: a command with its argument and options
// in any order, each malformed argument named on a line of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace duel {

enum class mode { none, host, join, watch, synctest, replay, check };

struct options {
    mode m = mode::none;
    bool help = false;
    bool trace = false;
    bool exit_on_desync = false;
    std::string record;   // --record FILE, empty when not given
    std::string secret;   // --secret TEXT, empty when not given
    uint32_t to = 0;      // --to N; 0 when not given
    int max_fps = 60;     // --max-fps N
    int players = 2;      // --players N
    std::string where;    // PORT, HOST:PORT or FILE as given
    std::string host;     // join and watch: HOST
    uint16_t port = 0;    // host, join and watch
};

struct parsed_options {
    options o;
    std::vector<std::string> errors;  // one line each, without "snake_duel: "
};

parsed_options parse_options(int argc, const char* const* argv);

// One line of how to call the program, and the whole help for --help.
extern const char* const usage_line;
extern const char* const help_text;

// Whether s is a port (1 .. 65535, decimal digits only).
bool parse_port(const std::string& s, uint16_t& port);

}  // namespace duel
