// Everything in the networking layer that differs between Windows and the
// BSD socket systems: headers, socket calls, error codes and the clock.
// Internal to src/shared/udp.cpp, the example programs (waiting on a socket)
// and tests that need a socket's local port.
#pragma once

#include <cstdint>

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
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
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

// Port (host order) a socket is bound to, 0 when it cannot be read.
inline uint16_t local_port(int handle)
{
    sockaddr_in addr{};
    socklen len = sizeof addr;
#if defined(_WIN32)
    const int r = getsockname(to_socket(handle), reinterpret_cast<sockaddr*>(&addr), &len);
#else
    const int r = getsockname(handle, reinterpret_cast<sockaddr*>(&addr), &len);
#endif
    return r == 0 ? ntohs(addr.sin_port) : 0;
}

}  // namespace net
