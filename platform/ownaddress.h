// The addresses at which this host reaches itself: all of loopback
// (127.0.0.0/8), the unspecified address 0.0.0.0 and every IPv4 address of
// its interfaces as they are at the call (getifaddrs). Relaying is IPv4
// only, so ::1 and IPv6 interface addresses never come up. Safe from several
// threads.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// The interfaces' IPv4 addresses, network byte order; empty when they
// cannot be listed.
std::vector<uint32_t> InterfaceAddresses();

// True when a connection to `address` (network byte order) would reach
// this host.
bool IsOwnAddress(uint32_t address);

}  // namespace platform
