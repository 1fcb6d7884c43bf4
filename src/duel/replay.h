// The replay file: a whole match as its seed and every player's input per
// tick, with the checksums every 60 ticks to prove a re-run agrees.
//
// Layout (little-endian):
//   "MDUELRPL", u32 version (3)
//   then records, each a kind byte and its fields:
//     1 match:  u64 seed, u16 to,   a fresh match of `players` (2 .. 4),
//               u8 players          won at `to` apples, starts (again
//                                   after a reconnection); ticks count
//                                   from 0
//     2 tick:   5 bytes per player  the inputs of the next tick, host first
//     3 sum:    u32 n, u64 sum      the checksum of state n: n is the
//                                   number of ticks so far, a multiple of 60
//     4 end:    u64 hash            FNV-1a of every byte before this record
//   The end record is last; a file without it was cut short, and is good
//   up to its last checksum.
// Version 2 is the same for two players with no `players` in the match
// record; version 1 has no `to` either (10 apples). Both are still read.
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
inline constexpr uint32_t replay_version = 3;
inline constexpr uint32_t oldest_replay_version = 2;
inline constexpr std::size_t max_replay_bytes = 64u << 20;

struct replay_match {
    uint64_t seed = 0;
    uint32_t to = winning_score;
    int players = 2;
    std::vector<tick_inputs> ticks;
    struct sum {
        uint64_t n;
        uint64_t value;
    };
    std::vector<sum> sums;
};

struct replay {
    std::vector<replay_match> matches;
    bool cut_short = false;  // the file has no end record
};

// What a reader meets, record by record.
class replay_visitor {
public:
    virtual ~replay_visitor() = default;
    virtual void match_begins(uint64_t seed, uint32_t to, int players) = 0;
    // The inputs of the match's players, in order.
    virtual void tick(const tick_inputs& in) = 0;
    // The recorded checksum of state n of the current match (n is the
    // number of its ticks so far); false stops the reading.
    virtual bool sum(uint64_t n, uint64_t value) = 0;
};

enum class replay_status {
    complete,   // every record up to a matching end record
    cut_short,  // good records up to where the file stops, no end record
    stopped,    // the visitor said stop
    bad,        // not a replay, another version, or corrupt: `error` says which
};

// Reads a replay from its bytes or from an open file, in one pass with a
// fixed amount of memory, telling the visitor each record as it comes.
// For anything but complete or stopped, `error` holds one line naming
// the fault ("replay file cut short" when cut short).
replay_status read_replay(std::span<const uint8_t> bytes, replay_visitor& v, std::string& error);
replay_status read_replay(std::FILE* file, replay_visitor& v, std::string& error);

// The whole of a replay in memory (for the viewer and the tests). True
// for a complete file, and for one cut short (out.cut_short set, `error`
// too); false with `error` set otherwise.
bool parse_replay(std::span<const uint8_t> bytes, replay& out, std::string& error);
// Reads the file at path (at most max_replay_bytes) as parse_replay does.
bool load_replay(const char* path, replay& out, std::string& error);

// "duel-sum tick=N sum=HEX16" and a line end, into out (at least 48 bytes);
// its length.
std::size_t format_sum_line(char* out, std::size_t size, uint64_t n, uint64_t sum);

struct check_result {
    replay_status status = replay_status::complete;
    std::string error;        // the reader's line, for cut_short and bad
    bool in_sync = true;
    uint64_t bad_tick = 0;    // the first state whose checksum differs
    uint64_t compared = 0;    // recorded checksums compared
    uint64_t ticks = 0;       // ticks run, every match together
    uint64_t checked_to = 0;  // ticks, every match together, up to the last checksum compared
};
// Runs every match afresh as it is read, as fast as it can, in one match
// reset for each (so the cost follows the ticks, whatever the records),
// writes the sum line of every state N that is a multiple of 60 to out
// (when not null), and compares each with the recorded one; stops at the
// first that differs.
check_result check_replay(std::span<const uint8_t> bytes, std::FILE* out);
check_result check_replay(std::FILE* file, std::FILE* out);
check_result check_replay(const replay& r, std::FILE* out);

// What `snake_duel check` prints last and exits with: 0 with "in sync: N
// ticks, K checksums" (to standard output); 3 for a file cut short with
// "recording ends at tick N without its end (checked to tick M)"; 1
// otherwise, its line for standard error.
struct check_verdict {
    int status;
    std::string line;
    bool to_stdout;
};
check_verdict verdict_of(const check_result& c);

// Writes a replay as the match goes, buffered, and flushed with every
// checksum and whenever flush() is called.
class replay_writer {
public:
    replay_writer() = default;
    ~replay_writer();
    replay_writer(const replay_writer&) = delete;
    replay_writer& operator=(const replay_writer&) = delete;

    // False with `error` set when the file cannot be made.
    bool open(const char* path, std::string& error);
    bool is_open() const { return file_ != nullptr; }
    void begin_match(uint64_t seed, uint32_t to, int players);
    // The first `players` inputs, as the match begun last has.
    void tick(const tick_inputs& in);
    void sum(uint64_t n, uint64_t value);
    // Hands what is buffered to the system; false when a write failed.
    bool flush();
    // Writes the end record and closes; false when a write failed.
    bool close();

private:
    void put(const uint8_t* bytes, std::size_t n);
    std::FILE* file_ = nullptr;
    uint64_t hash_ = 0xcbf29ce484222325ULL;
    bool failed_ = false;
    int players_ = 2;
};

}  // namespace duel
