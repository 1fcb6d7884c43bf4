// The session layer's cryptography, over libsodium's documented calls:
// X25519 for the key exchange, BLAKE2b (generichash) for derivations and
// keyed checks, ChaCha20-Poly1305 (IETF) to seal datagrams, Argon2id
// (pwhash) to stretch a join secret, and the host identity key files.
// Internal to the session layer (src/shared/net_*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "net_session.h"

namespace netcrypto {

constexpr size_t kKeyBytes = 32;     // X25519 keys, AEAD keys, derived keys
constexpr size_t kTagBytes = 16;     // AEAD tag, and the keyed checks cut to it
constexpr size_t kFingerprintBytes = 20;

// Starts libsodium once for the process; false when it cannot.
bool ready();

// pub = X25519 base point times secret.
void public_key(uint8_t pub[kKeyBytes], const uint8_t secret[kKeyBytes]);
// out = X25519(secret, pub); false for a public key of small order (the
// result would be known to anyone).
bool shared_key(uint8_t out[kKeyBytes], const uint8_t secret[kKeyBytes],
                const uint8_t pub[kKeyBytes]);

// BLAKE2b of the concatenated parts, keyed when key_len > 0.
struct Part {
    const void* bytes;
    size_t len;
};
void hash(uint8_t* out, size_t out_len, const uint8_t* key, size_t key_len,
          std::initializer_list<Part> parts);

// ChaCha20-Poly1305 (IETF) under `key`, nonce = the 64-bit `number`
// (little-endian) and four zero bytes. out receives plain_len + kTagBytes.
void seal(uint8_t* out, const uint8_t* plain, size_t plain_len, const uint8_t* ad, size_t ad_len,
          uint64_t number, const uint8_t key[kKeyBytes]);
// The reverse; false (and plain untouched beyond sealed_len - kTagBytes)
// when the tag does not match. sealed_len >= kTagBytes.
bool open(uint8_t* plain, const uint8_t* sealed, size_t sealed_len, const uint8_t* ad,
          size_t ad_len, uint64_t number, const uint8_t key[kKeyBytes]);

// Argon2id of a join secret under the protocol's fixed salt: what a node
// mixes into its keys. False when the system lacks the memory for it.
bool stretch_secret(uint8_t out[kKeyBytes], const uint8_t* secret, size_t len);

// Comparison in time independent of the bytes.
bool same(const uint8_t* a, const uint8_t* b, size_t len);
void wipe(void* p, size_t len);

// The fingerprint of an identity's public key, and its text
// ("xxxx-xxxx-...", 49 characters of lower-case hex).
void fingerprint(uint8_t out[kFingerprintBytes], const uint8_t pub[kKeyBytes]);
void fingerprint_text(char out[NET_FINGERPRINT_TEXT], const uint8_t fp[kFingerprintBytes]);
// Reads a fingerprint text (dashes and spaces ignored, either case).
bool parse_fingerprint(const char* text, uint8_t out[kFingerprintBytes]);

// Identity key files: one line naming the format, one of 64 hex digits.
NetError write_identity(const char* path, const uint8_t secret[kKeyBytes]);
NetError read_identity(const char* path, uint8_t secret[kKeyBytes]);

}  // namespace netcrypto
