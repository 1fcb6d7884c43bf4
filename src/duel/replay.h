// The replay file: a whole match as its seed and both players' inputs per
// tick, with the checksums every 60 ticks to prove a re-run agrees.
//
// Layout (little-endian):
//   "MDUELRPL", u32 version (1)
//   then records, each a kind byte and its fields:
//     1 match:  u64 seed            a fresh match starts (again after a
//                                   reconnection); ticks count from 0
//     2 tick:   5 bytes per player  the inputs of the next tick, host first
//     3 sum:    u32 n, u64 sum      the checksum of state n: n is the
//                                   number of ticks so far, a multiple of 60
//     4 end:    u64 hash            FNV-1a of every byte before this record
//   The end record is last; a file without it was cut short.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "match.h"

namespace duel {

inline constexpr char replay_magic[8] = {'M', 'D', 'U', 'E', 'L', 'R', 'P', 'L'};
inline constexpr uint32_t replay_version = 1;
inline constexpr std::size_t max_replay_bytes = 64u << 20;

struct replay_match {
    uint64_t seed = 0;
    std::vector<std::array<input, 2>> ticks;
    struct sum {
        uint64_t n;
        uint64_t value;
    };
    std::vector<sum> sums;
};

struct replay {
    std::vector<replay_match> matches;
};

// Reads a whole file's bytes. False with `error` set to one line naming
// the fault: not a replay, another version, cut short, or corrupt.
bool parse_replay(std::span<const uint8_t> bytes, replay& out, std::string& error);
// Reads the file at path (at most max_replay_bytes).
bool load_replay(const char* path, replay& out, std::string& error);

// "duel-sum tick=N sum=HEX16" and a line end, into out (at least 48 bytes);
// its length.
std::size_t format_sum_line(char* out, std::size_t size, uint64_t n, uint64_t sum);

struct check_result {
    bool in_sync = true;
    uint64_t bad_tick = 0;   // the first state whose checksum differs
    uint64_t compared = 0;   // recorded checksums compared
    uint64_t ticks = 0;      // ticks run, every match together
};
// Runs every match of r afresh as fast as it can, writes the sum line of
// every state N that is a multiple of 60 to out (when not null), and
// compares each with the recorded one; stops at the first that differs.
check_result check_replay(const replay& r, std::FILE* out);

// Writes a replay as the match goes, buffered, and flushed with every
// checksum.
class replay_writer {
public:
    replay_writer() = default;
    ~replay_writer();
    replay_writer(const replay_writer&) = delete;
    replay_writer& operator=(const replay_writer&) = delete;

    // False with `error` set when the file cannot be made.
    bool open(const char* path, std::string& error);
    bool is_open() const { return file_ != nullptr; }
    void begin_match(uint64_t seed);
    void tick(const std::array<input, 2>& in);
    void sum(uint64_t n, uint64_t value);
    // Writes the end record and closes; false when a write failed.
    bool close();

private:
    void put(const uint8_t* bytes, std::size_t n);
    std::FILE* file_ = nullptr;
    uint64_t hash_ = 0xcbf29ce484222325ULL;
    bool failed_ = false;
};

}  // namespace duel
