// The IPv4 addresses another machine may reach this one at, for the host's
// waiting screen: the machine's own addresses, loopback last.
#pragma once

#include <string>
#include <vector>

namespace duel {

std::vector<std::string> local_ipv4_addresses();

}  // namespace duel
