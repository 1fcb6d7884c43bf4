/*
 * Reads, checks and writes replays. Bytes in memory and open files both go through a byte_source
 * into one loop, which validates each record before telling a visitor and keeps a running hash;
 * one visitor collects the matches in memory, the other runs them again and compares checksums.
 * The visitors do no order checks of their own: they rely on the loop refusing a tick or a sum
 * before a match. The writer emits records in the order it is called, open() first, and close()
 * stores its running hash in the end record.
 */
#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "le_bytes.h"

namespace duel {

namespace {
enum : uint8_t { rec_match = 1, rec_tick = 2, rec_sum = 3, rec_end = 4 };

// Takes the hash so far and returns it extended, so hashing a file record by record gives the same
// value as hashing it whole. Reader and writer may therefore split the bytes differently.
uint64_t fnv(uint64_t h, const uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The bytes of a replay, from memory or a file, a few at a time.
class byte_source {
public:
    explicit byte_source(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    explicit byte_source(std::FILE* file) : file_(file) {}

    // n bytes (n at most 16) into out; fewer only where the bytes end.
    std::size_t read(uint8_t* out, std::size_t n)
    {
        std::size_t got = 0;
        // A record may straddle two fills of the buffer: with 3 bytes left and 12 wanted, the
        // first pass copies 3, refill() brings more, and the second copies 9.
        while (got < n) {
            if (at_ == bytes_.size() && !refill())
                break;
            const std::size_t k = std::min(n - got, bytes_.size() - at_);
            std::memcpy(out + got, bytes_.data() + at_, k);
            at_ += k;
            got += k;
        }
        offset_ += got;
        return got;
    }
    uint64_t offset() const { return offset_; }
    // A short read looks the same at the end of the file and after a read error; this tells the
    // two apart.
    bool failed() const { return file_ && std::ferror(file_) != 0; }

private:
    bool refill()
    {
        if (!file_)
            return false;
        const std::size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        bytes_ = std::span<const uint8_t>(buffer_.data(), n);
        at_ = 0;
        return n > 0;
    }

    std::span<const uint8_t> bytes_;
    std::size_t at_ = 0;
    std::FILE* file_ = nullptr;
    // Sized from file_, so it must stay declared after file_: members are initialised in the order
    // of declaration. A source over memory needs no buffer.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(file_ ? 65536 : 0);
    uint64_t offset_ = 0;
};

replay_status read_records(byte_source& src, replay_visitor& v, std::string& error)
{
    uint8_t head[12];
    const std::size_t got = src.read(head, sizeof head);
    if (got < sizeof head || std::memcmp(head, replay_magic, sizeof replay_magic) != 0) {
        // A file that stops inside the header still counts as a replay cut short if what there is
        // agrees with the magic: 5 bytes "MDUEL" are cut short, while an empty file or 12 bytes
        // with another magic are not a replay.
        const bool prefix = got > 0 && std::memcmp(head, replay_magic, std::min(got, sizeof replay_magic)) == 0;
        error = prefix && got < sizeof head ? "replay file cut short" : "not a replay file";
        return prefix && got < sizeof head ? replay_status::cut_short : replay_status::bad;
    }
    const uint32_t version = static_cast<uint32_t>(get_le(head + 8, 4));
    if (version < oldest_replay_version || version > replay_version) {
        error = "replay file of another version (" + std::to_string(version) + ")";
        return replay_status::bad;
    }
    // Seed 8 and `to` 2 bytes, and from version 3 one more for the number of players.
    const std::size_t match_size = version >= 3 ? 11 : 10;
    uint64_t hash = fnv(0xcbf29ce484222325ULL, head, sizeof head);
    bool in_match = false;
    // Stays 2 throughout a version 2 file, whose match records carry no number.
    int players = 2;      // of the current match
    uint64_t ticks = 0;
    auto cut = [&] {
        error = src.failed() ? "cannot read the replay file" : "replay file cut short";
        return src.failed() ? replay_status::bad : replay_status::cut_short;
    };
    uint8_t r[1 + max_players * input_bytes];
    while (true) {
        // Running out of bytes exactly between two records is a cut as well, since only an end
        // record leads to complete.
        if (src.read(r, 1) != 1)
            return cut();
        const uint8_t kind = r[0];
        const std::size_t size = kind == rec_match ? match_size
                               : kind == rec_tick  ? static_cast<std::size_t>(players) * input_bytes
                               : kind == rec_sum   ? 12 : kind == rec_end ? 8 : 0;
        // Every known kind has a size above 0, so 0 marks an unknown one. The kind byte has been
        // read already, hence the 1 taken off the offset.
        if (size == 0) {
            error = "corrupt replay file: unknown record " + std::to_string(kind) + " at byte " +
                    std::to_string(src.offset() - 1);
            return replay_status::bad;
        }
        if (src.read(r + 1, size) != size)
            return cut();
        const uint8_t* f = r + 1;
        switch (kind) {
        case rec_match:
            if (version >= 3) {
                players = f[10];
                // Checked before the number is used: it sets the size of the tick records that
                // follow and bounds the writes into r and in.
                if (players < min_players || players > max_players) {
                    error = "corrupt replay file: a match of " + std::to_string(players) + " players";
                    return replay_status::bad;
                }
            }
            in_match = true;
            ticks = 0;
            v.match_begins(get_le(f, 8), static_cast<uint32_t>(get_le(f + 8, 2)), players);
            break;
        case rec_tick: {
            if (!in_match) {
                error = "corrupt replay file: inputs before a match";
                return replay_status::bad;
            }
            tick_inputs in{};
            for (int p = 0; p < players; ++p) {
                in[p] = get_input(f + p * input_bytes);
                if (in[p].buttons & ~recorded_buttons) {
                    error = "corrupt replay file: unknown buttons at tick " + std::to_string(ticks);
                    return replay_status::bad;
                }
            }
            // Counted only after the inputs pass, so the error above names the tick from 0, while
            // a checksum is held against the number of ticks done.
            ++ticks;
            v.tick(in);
            break;
        }
        case rec_sum: {
            const uint64_t n = get_le(f, 4);
            // A checksum must be of the state just reached: after 120 ticks only n = 120 is
            // accepted. The checker relies on this, as it keeps just the latest sum.
            if (!in_match || n == 0 || n % 60 != 0 || n != ticks) {
                error = "corrupt replay file: a checksum out of place";
                return replay_status::bad;
            }
            if (!v.sum(n, get_le(f + 4, 8)))
                return replay_status::stopped;
            break;
        }
        default: {
            // The hash is extended below the switch, so here it covers everything up to but not
            // including the end record, as the writer's does.
            if (get_le(f, 8) != hash) {
                error = "corrupt replay file: its contents do not match their hash";
                return replay_status::bad;
            }
            uint8_t extra;
            // The end record must be the last thing in the file, so one more byte is asked for and
            // must not come.
            if (src.read(&extra, 1) != 0) {
                error = "corrupt replay file: bytes after the end";
                return replay_status::bad;
            }
            return replay_status::complete;
        }
        }
        hash = fnv(hash, r, 1 + size);
    }
}

// Builds the whole replay in memory; a match with no ticks leaves nothing.
class replay_builder : public replay_visitor {
public:
    // Empties out first, so nothing of an earlier replay is left in it even when the reading fails
    // at once.
    explicit replay_builder(replay& out) : out_(out) { out_ = replay{}; }
    void match_begins(uint64_t seed, uint32_t to, int players) override
    {
        if (!out_.matches.empty() && out_.matches.back().ticks.empty())
            out_.matches.pop_back();
        out_.matches.push_back({seed, to, players, {}, {}});
    }
    void tick(const tick_inputs& in) override { out_.matches.back().ticks.push_back(in); }
    bool sum(uint64_t n, uint64_t value) override
    {
        out_.matches.back().sums.push_back({n, value});
        return true;
    }

private:
    replay& out_;
};

// A file cut short counts as a success here, with the flag telling it from a complete one.
bool built(replay_status s, replay& out)
{
    out.cut_short = s == replay_status::cut_short;
    return s == replay_status::complete || s == replay_status::cut_short;
}

// Runs the matches as they are read and compares their checksums.
class checker : public replay_visitor {
public:
    explicit checker(std::FILE* out) : out_(out) {}
    void match_begins(uint64_t seed, uint32_t to, int players) override
    {
        // The match is made once, at the first match record, and reset for later ones; tick()
        // needs it to exist.
        if (!sim_)
            sim_ = std::make_unique<match>(seed, to, players);
        else
            sim_->reset(seed, to, players);
        t_ = 0;
    }
    void tick(const tick_inputs& in) override
    {
        sim_->tick(in);
        ++t_;
        ++result.ticks;
        if (t_ % 60 != 0)
            return;
        // Computed whether or not the recording has a checksum here, so the lines written to out
        // do not depend on the recorded sums.
        last_sum_ = sim_->checksum();
        if (out_) {
            char line[64];
            std::fwrite(line, 1, format_sum_line(line, sizeof line, t_, last_sum_), out_);
        }
    }
    bool sum(uint64_t n, uint64_t value) override
    {
        // The reader puts a checksum only after the tick it is of.
        ++result.compared;
        if (value != last_sum_) {
            // Returning false makes the reader end with stopped and leave the error empty; the
            // caller learns of the difference from in_sync.
            result.in_sync = false;
            result.bad_tick = n;
            return false;
        }
        // Counts over all matches: a checksum of state 60 in a second match, after a first of 600
        // ticks, gives 660.
        result.checked_to = result.ticks;
        return true;
    }
    check_result result;

private:
    std::FILE* out_;
    std::unique_ptr<match> sim_;
    uint64_t t_ = 0;
    uint64_t last_sum_ = 0;
};

check_result finish(checker& c, replay_status s, std::string& error)
{
    c.result.status = s;
    c.result.error = std::move(error);
    return std::move(c.result);
}
}  // namespace

replay_status read_replay(std::span<const uint8_t> bytes, replay_visitor& v, std::string& error)
{
    byte_source src(bytes);
    return read_records(src, v, error);
}

replay_status read_replay(std::FILE* file, replay_visitor& v, std::string& error)
{
    byte_source src(file);
    return read_records(src, v, error);
}

bool parse_replay(std::span<const uint8_t> bytes, replay& out, std::string& error)
{
    replay_builder b(out);
    return built(read_replay(bytes, b, error), out);
}

bool load_replay(const char* path, replay& out, std::string& error)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // The size is looked at before anything is parsed, since the builder keeps every tick in
    // memory.
    if (size > static_cast<long>(max_replay_bytes)) {
        std::fclose(f);
        error = std::string("not a replay file: ") + path + " is larger than any replay";
        return false;
    }
    replay_builder b(out);
    const replay_status s = read_replay(f, b, error);
    std::fclose(f);
    return built(s, out);
}

check_result check_replay(std::span<const uint8_t> bytes, std::FILE* out)
{
    checker c(out);
    std::string error;
    const replay_status s = read_replay(bytes, c, error);
    return finish(c, s, error);
}

check_result check_replay(std::FILE* file, std::FILE* out)
{
    checker c(out);
    std::string error;
    const replay_status s = read_replay(file, c, error);
    return finish(c, s, error);
}

// Does for a parsed replay what the reader does for a file, feeding the checker by hand. Sums are
// taken in order, each after the tick that completes its state: index t = 59 completes state 60.
check_result check_replay(const replay& r, std::FILE* out)
{
    checker c(out);
    for (const replay_match& m : r.matches) {
        c.match_begins(m.seed, m.to, m.players);
        std::size_t next_sum = 0;
        for (std::size_t t = 0; t < m.ticks.size(); ++t) {
            c.tick(m.ticks[t]);
            if (next_sum < m.sums.size() && m.sums[next_sum].n == t + 1) {
                if (!c.sum(m.sums[next_sum].n, m.sums[next_sum].value)) {
                    c.result.status = replay_status::stopped;
                    return std::move(c.result);
                }
                ++next_sum;
            }
        }
    }
    // No reader ran, so status and error are set here to what reading the file would have given.
    c.result.status = r.cut_short ? replay_status::cut_short : replay_status::complete;
    if (r.cut_short)
        c.result.error = "replay file cut short";
    return std::move(c.result);
}

check_verdict verdict_of(const check_result& c)
{
    char line[160];
    // Comes before the status: a difference leaves the status stopped, which the switch would
    // answer with an empty error line.
    if (!c.in_sync) {
        std::snprintf(line, sizeof line, "replay out of sync at tick %" PRIu64, c.bad_tick);
        return {1, line, false};
    }
    switch (c.status) {
    case replay_status::complete:
        std::snprintf(line, sizeof line, "in sync: %" PRIu64 " ticks, %" PRIu64 " checksums", c.ticks, c.compared);
        return {0, line, true};
    case replay_status::cut_short:
        std::snprintf(line, sizeof line, "recording ends at tick %" PRIu64 " without its end (checked to tick %" PRIu64 ")",
                      c.ticks, c.checked_to);
        return {3, line, true};
    default:
        return {1, c.error, false};
    }
}

std::size_t format_sum_line(char* out, std::size_t size, uint64_t n, uint64_t sum)
{
    const int k = std::snprintf(out, size, "duel-sum tick=%" PRIu64 " sum=%016" PRIx64 "\n", n, sum);
    // snprintf returns the length it wanted, not what it wrote. With a size of 20 and a line of 38
    // characters this gives 19, so a caller writing that many bytes stays inside the buffer.
    return k < 0 ? 0 : std::min(static_cast<std::size_t>(k), size - 1);
}

replay_writer::~replay_writer() { close(); }

bool replay_writer::open(const char* path, std::string& error)
{
    file_ = std::fopen(path, "wb");
    if (!file_) {
        error = std::string("cannot write ") + path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t head[12];
    std::memcpy(head, replay_magic, 8);
    put_le(head + 8, replay_version, 4);
    // Goes through put() so that the header is hashed too; the reader starts its hash with the
    // same 12 bytes.
    put(head, sizeof head);
    return true;
}

void replay_writer::put(const uint8_t* bytes, std::size_t n)
{
    if (!file_)
        return;
    hash_ = fnv(hash_, bytes, n);
    if (std::fwrite(bytes, 1, n, file_) != n)
        failed_ = true;
}

void replay_writer::begin_match(uint64_t seed, uint32_t to, int players)
{
    TG_ASSERT(players >= min_players && players <= max_players);
    // Tick records do not hold the number of players, so tick() needs it from here.
    players_ = players;
    uint8_t r[12] = {rec_match};
    put_le(r + 1, seed, 8);
    put_le(r + 9, to, 2);
    r[11] = static_cast<uint8_t>(players);
    put(r, sizeof r);
}

void replay_writer::tick(const tick_inputs& in)
{
    uint8_t r[1 + max_players * input_bytes] = {rec_tick};
    for (int p = 0; p < players_; ++p)
        put_input(r + 1 + p * input_bytes, in[p]);
    // Only the players in the match are written: 11 bytes for two, 21 for four.
    put(r, 1 + static_cast<std::size_t>(players_) * input_bytes);
}

void replay_writer::sum(uint64_t n, uint64_t value)
{
    uint8_t r[13] = {rec_sum};
    put_le(r + 1, n, 4);
    put_le(r + 5, value, 8);
    put(r, sizeof r);
    // Flushed at each checksum, so that if the program dies the file can still be checked up to
    // about there.
    if (file_ && std::fflush(file_) != 0)
        failed_ = true;
}

bool replay_writer::flush()
{
    if (file_ && std::fflush(file_) != 0)
        failed_ = true;
    // A failure is never cleared: once a write has failed, every later flush() and close() returns
    // false.
    return !failed_;
}

bool replay_writer::close()
{
    // A second close, such as the destructor's after an explicit one, writes nothing and repeats
    // the result.
    if (!file_)
        return !failed_;
    uint8_t r[9] = {rec_end};
    put_le(r + 1, hash_, 8);
    // Written directly, not through put(), because the hash covers only the bytes before this
    // record.
    if (std::fwrite(r, 1, sizeof r, file_) != sizeof r)
        failed_ = true;
    // fclose writes out what is still buffered, so its failure means lost data as well.
    if (std::fclose(file_) != 0)
        failed_ = true;
    file_ = nullptr;
    return !failed_;
}

}  // namespace duel
