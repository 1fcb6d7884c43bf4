#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

namespace duel {

namespace {
enum : uint8_t { rec_match = 1, rec_tick = 2, rec_sum = 3, rec_end = 4 };

uint64_t fnv(uint64_t h, const uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

uint64_t get_le(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void put_le(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

bool parse_replay(std::span<const uint8_t> bytes, replay& out, std::string& error)
{
    out.matches.clear();
    if (bytes.size() < sizeof replay_magic + 4 || std::memcmp(bytes.data(), replay_magic, sizeof replay_magic) != 0) {
        error = bytes.size() < sizeof replay_magic + 4 && bytes.size() > 0 &&
                        std::memcmp(bytes.data(), replay_magic, std::min(bytes.size(), sizeof replay_magic)) == 0
                    ? "replay file cut short"
                    : "not a replay file";
        return false;
    }
    const uint32_t version = static_cast<uint32_t>(get_le(bytes.data() + 8, 4));
    if (version != replay_version) {
        error = "replay file of another version (" + std::to_string(version) + ")";
        return false;
    }
    std::size_t at = 12;
    auto need = [&](std::size_t n) { return bytes.size() - at >= n; };
    while (true) {
        if (!need(1)) {
            error = "replay file cut short";
            return false;
        }
        const uint8_t kind = bytes[at++];
        switch (kind) {
        case rec_match:
            if (!need(8)) {
                error = "replay file cut short";
                return false;
            }
            out.matches.push_back({get_le(&bytes[at], 8), {}, {}});
            at += 8;
            break;
        case rec_tick: {
            if (!need(2 * input_bytes)) {
                error = "replay file cut short";
                return false;
            }
            if (out.matches.empty()) {
                error = "corrupt replay file: inputs before a match";
                return false;
            }
            std::array<input, 2> in{get_input(&bytes[at]), get_input(&bytes[at + input_bytes])};
            if ((in[0].buttons | in[1].buttons) & ~button_space) {
                error = "corrupt replay file: unknown buttons at tick " +
                        std::to_string(out.matches.back().ticks.size());
                return false;
            }
            out.matches.back().ticks.push_back(in);
            at += 2 * input_bytes;
            break;
        }
        case rec_sum: {
            if (!need(12)) {
                error = "replay file cut short";
                return false;
            }
            const uint64_t n = get_le(&bytes[at], 4);
            if (out.matches.empty() || n == 0 || n % 60 != 0 || n != out.matches.back().ticks.size()) {
                error = "corrupt replay file: a checksum out of place";
                return false;
            }
            out.matches.back().sums.push_back({n, get_le(&bytes[at + 4], 8)});
            at += 12;
            break;
        }
        case rec_end: {
            if (!need(8)) {
                error = "replay file cut short";
                return false;
            }
            const uint64_t expected = fnv(0xcbf29ce484222325ULL, bytes.data(), at - 1);
            if (get_le(&bytes[at], 8) != expected) {
                error = "corrupt replay file: its contents do not match their hash";
                return false;
            }
            at += 8;
            if (at != bytes.size()) {
                error = "corrupt replay file: bytes after the end";
                return false;
            }
            return true;
        }
        default:
            error = "corrupt replay file: unknown record " + std::to_string(kind) + " at byte " +
                    std::to_string(at - 1);
            return false;
        }
    }
}

bool load_replay(const char* path, replay& out, std::string& error)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    std::size_t n = 0;
    bool too_large = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (bytes.size() + n > max_replay_bytes) {
            too_large = true;
            break;
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (too_large) {
        error = std::string("not a replay file: ") + path + " is larger than any replay";
        return false;
    }
    if (read_error) {
        error = std::string("cannot read ") + path;
        return false;
    }
    return parse_replay(bytes, out, error);
}

std::size_t format_sum_line(char* out, std::size_t size, uint64_t n, uint64_t sum)
{
    const int k = std::snprintf(out, size, "duel-sum tick=%" PRIu64 " sum=%016" PRIx64 "\n", n, sum);
    return k < 0 ? 0 : std::min(static_cast<std::size_t>(k), size - 1);
}

check_result check_replay(const replay& r, std::FILE* out)
{
    check_result result;
    for (const replay_match& m : r.matches) {
        auto sim = std::make_unique<match>(m.seed);
        std::size_t next_sum = 0;
        for (std::size_t t = 0; t < m.ticks.size(); ++t) {
            sim->tick(m.ticks[t]);
            ++result.ticks;
            const uint64_t n = t + 1;
            if (n % 60 != 0)
                continue;
            const uint64_t sum = sim->checksum();
            if (out) {
                char line[64];
                std::fwrite(line, 1, format_sum_line(line, sizeof line, n, sum), out);
            }
            if (next_sum < m.sums.size() && m.sums[next_sum].n == n) {
                ++result.compared;
                if (m.sums[next_sum].value != sum) {
                    result.in_sync = false;
                    result.bad_tick = n;
                    return result;
                }
                ++next_sum;
            }
        }
    }
    return result;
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

void replay_writer::begin_match(uint64_t seed)
{
    uint8_t r[9] = {rec_match};
    put_le(r + 1, seed, 8);
    put(r, sizeof r);
}

void replay_writer::tick(const std::array<input, 2>& in)
{
    uint8_t r[1 + 2 * input_bytes] = {rec_tick};
    put_input(r + 1, in[0]);
    put_input(r + 1 + input_bytes, in[1]);
    put(r, sizeof r);
}

void replay_writer::sum(uint64_t n, uint64_t value)
{
    uint8_t r[13] = {rec_sum};
    put_le(r + 1, n, 4);
    put_le(r + 5, value, 8);
    put(r, sizeof r);
    if (file_ && std::fflush(file_) != 0)
        failed_ = true;
}

bool replay_writer::close()
{
    if (!file_)
        return !failed_;
    uint8_t r[9] = {rec_end};
    put_le(r + 1, hash_, 8);
    if (std::fwrite(r, 1, sizeof r, file_) != sizeof r)
        failed_ = true;
    if (std::fclose(file_) != 0)
        failed_ = true;
    file_ = nullptr;
    return !failed_;
}

}  // namespace duel
