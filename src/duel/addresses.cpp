/*
 * Collects this machine's IPv4 addresses as text, through name resolution on Windows and from the
 * interface list elsewhere. Both routes hand each address to one helper that drops repeats; the
 * result is then ordered with loopback last and is never empty.
 */
#include "addresses.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

namespace duel {

namespace {
void add(std::vector<std::string>& out, const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a, text, sizeof text))
        return;
    if (std::find(out.begin(), out.end(), text) == out.end())
        out.push_back(text);
}
}  // namespace

std::vector<std::string> local_ipv4_addresses()
{
    std::vector<std::string> found;
#ifdef _WIN32
    // The system's name resolves to the machine's addresses.
    char name[256] = {};
    addrinfo hints{};
    // Asking for AF_INET alone makes each result a sockaddr_in, which the cast in the loop relies
    // on.
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (gethostname(name, sizeof name - 1) == 0 && getaddrinfo(name, nullptr, &hints, &list) == 0) {
        for (const addrinfo* a = list; a; a = a->ai_next)
            add(found, reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
        freeaddrinfo(list);
    }
#else
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        // An interface can come without an address, so ifa_addr is tested for null before its
        // family is read.
        for (const ifaddrs* a = list; a; a = a->ifa_next)
            if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
                add(found, reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
        freeifaddrs(list);
    }
#endif
    // Loopback reaches only this machine: last.
    std::stable_partition(found.begin(), found.end(), [](const std::string& a) { return a.rfind("127.", 0) != 0; });
    if (found.empty())
        found.push_back("127.0.0.1");
    return found;
}

}  // namespace duel
