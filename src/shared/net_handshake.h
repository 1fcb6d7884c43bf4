// The handshake's formats and its cryptography: cookies, checks of the
// unsealed handshake datagrams, the key derivation and the proof of a
// reset. Pure functions; the roles (net_host.cpp, net_client.cpp) decide.
//
// Bodies, after the 17-byte header (net_session.cpp):
//   GREETING  version u8, client nonce u64; padded to NET_CORE_HANDSHAKE
//   CHALLENGE check u64, client nonce u64, cookie time u64 (host ms),
//             cookie mac u64, host ephemeral public key [32], flags u8
//             (1: the host has an identity), identity public key [32]
//             (zero without one)
//   ANSWER    version u8, client nonce, cookie time, cookie mac, client
//             ephemeral public key [32], check u64, zero padding, and in
//             its last 16 bytes the proof: the AEAD tag of nothing under
//             the client's key (packet number 0), the datagram before it
//             (check zeroed) as associated data. Padded to
//             NET_CORE_HANDSHAKE.
//   ACCEPT    client nonce u64, then sealed under the host's key (packet
//             number 0; the header and nonce as associated data): flags u8
//             (1: resets carry a keyed proof), reset key [32]
//   REFUSE    check u64, client nonce u64, reason u8
//   RESET     proof [16] (the header echoes the session id and number of
//             the datagram it answers)
// The check of a CHALLENGE, ANSWER or REFUSE is SipHash of the whole
// datagram (check zeroed) under (client nonce, cookie mac), the mac 0 for
// a challenge and for a refusal of a greeting: it keeps out corrupted
// copies (an answer cut by noise is not taken for a wrong secret) and
// anyone who did not see the greeting. It says nothing secret.
//
// Keys: dh1 = X25519(client ephemeral, host ephemeral), dh2 =
// X25519(client ephemeral, host identity) or zero, and
//   keys = BLAKE2b-512 keyed by the stretched join secret (zero without)
//          of label, version, nonce, cookie time and mac, both ephemeral
//          public keys, the flags, the identity public key, dh1, dh2;
// client-to-host key = its first 32 bytes, host-to-client the last 32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net_crypto.h"
#include "net_session.h"
#include "net_session_core.h"

namespace nethandshake {

constexpr size_t K = netcrypto::kKeyBytes;
constexpr size_t kBody = NET_CORE_HEADER;
// CHALLENGE
constexpr size_t kChallengeCheck = kBody, kChallengeNonce = kBody + 8, kChallengeTime = kBody + 16,
                 kChallengeMac = kBody + 24, kChallengeEphemeral = kBody + 32,
                 kChallengeFlags = kBody + 32 + K, kChallengeIdentity = kBody + 33 + K,
                 kChallengeBytes = kBody + 33 + 2 * K;
// ANSWER
constexpr size_t kAnswerVersion = kBody, kAnswerNonce = kBody + 1, kAnswerTime = kBody + 9,
                 kAnswerMac = kBody + 17, kAnswerEphemeral = kBody + 25,
                 kAnswerCheck = kBody + 25 + K, kAnswerProof = NET_CORE_HANDSHAKE - NET_CORE_SEAL;
// ACCEPT
constexpr size_t kAcceptNonce = kBody, kAcceptSealed = kBody + 8, kAcceptPlain = 1 + K;
// REFUSE
constexpr size_t kRefuseCheck = kBody, kRefuseNonce = kBody + 8, kRefuseReason = kBody + 16,
                 kRefuseBytes = kBody + 17;
constexpr uint8_t kRefuseFull = 1, kRefuseSecret = 2, kRefuseVersion = 3;
constexpr uint8_t kFlagIdentity = 1, kFlagKeyedReset = 1;
constexpr size_t kResetBytes = NET_CORE_HEADER + NET_CORE_SEAL;

static_assert(kChallengeBytes <= NET_CORE_HANDSHAKE, "a challenge is never larger than a greeting");
static_assert(kAnswerCheck + 8 <= kAnswerProof, "the answer holds its fields");

// Keyed by the host's secret over the sender's address and port: an IPv4
// sender's are the same bytes however its datagrams reached the host.
uint64_t cookie_mac(const uint8_t cookie_key[16], const NetAddress& from, uint64_t time,
                    uint64_t nonce);
// The check of a CHALLENGE, ANSWER or REFUSE whose check field is at `at`.
uint64_t check(const uint8_t* d, size_t len, size_t at, uint64_t nonce, uint64_t mac);

struct Transcript {
    uint64_t nonce, cookie_time, cookie_mac;
    const uint8_t* client_ephemeral;
    const uint8_t* host_ephemeral;
    uint8_t flags;
    const uint8_t* identity;  // zero bytes without one
};
void derive_keys(const uint8_t secret_key[K], const Transcript& t, const uint8_t dh1[K],
                 const uint8_t dh2[K], uint8_t client_to_host[K], uint8_t host_to_client[K]);

// The reset key of a session as a host with that root derives it again
// after a restart, from what the client's datagram shows.
void reset_key(const uint8_t root[K], uint32_t session_id, const NetAddress& client, uint8_t out[K]);
// The proof of a reset answering a datagram with AEAD tag `tag`: keyed when
// the host can derive a reset key, else the tag itself.
void reset_proof(bool keyed, const uint8_t key[K], const uint8_t tag[NET_CORE_SEAL],
                 uint8_t out[NET_CORE_SEAL]);

}  // namespace nethandshake
