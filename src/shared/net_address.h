// Addresses of either family inside the session layer: comparing them, the
// share of a network they count in, and the system's socket addresses.
// Inside, an IPv4 peer is always NET_FAMILY_IPV4, also when it reached a
// dual-stack socket from an IPv4-mapped address, so that cookies, shares,
// events and reset proofs see it as an IPv4-only host would. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net_platform.h"
#include "net_session.h"

namespace netaddr {

inline NetAddress ipv4(uint32_t packed, uint16_t port)
{
    NetAddress a{};
    a.family = NET_FAMILY_IPV4;
    std::memcpy(a.bytes, &packed, 4);
    a.port = port;
    return a;
}

// The packed IPv4 address (as pack_ip gives), 0 for any other family.
inline uint32_t packed(const NetAddress& a)
{
    uint32_t ip = 0;
    if (a.family == NET_FAMILY_IPV4) std::memcpy(&ip, a.bytes, 4);
    return ip;
}

inline size_t length(const NetAddress& a) { return a.family == NET_FAMILY_IPV6 ? 16 : 4; }

// The same machine: family and address. A zone tells two link-local
// addresses apart only when both carry one.
inline bool same_host(const NetAddress& a, const NetAddress& b)
{
    return a.family == b.family && std::memcmp(a.bytes, b.bytes, length(a)) == 0 &&
           (a.scope_id == b.scope_id || a.scope_id == 0 || b.scope_id == 0);
}

// The same socket: the same machine and port.
inline bool same_endpoint(const NetAddress& a, const NetAddress& b)
{
    return a.port == b.port && same_host(a, b);
}

// The network an address counts in for the host's shares: its /24 for
// IPv4, its /64 for IPv6.
struct Prefix {
    uint8_t family = NET_FAMILY_NONE;
    uint8_t bytes[8] = {};
};
inline bool operator==(const Prefix& a, const Prefix& b)
{
    return a.family == b.family && std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

inline Prefix prefix_of(const NetAddress& a)
{
    Prefix p;
    p.family = a.family;
    std::memcpy(p.bytes, a.bytes, a.family == NET_FAMILY_IPV6 ? 8 : 3);
    return p;
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes that IPv4 address.
void normalise(NetAddress* a);

// Whether a host can be at the address: not unspecified, not the IPv4
// broadcast address, not IPv6 multicast.
bool joinable(const NetAddress& a);

// The system's form of an address for a socket of the given family (an
// IPv4 address on an IPv6 socket goes IPv4-mapped); its length, 0 when the
// socket cannot reach that family.
int to_system(const NetAddress& a, bool v6_socket, sockaddr_storage* out);
// The layer's form of a system address (normalised); false for a family
// it does not know.
bool from_system(const sockaddr_storage& in, NetAddress* out);
// The same for an IPv6 socket address (an IPv4-mapped one becomes IPv4).
NetAddress from_ipv6(const sockaddr_in6& in);

}  // namespace netaddr
