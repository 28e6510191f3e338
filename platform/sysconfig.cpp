/*
 * Looks up settings in the environment and in the resolver's file, with built-in paths as
 * defaults. GetEnv serves the other lookups, while the parser works on text alone. Nothing is
 * cached, so each call sees the current values.
 */
#include "platform/sysconfig.h"

#include <stdlib.h>

#include <string_view>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr const char* kDefaultResolvConf = "/etc/resolv.conf";
constexpr const char* kDefaultSystemDir = "/var/lib/harbor-system";
// The resolver uses at most this many name servers.
constexpr size_t kMaxNameServers = 2;

}  // namespace

ResolverConfig ParseResolverConfig(const std::string& text) {
    ResolverConfig config;
    std::string domainLine, firstSearch;
    bool haveDomainLine = false, haveSearch = false;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::string_view line = TakeLine(rest);
        std::vector<std::string_view> words = Words(line);
        // The empty test must come first, as a blank line has no words[0].
        if (words.empty() || words[0].front() == '#' || words[0].front() == ';') {
            continue;
        }
        // As the C library reads it, the last domain or search line counts.
        if (words[0] == "domain" && words.size() >= 2) {
            domainLine.assign(words[1]);
            haveDomainLine = true;
        } else if (words[0] == "search" && words.size() >= 2) {
            firstSearch.assign(words[1]);
            haveSearch = true;
        } else if (words[0] == "nameserver" && words.size() >= 2 &&
                   config.nameServers.size() < kMaxNameServers &&
                   Ipv4Address::Parse(words[1]).has_value()) {
            // Only IPv4 addresses take a slot: an IPv6 line followed by three IPv4 lines yields
            // the first two IPv4 ones.
            config.nameServers.emplace_back(words[1]);
        }
    }
    // A domain line outranks a search line in either order; a search line supplies just its first
    // word.
    if (haveDomainLine) {
        config.domain = domainLine;
        config.hasDomain = true;
    } else if (haveSearch) {
        config.domain = firstSearch;
        config.hasDomain = true;
    }
    return config;
}

ResolverConfig ReadResolverConfig() {
    std::string path = GetEnv("HARBOR_RESOLV_CONF").value_or(kDefaultResolvConf);
    // An unreadable file parses as empty text, so callers get a default configuration, not an
    // error.
    return ParseResolverConfig(ReadWholeFile(path).value_or(std::string()));
}

std::optional<std::string> GetEnv(const char* name) {
    const char* value = ::getenv(name);
    // An empty variable counts as unset, which lets value_or pick the default.
    if (value == nullptr || value[0] == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string SystemDirectory() {
    return GetEnv("HARBOR_SYSTEM_DIR").value_or(kDefaultSystemDir);
}

}  // namespace platform
