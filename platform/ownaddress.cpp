/*
 * Decides whether an address leads back to this host, by fixed rules first and by the live
 * interface list second. Both IsOwnAddress forms end in the IpAddress one, which turns an
 * IPv4-mapped address into plain IPv4 before it compares anything. InterfaceIpAddresses makes the
 * one getifaddrs call, and the IPv4-only list is filtered from its result. Nothing is kept between
 * calls.
 */
#include "platform/ownaddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace platform {

std::vector<IpAddress> InterfaceIpAddresses() {
    std::vector<IpAddress> addresses;
    struct ifaddrs* list = nullptr;
    // On failure the list is empty, so IsOwnAddress still knows loopback and the unspecified
    // addresses but no interface address.
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs also lists interfaces that have no address; reading sa_family there would
        // follow a null pointer.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
            addresses.push_back(IpAddress::FromIpv4(in->sin_addr.s_addr));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(entry->ifa_addr);
            uint8_t raw[16];
            std::memcpy(raw, &in6->sin6_addr, sizeof raw);
            addresses.push_back(IpAddress::FromIpv6(raw));
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

std::vector<uint32_t> InterfaceAddresses() {
    std::vector<uint32_t> addresses;
    for (const IpAddress& a : InterfaceIpAddresses()) {
        if (!a.v6) {
            addresses.push_back(a.Ipv4());
        }
    }
    return addresses;
}

bool IsOwnAddress(uint32_t address) {
    return IsOwnAddress(IpAddress::FromIpv4(address));
}

bool IsOwnAddress(const IpAddress& address) {
    IpAddress a = address;
    if (a.v6) {
        static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        static constexpr uint8_t kZero[16] = {};
        if (std::memcmp(a.bytes.data(), kMappedPrefix, 12) == 0) {
            // The kernel takes an IPv4 address in this form to that address.
            uint32_t v4;
            std::memcpy(&v4, a.bytes.data() + 12, 4);
            a = IpAddress::FromIpv4(v4);
        } else {
            bool unspecified = std::memcmp(a.bytes.data(), kZero, 15) == 0;
            if (unspecified && (a.bytes[15] == 0 || a.bytes[15] == 1)) {
                return true;  // :: and ::1
            }
        }
    }
    if (!a.v6) {
        const uint32_t host = ntohl(a.Ipv4());
        if ((host >> 24) == 127 || host == INADDR_ANY) {
            return true;
        }
    }
    // Listed anew each time: an interface may have come up since the start.
    const std::vector<IpAddress> own = InterfaceIpAddresses();
    return std::find(own.begin(), own.end(), a) != own.end();
}

}  // namespace platform
