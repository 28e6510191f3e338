#include "platform/ownaddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace platform {

std::vector<uint32_t> InterfaceAddresses() {
    std::vector<uint32_t> addresses;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
            addresses.push_back(in->sin_addr.s_addr);
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

bool IsOwnAddress(uint32_t address) {
    const uint32_t host = ntohl(address);
    if ((host >> 24) == 127 || host == INADDR_ANY) {
        return true;
    }
    // Listed anew each time: an interface may have come up since the start.
    const std::vector<uint32_t> own = InterfaceAddresses();
    return std::find(own.begin(), own.end(), address) != own.end();
}

}  // namespace platform
