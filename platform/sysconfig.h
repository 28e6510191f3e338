// Host configuration the mail service reads: the resolver configuration
// (HARBOR_RESOLV_CONF, default /etc/resolv.conf), the host name, the system
// directory of our service manager and event log (HARBOR_SYSTEM_DIR, default
// /var/lib/harbor-system), and environment variables. Nothing is cached: each
// call reads the configuration anew.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ResolverConfig {
    // The "domain" line, else the first "search" entry; empty when neither.
    std::string domain;
    bool hasDomain = false;
    // The first two "nameserver" lines that hold an IPv4 address, in order.
    std::vector<std::string> nameServers;
};

ResolverConfig ReadResolverConfig();
// The same rules applied to a file's text (for tests).
ResolverConfig ParseResolverConfig(const std::string& text);

std::optional<std::string> GetEnv(const char* name);
std::string SystemDirectory();

}  // namespace platform
