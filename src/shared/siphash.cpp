/*
 * Computes SipHash-2-4 over a byte buffer. The two key halves seed four 64-bit words, each 8-byte
 * message word is mixed in with two rounds, and a closing word carries the leftover bytes and the
 * length. Four more rounds give the first 8 output bytes, and the wide form runs on from that same
 * state for the second 8.
 */
#include "siphash.h"

#include "tg_assert.h"

namespace {

// Assembling the word byte by byte gives the same value on any host byte order and needs no
// alignment.
uint64_t load_le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void store_le64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// b must stay within 1 to 63, since a shift by 64 is undefined.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    void compress(uint64_t m, int rounds)
    {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) {
            round();
        }
        v0 ^= m;
    }

    // Alters the state as well as returning the digest; the 16-byte output depends on continuing
    // from what is left here.
    uint64_t finish(uint8_t marker)
    {
        v2 ^= marker;
        for (int i = 0; i < 4; ++i) {
            round();
        }
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

}  // namespace

extern "C" int siphash_impl(const void* in, size_t inlen, const void* k, uint8_t* out,
                            size_t outlen)
{
    TG_ASSERT((outlen == 8) || (outlen == 16));
    const auto* key = static_cast<const uint8_t*>(k);
    const auto* msg = static_cast<const uint8_t*>(in);
    const uint64_t k0 = load_le64(key);
    const uint64_t k1 = load_le64(key + 8);
    State s{0x736f6d6570736575ull ^ k0, 0x646f72616e646f6dull ^ k1, 0x6c7967656e657261ull ^ k0,
            0x7465646279746573ull ^ k1};
    const bool wide = outlen == 16;
    if (wide) {
        s.v1 ^= 0xee;
    }

    const size_t whole = inlen - inlen % 8;
    for (size_t i = 0; i < whole; i += 8) {
        s.compress(load_le64(msg + i), 2);
    }
    // For 11 bytes, whole is 8, the last three bytes fill the low end and 11 sits in the top byte.
    // This word is compressed even when no bytes are left over, including for empty input.
    uint64_t last = static_cast<uint64_t>(inlen & 0xFF) << 56;
    for (size_t i = 0; i < inlen % 8; ++i) {
        last |= static_cast<uint64_t>(msg[whole + i]) << (8 * i);
    }
    s.compress(last, 2);

    store_le64(out, s.finish(wide ? 0xee : 0xff));
    if (wide) {
        s.v1 ^= 0xdd;
        for (int i = 0; i < 4; ++i) {
            s.round();
        }
        store_le64(out + 8, s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
    }
    return 0;
}
