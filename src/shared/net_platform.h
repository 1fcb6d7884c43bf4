// Everything in the networking layer that differs between Windows and the
// BSD socket systems: headers, socket calls, error codes and the clock.
// Internal to src/shared/udp.cpp, the example programs (waiting on a socket)
// and tests that need a socket's local port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#endif

namespace net {

#if defined(_WIN32)

using socklen = int;

inline bool startup()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

inline void cleanup() { WSACleanup(); }

// Winsock handles are pointer-sized, but in practice small values; the
// layer's interface carries them as int, with INVALID_SOCKET becoming -1.
inline int to_handle(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }
inline SOCKET to_socket(int handle) { return static_cast<SOCKET>(handle); }

inline int open_socket() { return to_handle(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)); }

inline bool bind_socket(int handle, const sockaddr_in* addr)
{
    return bind(to_socket(handle), reinterpret_cast<const sockaddr*>(addr), sizeof *addr) == 0;
}

inline int last_error() { return WSAGetLastError(); }

inline bool set_nonblocking(int handle)
{
    u_long on = 1;
    return ioctlsocket(to_socket(handle), FIONBIO, &on) == 0;
}

inline void close_socket(int handle) { closesocket(to_socket(handle)); }

inline int send_to(int handle, const void* data, size_t len, const sockaddr_in* to)
{
    return sendto(to_socket(handle), static_cast<const char*>(data), static_cast<int>(len), 0,
                  reinterpret_cast<const sockaddr*>(to), sizeof *to);
}

inline int receive_from(int handle, void* data, size_t len, sockaddr_in* from)
{
    socklen fromlen = sizeof *from;
    return recvfrom(to_socket(handle), static_cast<char*>(data), static_cast<int>(len), 0,
                    reinterpret_cast<sockaddr*>(from), &fromlen);
}

// Winsock reports receive errors only through its own code, never errno.
// The harmless ones: nothing waiting, an interrupted call, a datagram larger
// than the buffer (truncated, as on other systems), and the ICMP "port
// unreachable" that an earlier send to a closed peer port leaves behind.
inline bool receive_failed_fatally(int result)
{
    if (result != SOCKET_ERROR) {
        return false;
    }
    const int e = WSAGetLastError();
    return e != WSAEWOULDBLOCK && e != WSAEINTR && e != WSAEMSGSIZE && e != WSAECONNRESET;
}

// A failed read that names one datagram, not the socket: a datagram larger
// than the buffer (Windows drops it with WSAEMSGSIZE) or the ICMP "port
// unreachable" left by an earlier send (WSAECONNRESET). The read loop skips
// it and reads the next datagram.
inline bool receive_skippable(int result)
{
    if (result != SOCKET_ERROR) {
        return false;
    }
    const int e = WSAGetLastError();
    return e == WSAEMSGSIZE || e == WSAECONNRESET;
}

inline uint64_t clock_rate()
{
    static const uint64_t rate = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    return rate;
}

inline uint64_t clock_now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<uint64_t>(t.QuadPart);
}

#else

using socklen = socklen_t;

inline bool startup() { return true; }
inline void cleanup() {}

inline int last_error() { return errno; }

inline bool set_nonblocking(int handle)
{
    const int flags = fcntl(handle, F_GETFL, 0);
    return flags != -1 && fcntl(handle, F_SETFL, flags | O_NONBLOCK) == 0;
}

inline void close_socket(int handle) { close(handle); }

