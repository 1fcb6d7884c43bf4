/*
 * Wraps libsodium for the session layer and reads and writes identity key files. The only state is
 * the result of starting the library, so ready() must have returned true before calls that reach
 * it. Handshake keys come from shared_key and hash; seal and open then use them with a packet
 * number chosen by the caller. Calls that can report failure do so through false or a NetError,
 * and their output is then not to be used.
 */
#include "net_crypto.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "net_bytes.h"

namespace netcrypto {

namespace {

// Argon2id cost of stretching a join secret: 32 MiB and two passes, once
// per node (tens of milliseconds; 0.2 s on a loaded two-core machine), so
// that each guess at a captured exchange costs as much.
constexpr unsigned long long kStretchOps = 2;
constexpr size_t kStretchMemory = 32u * 1024 * 1024;
// Fixed so that both ends turn one join secret into the same key. Changing the salt or either cost
// above makes nodes with equal secrets derive different keys.
constexpr uint8_t kStretchSalt[crypto_pwhash_SALTBYTES] = {'s', 'n', 'a', 'k', 'e', ' ', 'j', 'o',
                                                          'i', 'n', ' ', 's', 'a', 'l', 't', '2'};
constexpr char kIdentityHeader[] = "snake session identity v1";

// The number fills the first 8 of the 12 nonce bytes. Nothing else in the nonce varies, so a key
// must never seal two messages under one number, and each direction needs its own key.
void nonce_of(uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES], uint64_t number)
{
    std::memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
    netbytes::put64(nonce, number);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ready()
{
    // sodium_init gives 0 on a first start, 1 when already started and -1 on failure. A failure is
    // remembered too: later calls do not try again.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

void public_key(uint8_t pub[kKeyBytes], const uint8_t secret[kKeyBytes])
{
    crypto_scalarmult_base(pub, secret);
}

bool shared_key(uint8_t out[kKeyBytes], const uint8_t secret[kKeyBytes], const uint8_t pub[kKeyBytes])
{
    return crypto_scalarmult(out, secret, pub) == 0;
}

// Parts are fed in with no lengths between them, so {ab, c} and {a, bc} hash alike; at most one
// part may vary in length. out_len enters the hash itself, so a 16-byte result is not the start of
// a 32-byte one.
void hash(uint8_t* out, size_t out_len, const uint8_t* key, size_t key_len,
          std::initializer_list<Part> parts)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, key_len ? key : nullptr, key_len, out_len);
    for (const Part& p : parts) {
        crypto_generichash_update(&state, static_cast<const unsigned char*>(p.bytes), p.len);
    }
    crypto_generichash_final(&state, out, out_len);
}

void seal(uint8_t* out, const uint8_t* plain, size_t plain_len, const uint8_t* ad, size_t ad_len,
          uint64_t number, const uint8_t key[kKeyBytes])
{
    uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    nonce_of(nonce, number);
    unsigned long long out_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &out_len, plain, plain_len, ad, ad_len, nullptr,
                                              nonce, key);
}

bool open(uint8_t* plain, const uint8_t* sealed, size_t sealed_len, const uint8_t* ad,
          size_t ad_len, uint64_t number, const uint8_t key[kKeyBytes])
{
    // Exactly 16 bytes is valid: the tag of an empty message.
    if (sealed_len < kTagBytes) return false;
    uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    nonce_of(nonce, number);
    unsigned long long plain_len = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(plain, &plain_len, nullptr, sealed, sealed_len,
                                                     ad, ad_len, nonce, key) == 0;
}

