/*
 * Computes the values that both roles must reproduce bit for bit: cookie macs, datagram checks,
 * session keys and reset proofs. Each function packs its inputs into a fixed layout and hashes
 * them, with SipHash for the 64-bit values and netcrypto::hash for the rest. Nothing is kept
 * between calls, so any change to a layout, label or order must reach both ends together.
 */
#include "net_handshake.h"

#include <cstring>

#include "net_address.h"
#include "net_bytes.h"
#include "siphash.h"

namespace nethandshake {

using netbytes::get64;
using netbytes::put16;
using netbytes::put32;
using netbytes::put64;

namespace {

uint64_t sip64(const void* in, size_t len, const uint8_t key[16])
{
    uint8_t out[8];
    siphash_impl(in, len, key, out, 8);
    return get64(out);
}

}  // namespace

uint64_t cookie_mac(const uint8_t cookie_key[16], const NetAddress& from, uint64_t time,
                    uint64_t nonce)
{
    // The address's own bytes: 4 for IPv4, 16 for IPv6.
    const size_t at = netaddr::length(from);
    // Room for an IPv6 address plus port, time and nonce. IPv4 fills only 4 + 18 = 22 bytes, and
    // only the filled part is hashed.
    uint8_t b[16 + 18];
    std::memcpy(b, from.bytes, at);
    put16(b + at, from.port);
    put64(b + at + 2, time);
    put64(b + at + 10, nonce);
    return sip64(b, at + 18, cookie_key);
}

uint64_t check(const uint8_t* d, size_t len, size_t at, uint64_t nonce, uint64_t mac)
{
    uint8_t key[16];
    put64(key, nonce);
    put64(key + 8, mac);
    // Works on a copy with the check field zeroed, so sender and receiver get the same value
    // whatever the field holds. Needs len <= NET_MAX_DATAGRAM and at + 8 <= len.
    uint8_t buf[NET_MAX_DATAGRAM];
    std::memcpy(buf, d, len);
    std::memset(buf + at, 0, 8);
    return sip64(buf, len, key);
}

void derive_keys(const uint8_t secret_key[K], const Transcript& t, const uint8_t dh1[K],
                 const uint8_t dh2[K], uint8_t client_to_host[K], uint8_t host_to_client[K])
{
    static const char kLabel[] = "snake session keys";
    uint8_t fields[1 + 24 + 1];
    fields[0] = 2;  // the protocol version these keys belong to
    put64(fields + 1, t.nonce);
    put64(fields + 9, t.cookie_time);
    put64(fields + 17, t.cookie_mac);
    fields[25] = t.flags;
    uint8_t out[2 * K];
    netcrypto::hash(out, sizeof out, secret_key, K,
                    {{kLabel, sizeof kLabel - 1},
                     {fields, sizeof fields},
                     {t.client_ephemeral, K},
                     {t.host_ephemeral, K},
                     {t.identity, K},
                     {dh1, K},
                     {dh2, K}});
    // The client sends with the first half and receives with the second; the host must take them
    // the other way round.
    std::memcpy(client_to_host, out, K);
    std::memcpy(host_to_client, out + K, K);
    netcrypto::wipe(out, sizeof out);
}

void reset_key(const uint8_t root[K], uint32_t session_id, const NetAddress& client, uint8_t out[K])
{
    static const char kLabel[] = "snake session reset";
    const size_t at = netaddr::length(client);
    uint8_t fields[4 + 16 + 2];
    put32(fields, session_id);
    std::memcpy(fields + 4, client.bytes, at);
    put16(fields + 4 + at, client.port);
    netcrypto::hash(out, K, root, K, {{kLabel, sizeof kLabel - 1}, {fields, 6 + at}});
}

void reset_proof(bool keyed, const uint8_t key[K], const uint8_t tag[NET_CORE_SEAL],
                 uint8_t out[NET_CORE_SEAL])
{
    if (keyed) {
        netcrypto::hash(out, NET_CORE_SEAL, key, K, {{tag, NET_CORE_SEAL}});
    } else {
        std::memcpy(out, tag, NET_CORE_SEAL);
    }
}

}  // namespace nethandshake
