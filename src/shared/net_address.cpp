// Reading and writing addresses of either family (net_resolve,
// resolve_address, net_address_text), and the layer's conversions to and
// from the system's socket addresses.
#include "net_address.h"

#include <cstdio>
#include <cstring>

#include "net_platform.h"
#include "udp.h"

namespace netaddr {

namespace {

// Text goes to one of two readers, chosen by whether it starts with a bracket, and both end in
// finish, which folds an IPv4-mapped address to plain IPv4, refuses one no host can have and sets
// the port last. Socket addresses come in through from_system or from_ipv6, which apply the same
// folding, so a mapped peer and a plain IPv4 peer compare equal. to_system goes the other way and
// puts the prefix back when an IPv4 address must travel on an IPv6 socket. No state is kept
// between calls, and the text readers write their results only on success.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

void normalise(NetAddress* a)
{
    if (a->family != NET_FAMILY_IPV6 || std::memcmp(a->bytes, kMappedPrefix, 12) != 0) return;
    uint8_t q[4];
    std::memcpy(q, a->bytes + 12, 4);
    std::memset(a->bytes, 0, sizeof a->bytes);
    std::memcpy(a->bytes, q, 4);
    a->family = NET_FAMILY_IPV4;
    a->scope_id = 0;
}

bool joinable(const NetAddress& a)
{
    static const uint8_t kZero[16] = {};
    if (a.family == NET_FAMILY_IPV4) {
        const uint32_t ip = packed(a);
        // Both refused values read the same in either byte order, so the packed form needs no
        // conversion here.
        return ip != 0 && ip != 0xFFFFFFFFu;
    }
    if (a.family == NET_FAMILY_IPV6) return std::memcmp(a.bytes, kZero, 16) != 0 && a.bytes[0] != 0xff;
    return false;
}

int to_system(const NetAddress& a, bool v6_socket, sockaddr_storage* out)
{
    // Fields not set below, such as the flow label and the scope of a mapped address, must go to
    // the system as zero.
    std::memset(out, 0, sizeof *out);
    if (v6_socket && (a.family == NET_FAMILY_IPV4 || a.family == NET_FAMILY_IPV6)) {
        auto* s = reinterpret_cast<sockaddr_in6*>(out);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(a.port);
        if (a.family == NET_FAMILY_IPV4) {
            uint8_t mapped[16];
            std::memcpy(mapped, kMappedPrefix, 12);
            std::memcpy(mapped + 12, a.bytes, 4);
            std::memcpy(&s->sin6_addr, mapped, 16);
        } else {
            std::memcpy(&s->sin6_addr, a.bytes, 16);
            s->sin6_scope_id = a.scope_id;
        }
        return int(sizeof *s);
    }
    if (!v6_socket && a.family == NET_FAMILY_IPV4) {
        auto* s = reinterpret_cast<sockaddr_in*>(out);
        s->sin_family = AF_INET;
        s->sin_port = htons(a.port);
        std::memcpy(&s->sin_addr, a.bytes, 4);
        return int(sizeof *s);
    }
    // An IPv6 address on an IPv4 socket, or an address of no known family, ends here with the
    // output all zero.
    return 0;
}

// The output is reset first, so an unknown family leaves an empty address and not an old one.
// Ports are in host order from here on.
bool from_system(const sockaddr_storage& in, NetAddress* out)
{
    *out = NetAddress{};
    if (in.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
        out->family = NET_FAMILY_IPV4;
        std::memcpy(out->bytes, &s->sin_addr, 4);
        out->port = ntohs(s->sin_port);
        return true;
    }
    if (in.ss_family == AF_INET6) {
        *out = from_ipv6(*reinterpret_cast<const sockaddr_in6*>(&in));
        return true;
    }
    return false;
}

NetAddress from_ipv6(const sockaddr_in6& s)
{
    NetAddress a{};
    a.family = NET_FAMILY_IPV6;
    std::memcpy(a.bytes, &s.sin6_addr, 16);
    a.port = ntohs(s.sin6_port);
    a.scope_id = s.sin6_scope_id;
    normalise(&a);
    return a;
}

}  // namespace netaddr

namespace {

// A port of one to five decimal digits, 1 to 65535.
NetError read_port(const char* p, uint16_t* port)
{
    // Limiting the length first keeps the value at 99999 or less, so the sum cannot overflow.
    // Leading zeros count as digits: "00080" is 80, "000080" is refused.
    if (*p == '\0' || std::strlen(p) > 5) return NET_ERROR_BAD_PORT;
    unsigned long value = 0;
    for (const char* c = p; *c; ++c) {
        if (*c < '0' || *c > '9') return NET_ERROR_BAD_PORT;
        value = value * 10 + unsigned(*c - '0');
    }
    if (value == 0 || value > 65535) return NET_ERROR_BAD_PORT;
    *port = uint16_t(value);
    return NET_OK;
}

// Four decimal numbers of up to three digits, each at most 255, and
// nothing else.
bool read_dotted_quad(const char* host, uint8_t q[4])
{
    const char* c = host;
    for (int part = 0; part < 4; ++part) {
        if (*c < '0' || *c > '9') return false;
        unsigned v = 0;
        int len = 0;
        while (*c >= '0' && *c <= '9') {
            v = v * 10 + unsigned(*c - '0');
            // Checked after each digit, so "256" fails at its last digit and "0001" at its fourth.
            // Leading zeros do not mean octal: "010" is ten.
            if (++len > 3 || v > 255) return false;
            ++c;
        }
        q[part] = uint8_t(v);
        // Steps over the dot after the first three numbers only; what follows the fourth must be
        // the end of the text.
        if (part < 3 && *c++ != '.') return false;
    }
    return *c == '\0';
}

// Takes its own copy, so the caller's output stays untouched when the address is refused. Any port
// already in the address is replaced.
NetError finish(NetAddress a, uint16_t port, NetAddress* out)
{
    netaddr::normalise(&a);
    if (!netaddr::joinable(a)) return NET_ERROR_NOT_JOINABLE;
    a.port = port;
    *out = a;
    return NET_OK;
}

// "[IPv6]:PORT".
NetError read_bracketed(const char* text, NetAddress* out)
{
    const char* close = std::strchr(text, ']');
    if (!close || close[1] != ':') return NET_ERROR_BAD_ADDRESS;
    // The length between the brackets: in "[::1]:80" the closing one is at index 4, which gives 3.
    // Under 128 leaves room for the terminator.
    const size_t len = size_t(close - text - 1);
    if (len == 0 || len >= 128) return NET_ERROR_BAD_ADDRESS;
    uint16_t port = 0;
    // The port is read before the address, so a text with both wrong reports the port.
    const NetError pe = read_port(close + 2, &port);
    if (pe != NET_OK) return pe;
    char inside[128];
    std::memcpy(inside, text + 1, len);
    inside[len] = '\0';
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(inside[i]);
        if (c <= ' ' || c >= 127 || c == '[') return NET_ERROR_BAD_ADDRESS;
    }
    sockaddr_in6 s{};
    if (!net::numeric_ipv6(inside, &s)) return NET_ERROR_BAD_ADDRESS;
    return finish(netaddr::from_ipv6(s), port, out);
}

// "HOST:PORT", HOST a dotted quad or a name; a name's IPv6 address is
// taken only when it has no IPv4 one.
NetError read_host_port(const char* host_port, NetAddress* out)
{
    const char* colon = std::strrchr(host_port, ':');
    if (!colon || colon == host_port) return NET_ERROR_BAD_ADDRESS;
    const size_t host_len = size_t(colon - host_port);
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the last group: "::1:80" is refused.
    if (host_len > 253 || std::memchr(host_port, ':', host_len)) return NET_ERROR_BAD_ADDRESS;
    uint16_t port = 0;
    const NetError pe = read_port(colon + 1, &port);
    if (pe != NET_OK) return pe;
    char host[254];
    std::memcpy(host, host_port, host_len);
    host[host_len] = '\0';
    bool digits_and_dots = true;
    for (size_t i = 0; i < host_len; ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        if (c <= ' ' || c == '/' || c >= 127) return NET_ERROR_BAD_ADDRESS;
        if (c != '.' && (c < '0' || c > '9')) digits_and_dots = false;
    }
    // Dotted quads are read here, so that "1.2.3" or "300.1.1.1" are not
    // left to a resolver that reads them in older ways.
    if (digits_and_dots) {
        uint8_t q[4];
        if (!read_dotted_quad(host, q)) return NET_ERROR_BAD_ADDRESS;
        return finish(netaddr::ipv4(pack_ip(q), 0), port, out);
    }
    // What the system would read as a number in another form ("0x7f000001",
    // "127.1") is not a name either.
    if (net::numeric_ipv4(host)) return NET_ERROR_BAD_ADDRESS;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    bool has_v4 = false, has_v6 = false;
    // The outcome is taken from the two flags alone.
    net::lookup_name(host, &v4, &has_v4, &v6, &has_v6);
    // An IPv4 result decides the matter: if finish refuses it, the IPv6 one is not tried.
    if (has_v4) {
        uint32_t ip = 0;
        std::memcpy(&ip, &v4.sin_addr, 4);
        return finish(netaddr::ipv4(ip, 0), port, out);
    }
    if (!has_v6) return NET_ERROR_UNKNOWN_HOST;
    return finish(netaddr::from_ipv6(v6), port, out);
}

// Groups of 16 bits in hex, the longest run of two or more zero groups
// (the first of equals) written "::".
void ipv6_text(const uint8_t b[16], char* out, size_t room)
{
    unsigned g[8];
    for (int i = 0; i < 8; ++i) g[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
    // Starting at 1 leaves a lone zero group written as "0", and the strict comparison below keeps
    // the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    size_t at = 0;
    for (int i = 0; i < 8 && at < room; ++i) {
        if (i == best) {
            at += size_t(std::snprintf(out + at, room - at, "::"));
            // One less than the run, as the loop's own increment adds the last step.
            i += best_len - 1;
            continue;
        }
        // The "::" already ends in a colon, so the group after it gets none.
        const bool after_run = best >= 0 && i == best + best_len;
        at += size_t(std::snprintf(out + at, room - at, "%s%x", i == 0 || after_run ? "" : ":", g[i]));
    }
}

}  // namespace

extern "C" {

NetError net_resolve(const char* host_port, NetAddress* address)
{
    if (!host_port || !address) return NET_ERROR_INVALID_ARGUMENT;
    NetAddress a{};
    const NetError e = host_port[0] == '[' ? read_bracketed(host_port, &a)
                                           : read_host_port(host_port, &a);
    if (e == NET_OK) *address = a;
    return e;
}

NetError resolve_address(const char* host_port, uint32_t* ip, uint16_t* port)
{
    if (!host_port || !ip || !port) return NET_ERROR_INVALID_ARGUMENT;
    // Read as net_resolve reads it, so the two never disagree on a text;
    // only an address that is IPv6 after all is an error here.
    NetAddress a{};
    const NetError e = net_resolve(host_port, &a);
    if (e != NET_OK) return e;
    if (a.family != NET_FAMILY_IPV4) return NET_ERROR_IPV6_ADDRESS;
    *ip = netaddr::packed(a);
    *port = a.port;
    return NET_OK;
}

// Writes something for every input but a null buffer; a null address or unknown family gives "-".
// IPv6 is bracketed so that the port stands apart from the groups.
void net_address_text(const NetAddress* address, char text[NET_ADDRESS_TEXT])
{
    if (!text) return;
    if (!address || (address->family != NET_FAMILY_IPV4 && address->family != NET_FAMILY_IPV6)) {
        std::snprintf(text, NET_ADDRESS_TEXT, "-");
        return;
    }
    const NetAddress& a = *address;
    if (a.family == NET_FAMILY_IPV4) {
        std::snprintf(text, NET_ADDRESS_TEXT, "%u.%u.%u.%u:%u", a.bytes[0], a.bytes[1], a.bytes[2],
                      a.bytes[3], unsigned(a.port));
        return;
    }
    char host[40];  // the longest: eight groups of four and seven colons
    ipv6_text(a.bytes, host, sizeof host);
    if (a.scope_id != 0) {
        std::snprintf(text, NET_ADDRESS_TEXT, "[%s%%%lu]:%u", host, static_cast<unsigned long>(a.scope_id),
                      unsigned(a.port));
    } else {
        std::snprintf(text, NET_ADDRESS_TEXT, "[%s]:%u", host, unsigned(a.port));
    }
}

}  // extern "C"