inline int open_socket() { return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

inline bool bind_socket(int handle, const sockaddr_in* addr)
{
    return bind(handle, reinterpret_cast<const sockaddr*>(addr), sizeof *addr) == 0;
}

inline int send_to(int handle, const void* data, size_t len, const sockaddr_in* to)
{
    return static_cast<int>(
        sendto(handle, data, len, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to));
}

inline int receive_from(int handle, void* data, size_t len, sockaddr_in* from)
{
    socklen fromlen = sizeof *from;
    return static_cast<int>(
        recvfrom(handle, data, len, 0, reinterpret_cast<sockaddr*>(from), &fromlen));
}

// Errors here arrive through errno, which receive_udp inspects itself.
inline bool receive_failed_fatally(int) { return false; }
inline bool receive_skippable(int) { return false; }

inline uint64_t clock_rate() { return 1000000000u; }

inline uint64_t clock_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

#endif

// Waits until a datagram is waiting on the socket or timeout_ms passes;
// true when one is waiting (or the wait failed, so the caller reads and
// sees for itself).
inline bool wait_readable(int handle, int timeout_ms)
{
#if defined(_WIN32)
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(to_socket(handle), &readable);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(0, &readable, nullptr, nullptr, &tv) != 0;
#else
    pollfd p{handle, POLLIN, 0};
    return poll(&p, 1, timeout_ms) != 0;
#endif
}

// Asks for a receive queue of `bytes` for the socket; the system may grant
// less. True when the request was taken.
inline bool set_receive_buffer(int handle, int bytes)
{
#if defined(_WIN32)
    return setsockopt(to_socket(handle), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                      sizeof bytes) == 0;
#else
    return setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
#endif
}

// The system's own handle type, for the calls written once for both.
#if defined(_WIN32)
inline SOCKET native(int handle) { return to_socket(handle); }
#else
inline int native(int handle) { return handle; }
#endif

// Port (host order) a socket of either family is bound to, 0 when it
// cannot be read.
inline uint16_t local_port(int handle)
{
    sockaddr_storage addr{};
    socklen len = sizeof addr;
    if (getsockname(native(handle), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    }
    return addr.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port) : 0;
}

// --- Sockets of either family (the session layer) -----------------------------

inline int open_socket_v6()
{
#if defined(_WIN32)
    return to_handle(socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP));
#else
    return socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
#endif
}

// Lets an IPv6 socket take IPv4 datagrams as well (they arrive from
// IPv4-mapped addresses). False where the system keeps the families apart.
inline bool set_dual_stack(int handle)
{
#if defined(_WIN32)
    DWORD off = 0;
#else
    int off = 0;
#endif
    return setsockopt(native(handle), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                      sizeof off) == 0;
}

inline bool bind_to(int handle, const sockaddr_storage& addr, socklen len)
{
    return bind(native(handle), reinterpret_cast<const sockaddr*>(&addr), len) == 0;
}

// Makes `addr` the socket's only peer, so that the system's reports of an
// unreachable port reach its reads.
inline bool connect_to(int handle, const sockaddr_storage& addr, socklen len)
{
    return connect(native(handle), reinterpret_cast<const sockaddr*>(&addr), len) == 0;
}

inline int send_to_address(int handle, const void* data, size_t len, const sockaddr_storage& to,
                           socklen to_len)
{
#if defined(_WIN32)
    return sendto(native(handle), static_cast<const char*>(data), static_cast<int>(len), 0,
                  reinterpret_cast<const sockaddr*>(&to), to_len);
#else
    return static_cast<int>(
        sendto(handle, data, len, 0, reinterpret_cast<const sockaddr*>(&to), to_len));
#endif
}

inline int receive_from_address(int handle, void* data, size_t len, sockaddr_storage* from)
{
    socklen fromlen = sizeof *from;
#if defined(_WIN32)
    return recvfrom(native(handle), static_cast<char*>(data), static_cast<int>(len), 0,
                    reinterpret_cast<sockaddr*>(from), &fromlen);
#else
    return static_cast<int>(
        recvfrom(handle, data, len, 0, reinterpret_cast<sockaddr*>(from), &fromlen));
#endif
}

// Reads an IPv6 address in its text form, with a zone ("fe80::1%eth0",
// "fe80::1%2") where the system reads one. Nothing is looked up.
inline bool numeric_ipv6(const char* text, sockaddr_in6* out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    bool ok = false;
    if (getaddrinfo(text, nullptr, &hints, &found) == 0 && found && found->ai_family == AF_INET6 &&
        found->ai_addr && found->ai_addrlen >= sizeof *out) {
        std::memcpy(out, found->ai_addr, sizeof *out);
        ok = true;
    }
    if (found) freeaddrinfo(found);
    return ok;
}

// The first IPv4 and the first IPv6 address of a host name, through
// getaddrinfo; *has_v4 and *has_v6 say which it has.
inline void lookup_name(const char* name, sockaddr_in* v4, bool* has_v4, sockaddr_in6* v6, bool* has_v6)
{
    *has_v4 = *has_v6 = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (!a->ai_addr) continue;
        if (a->ai_family == AF_INET && !*has_v4 && a->ai_addrlen >= sizeof *v4) {
            std::memcpy(v4, a->ai_addr, sizeof *v4);
            *has_v4 = true;
        } else if (a->ai_family == AF_INET6 && !*has_v6 && a->ai_addrlen >= sizeof *v6) {
            std::memcpy(v6, a->ai_addr, sizeof *v6);
            *has_v6 = true;
        }
    }
    freeaddrinfo(found);
}