bool stretch_secret(uint8_t out[kKeyBytes], const uint8_t* secret, size_t len)
{
    return crypto_pwhash(out, kKeyBytes, reinterpret_cast<const char*>(secret), len, kStretchSalt,
                         kStretchOps, kStretchMemory, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

bool same(const uint8_t* a, const uint8_t* b, size_t len) { return sodium_memcmp(a, b, len) == 0; }

void wipe(void* p, size_t len) { sodium_memzero(p, len); }

void fingerprint(uint8_t out[kFingerprintBytes], const uint8_t pub[kKeyBytes])
{
    static const char kLabel[] = "snake session identity";
    hash(out, kFingerprintBytes, nullptr, 0, {{kLabel, sizeof kLabel - 1}, {pub, kKeyBytes}});
}

void fingerprint_text(char out[NET_FINGERPRINT_TEXT], const uint8_t fp[kFingerprintBytes])
{
    static const char kHex[] = "0123456789abcdef";
    size_t at = 0;
    for (size_t i = 0; i < kFingerprintBytes; ++i) {
        // A dash goes before every second byte except the first: 40 digits and 9 dashes.
        if (i > 0 && i % 2 == 0) out[at++] = '-';
        out[at++] = kHex[fp[i] >> 4];
        out[at++] = kHex[fp[i] & 15];
    }
    out[at] = '\0';
}

bool parse_fingerprint(const char* text, uint8_t out[kFingerprintBytes])
{
    size_t digits = 0;
    for (const char* c = text; *c; ++c) {
        if (*c == '-' || *c == ' ' || *c == ':') continue;
        const int d = hex_digit(*c);
        // A 41st digit is refused here, before it could be written past out.
        if (d < 0 || digits >= 2 * kFingerprintBytes) return false;
        // The high digit overwrites the old byte and the low one is ORed in: '3' then 'f' gives
        // 0x30, then 0x3f.
        if (digits % 2 == 0) out[digits / 2] = uint8_t(d << 4);
        else out[digits / 2] |= uint8_t(d);
        digits++;
    }
    return digits == 2 * kFingerprintBytes;
}

NetError write_identity(const char* path, const uint8_t secret[kKeyBytes])
{
    // Readable by its owner only, and never over an existing key.
#if defined(_WIN32)
    const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0) return NET_ERROR_IDENTITY;
    // 25 header characters, a newline, 64 digits and a newline make 91 bytes. No terminator is
    // stored; the length is kept in at.
    char text[sizeof kIdentityHeader + 2 * kKeyBytes + 2];
    static const char kHex[] = "0123456789abcdef";
    size_t at = 0;
    std::memcpy(text, kIdentityHeader, sizeof kIdentityHeader - 1);
    at = sizeof kIdentityHeader - 1;
    text[at++] = '\n';
    for (size_t i = 0; i < kKeyBytes; ++i) {
        text[at++] = kHex[secret[i] >> 4];
        text[at++] = kHex[secret[i] & 15];
    }
    text[at++] = '\n';
#if defined(_WIN32)
    const bool ok = _write(fd, text, unsigned(at)) == int(at);
    _close(fd);
#else
    const bool ok = ::write(fd, text, at) == ssize_t(at);
    ::close(fd);
#endif
    wipe(text, sizeof text);
    return ok ? NET_OK : NET_ERROR_IDENTITY;
}

NetError read_identity(const char* path, uint8_t secret[kKeyBytes])
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return NET_ERROR_IDENTITY;
    char text[sizeof kIdentityHeader + 2 * kKeyBytes + 8] = {};
    const size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const size_t head = sizeof kIdentityHeader - 1;
    // 90 bytes are enough, so the final newline is optional, and whatever follows the digits is
    // ignored.
    bool ok = got >= head + 1 + 2 * kKeyBytes && std::memcmp(text, kIdentityHeader, head) == 0 &&
              text[head] == '\n';
    for (size_t i = 0; ok && i < kKeyBytes; ++i) {
        const int hi = hex_digit(text[head + 1 + 2 * i]), lo = hex_digit(text[head + 2 + 2 * i]);
        // Earlier bytes of secret are already overwritten when a bad digit turns up.
        if (hi < 0 || lo < 0) ok = false;
        else secret[i] = uint8_t(hi << 4 | lo);
    }
    wipe(text, sizeof text);
    return ok ? NET_OK : NET_ERROR_IDENTITY;
}

}  // namespace netcrypto
