/*
 * Copies up to kMaxNameServers servers from the platform's resolver configuration into the
 * caller's list, replacing its contents and keeping their order.
 */
#include "net/dnsresolver.h"

#include "platform/sysconfig.h"

int FindNameServers(std::vector<std::string>& slots) {
    platform::ResolverConfig config = platform::ReadResolverConfig();
    slots.clear();
    for (const std::string& server : config.nameServers) {
        if (static_cast<int>(slots.size()) == kMaxNameServers) {
            break;
        }
        slots.push_back(server);
    }
    return static_cast<int>(slots.size());
}