// --- Added for the session layer (net_session.cpp) ---------------------------

// Fills `len` bytes from the system's random source: getrandom (or
// /dev/urandom) on Linux and the BSDs, RtlGenRandom on Windows. False when
// the source failed; the bytes are then not to be used.
inline bool system_random(void* out, size_t len)
{
#if defined(_WIN32)
    using gen_fn = BOOLEAN(WINAPI*)(PVOID, ULONG);
    static gen_fn gen = [] {
        HMODULE lib = LoadLibraryA("advapi32.dll");
        return lib ? reinterpret_cast<gen_fn>(
                         reinterpret_cast<void*>(GetProcAddress(lib, "SystemFunction036")))
                   : nullptr;
    }();
    return gen && gen(out, static_cast<ULONG>(len));
#else
    auto* p = static_cast<unsigned char*>(out);
#if defined(__linux__)
    size_t got = 0;
    while (got < len) {
        const ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got == len) {
        return true;
    }
#endif
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t have = 0;
    while (have < len) {
        const ssize_t n = read(fd, p + have, len - have);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        have += static_cast<size_t>(n);
    }
    close(fd);
    return have == len;
#endif
}

// What a read of the session layer's own (never aborting) path met.
enum class receive_outcome {
    datagram,         // a datagram of `result` bytes (0 for an empty one)
    nothing_waiting,  // the queue is empty
    skip,             // an error that names one datagram or a signal: read on
    refused,          // the system's report that nothing listens where we sent: read on
    failed,           // an error of the socket: stop reading this update
};

inline receive_outcome classify_receive(int result)
{
#if defined(_WIN32)
    if (result != SOCKET_ERROR) {
        return receive_outcome::datagram;
    }
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
        return receive_outcome::nothing_waiting;
    }
    if (e == WSAECONNRESET || e == WSAECONNREFUSED) {
        return receive_outcome::refused;
    }
    if (e == WSAEINTR || e == WSAEMSGSIZE || e == WSAENETRESET) {
        return receive_outcome::skip;
    }
    return receive_outcome::failed;
#else
    if (result >= 0) {
        return receive_outcome::datagram;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
        return receive_outcome::nothing_waiting;
    }
    if (e == ECONNREFUSED) {
        return receive_outcome::refused;
    }
    if (e == EINTR || e == EHOSTUNREACH || e == ENETUNREACH ||
        e == EMSGSIZE || e == ENOBUFS || e == ENOMEM) {
        return receive_outcome::skip;
    }
    return receive_outcome::failed;
#endif
}

// Why a bind failed, in the layer's terms.
enum class bind_failure { in_use, permission, other };

inline bind_failure classify_bind_error(int e)
{
#if defined(_WIN32)
    if (e == WSAEADDRINUSE) {
        return bind_failure::in_use;
    }
    if (e == WSAEACCES) {
        return bind_failure::permission;
    }
#else
    if (e == EADDRINUSE) {
        return bind_failure::in_use;
    }
    if (e == EACCES || e == EPERM) {
        return bind_failure::permission;
    }
#endif
    return bind_failure::other;
}

// Windows: a bind to a port another socket holds fails only with exclusive
// use asked for; without it two sockets could share the port.
inline void set_exclusive_port(int handle)
{
#if defined(_WIN32)
    BOOL on = TRUE;
    setsockopt(to_socket(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
#else
    (void)handle;
#endif
}

// Asks for a receive queue of `bytes`, past the system's usual ceiling where
// the process may (Linux SO_RCVBUFFORCE); returns the size granted, 0 when
// it cannot be read.
inline int grow_receive_buffer(int handle, int bytes)
{
#if defined(__linux__)
    if (setsockopt(handle, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        set_receive_buffer(handle, bytes);
    }
#else
    set_receive_buffer(handle, bytes);
#endif
    int granted = 0;
    socklen len = sizeof granted;
#if defined(_WIN32)
    getsockopt(to_socket(handle), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &len);
#else
    getsockopt(handle, SOL_SOCKET, SO_RCVBUF, &granted, &len);
#endif
    return granted;
}

// Whether the system reads `name` as an IPv4 address in any of its forms
// ("0x7f000001", "127.1", "017.0.0.1" as well as dotted quads).
inline bool numeric_ipv4(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const bool numeric = getaddrinfo(name, nullptr, &hints, &found) == 0;
    if (found) freeaddrinfo(found);
    return numeric;
}

}  // namespace net
