// The addresses at which this host reaches itself: all of loopback
// (127.0.0.0/8 and ::1), the unspecified addresses 0.0.0.0 and ::, an IPv4
// address of these written as IPv6 (::ffff:127.0.0.1), and every address of
// its interfaces as they are at the call (getifaddrs). Safe from several
// threads.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/net.h"

namespace platform {

// The interfaces' IPv4 addresses, network byte order; empty when they
// cannot be listed.
std::vector<uint32_t> InterfaceAddresses();
// Their addresses of both families.
std::vector<IpAddress> InterfaceIpAddresses();

// True when a connection to `address` (network byte order) would reach
// this host.
bool IsOwnAddress(uint32_t address);
bool IsOwnAddress(const IpAddress& address);

}  // namespace platform
