#include "core/settings.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/profile.h"

namespace {

// Longest CIDR or listen text worth reading: the longest IPv6 text
// ("ffff:...:255.255.255.255", 45 characters), "/128", and some blanks.
constexpr size_t kCidrValueSize = 64;
// Longest file name read for [tls] certificate and key.
constexpr size_t kPathValueSize = 4096;
// Longest host name, user name or password read (RFC 1035: a name has at
// most 253 characters; a password gets as much room).
constexpr size_t kHostValueSize = 256;
// Longest [tls] plaintextlogins value worth reading.
constexpr size_t kWordValueSize = 16;
// Longest [config] metrics value: an IPv6 address in brackets and a port.
constexpr size_t kAddressValueSize = 64;
// Highest TCP port number.
constexpr int kMaxPort = 65535;
// Longest time-out in seconds whose milliseconds fit a wait's int.
constexpr int kMaxTimeoutSeconds = 2000000;
// A queue lifetime or retry delay beyond a year is a slip.
constexpr int kMaxQueueSeconds = 366 * 24 * 3600;
// Relaying threads beyond this would only queue for the network.
constexpr int kMaxRelayThreads = 1000;

// Loopback only: behind NAT, a container bridge or a load balancer every
// client looks private, so a private block trusts strangers.
constexpr const char* kDefaultRelayNets[] = {"127.0.0.0/8", "::1/128"};

// The address with every bit past the prefix cleared.
platform::IpAddress Masked(platform::IpAddress address, int prefix) {
    for (int bit = prefix; bit < 128; ++bit) {
        address.bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    }
    return address;
}

// A count or time-out below 1 would refuse everyone at once: the default.
int PositiveOrDefault(int value, int fallback, int most) {
    return value < 1 ? fallback : std::min(value, most);
}

// A [config] count or duration: PositiveOrDefault of its value.
int ConfigPositive(std::string_view text, const char* key, int fallback, int most) {
    return PositiveOrDefault(platform::ProfileLookupInt(text, "config", key, 0), fallback, most);
}

uint16_t PortOrDefault(int value, uint16_t fallback) {
    return value >= 1 && value <= kMaxPort ? static_cast<uint16_t>(value) : fallback;
}

// A port of [config] that 0 turns off.
uint16_t OptionalPort(const std::string& text, const char* key, uint16_t fallback) {
    int value = platform::ProfileLookupInt(text, "config", key, fallback);
    return value == 0 ? 0 : PortOrDefault(value, fallback);
}

}  // namespace

const char* PlaintextLoginsName(MailSettings::PlaintextLogins value) {
    switch (value) {
        case MailSettings::PlaintextLogins::kYes:
            return "yes";
        case MailSettings::PlaintextLogins::kNo:
            return "no";
        case MailSettings::PlaintextLogins::kLocal:
            break;
    }
    return "local";
}

const char* NoticeFormName(MailSettings::NoticeForm value) {
    return value == MailSettings::NoticeForm::kDsn ? "dsn" : "classic";
}

bool MailSettings::IsRelayClient(const platform::IpAddress& address) const {
    for (const CidrBlock& block : relayNets) {
        if (block.Contains(address)) {
            return true;
        }
    }
    return false;
}

bool ParseRelayHost(const std::string& text, MailSettings& settings) {
    std::string_view view(text);
    bool mx = true;
    std::string_view host;
    std::string_view port;
    if (view.starts_with("[")) {
        size_t close = view.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        mx = false;
        host = view.substr(1, close - 1);
        std::string_view rest = view.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
        }
    } else {
        size_t colon = view.find(':');
        host = view.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = view.substr(colon + 1);
        }
    }
    if (host.empty() || host.find_first_of(" \t[]:") != std::string_view::npos) {
        return false;
    }
    int number = 25;
    if (!port.empty() || view.ends_with(":")) {
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        number = std::stoi(std::string(port));
        if (number < 1 || number > kMaxPort) {
            return false;
        }
    }
    settings.relayHost = std::string(host);
    settings.relayPort = static_cast<uint16_t>(number);
    settings.relayHostMx = mx;
    return true;
}

bool ParseCidr(const std::string& text, CidrBlock& out) {
    std::string_view view(text);
    int prefix = -1;
    size_t slash = view.find('/');
    if (slash != std::string_view::npos) {
        std::string_view digits = view.substr(slash + 1);
        if (digits.empty() || digits.size() > 3) {
            return false;
        }
        prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return false;
            }
            prefix = prefix * 10 + (c - '0');
        }
        view = view.substr(0, slash);
    }
    std::optional<platform::IpAddress> address = platform::IpAddress::Parse(view);
    if (!address) {
        return false;
    }
    const int width = address->v6 ? 128 : 32;
    if (prefix > width) {
        return false;
    }
    if (prefix < 0) {
        prefix = width;
    }
    // An IPv4 client never shows as mapped, so a mapped block means IPv4.
    if (platform::IpAddress plain = address->Unmapped(); !(plain == *address) && prefix >= 96) {
        *address = plain;
        prefix -= 96;
    }
    out.network = Masked(*address, prefix);
    out.prefix = prefix;
    return true;
}

namespace {

// "a.b.c.d:port" or "[IPv6]:port", port 1 to 65535; anything else leaves
// metricsPort 0.
void ParseMetricsAddress(MailSettings& settings) {
    std::string_view text(settings.metrics);
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return;
    }
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    }
    std::optional<platform::IpAddress> address = platform::IpAddress::Parse(host);
    std::string_view digits = text.substr(colon + 1);
    int port = 0;
    // IPv6 only in brackets, so its last group is never read as the port.
    if (!address || address->v6 != bracketed || digits.empty() || digits.size() > 5) {
        return;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return;
        }
        port = port * 10 + (c - '0');
    }
    if (port == 0 || port > kMaxPort) {
        return;
    }
    settings.metricsAddress = *address;
    settings.metricsPort = static_cast<uint16_t>(port);
}

}  // namespace

MailSettings LoadMailSettings(const std::string& configPath) {
    MailSettings settings;
    // One read of the file for every key.
    std::string text = platform::ReadWholeFile(configPath).value_or(std::string());

    settings.smtpPort =
        PortOrDefault(platform::ProfileLookupInt(text, "config", "smtpport", 25), 25);
    settings.pop3Port =
        PortOrDefault(platform::ProfileLookupInt(text, "config", "pop3port", 110), 110);
    settings.pop3sPort = OptionalPort(text, "pop3sport", 995);
    settings.submissionPort = OptionalPort(text, "submissionport", 587);
    settings.smtpsPort = OptionalPort(text, "smtpsport", 465);
    settings.tlsCertificate =
        platform::ProfileLookup(text, "tls", "certificate", "", kPathValueSize);
    settings.tlsKey = platform::ProfileLookup(text, "tls", "key", "", kPathValueSize);
    // An unknown word keeps the default, which refuses clear logins from
    // the network: a slip never opens them.
    std::string logins =
        platform::ProfileLookup(text, "tls", "plaintextlogins", "", kWordValueSize);
    if (platform::EqualsIgnoreCase(logins, "yes")) {
        settings.plaintextLogins = MailSettings::PlaintextLogins::kYes;
    } else if (platform::EqualsIgnoreCase(logins, "no")) {
        settings.plaintextLogins = MailSettings::PlaintextLogins::kNo;
    }
    if (platform::EqualsIgnoreCase(
            platform::ProfileLookup(text, "config", "notice", "", kWordValueSize), "dsn")) {
        settings.notice = MailSettings::NoticeForm::kDsn;
    }
    // Only "no" turns it off: any other word keeps the default.
    settings.ipv6 = !platform::EqualsIgnoreCase(
        platform::ProfileLookup(text, "config", "ipv6", "", kWordValueSize), "no");
    settings.hostname = platform::ProfileLookup(text, "config", "hostname", "", kHostValueSize);
    // A relay host that does not parse sends nothing anywhere else: the
    // mail waits (deferred) until it is mended, and the start says so.
    std::string relay = platform::ProfileLookup(text, "config", "relayhost", "", kHostValueSize);
    if (!relay.empty() && !ParseRelayHost(relay, settings)) {
        settings.relayHost = relay;
        settings.relayPort = 0;
    }
    settings.relayUser = platform::ProfileLookup(text, "relayhost", "user", "", kHostValueSize);
    settings.relayPassword =
        platform::ProfileLookup(text, "relayhost", "password", "", kHostValueSize);
    settings.traceHeaders = platform::EqualsIgnoreCase(
        platform::ProfileLookup(text, "config", "traceheaders", "", kWordValueSize), "yes");
    settings.metrics = platform::ProfileLookup(text, "config", "metrics", "", kAddressValueSize);
    settings.user =
        platform::ProfileLookup(text, "config", "user", MailSettings::kDefaultUser, kHostValueSize);
    if (settings.user.empty()) {
        settings.user = MailSettings::kDefaultUser;
    }
    ParseMetricsAddress(settings);
    int minutes = platform::ProfileLookupInt(text, "config", "popbeforesmtp", 10);
    settings.popBeforeSmtpMinutes = minutes < 0 ? 0 : minutes;
    settings.maxConnections =
        ConfigPositive(text, "maxconnections", MailSettings::kDefaultMaxConnections, INT32_MAX);
    settings.maxConnectionsPerIp = ConfigPositive(
        text, "maxconnectionsperip", MailSettings::kDefaultMaxConnectionsPerIp, INT32_MAX);
    settings.commandTimeoutSeconds = ConfigPositive(
        text, "commandtimeout", MailSettings::kDefaultCommandTimeoutSeconds, kMaxTimeoutSeconds);
    settings.sessionTimeoutSeconds = ConfigPositive(
        text, "sessiontimeout", MailSettings::kDefaultSessionTimeoutSeconds, kMaxTimeoutSeconds);
    settings.queueLifetimeSeconds = ConfigPositive(
        text, "queuelifetime", MailSettings::kDefaultQueueLifetimeSeconds, kMaxQueueSeconds);
    settings.retryDelaySeconds = ConfigPositive(
        text, "retrydelay", MailSettings::kDefaultRetryDelaySeconds, kMaxQueueSeconds);
    settings.maxRetryDelaySeconds =
        std::max(settings.retryDelaySeconds,
                 ConfigPositive(text, "maxretrydelay", MailSettings::kDefaultMaxRetryDelaySeconds,
                                kMaxQueueSeconds));
    settings.maxRelays =
        ConfigPositive(text, "maxrelays", MailSettings::kDefaultMaxRelays, kMaxRelayThreads);
    settings.maxRelaysPerDomain =
        std::min(settings.maxRelays,
                 ConfigPositive(text, "maxrelaysperdomain",
                                MailSettings::kDefaultMaxRelaysPerDomain, kMaxRelayThreads));
    // A negative value is a slip, not a wish for no limit.
    int maxSize = platform::ProfileLookupInt(text, "config", "maxmessagesize", -1);
    if (maxSize >= 0) {
        settings.maxMessageSize = static_cast<uint64_t>(maxSize);
    }

    // As with the deny lists, the first missing or empty key ends the list.
    bool any = false;
    for (int i = 1;; ++i) {
        std::string value = platform::ProfileLookup(text, "relaynet", "NET" + std::to_string(i), "",
                                                    kCidrValueSize);
        if (value.empty()) {
            break;
        }
        any = true;
        CidrBlock block;
        if (ParseCidr(value, block)) {
            settings.relayNets.push_back(block);
        } else {
            settings.ignoredRelayNets.push_back(value);
        }
    }
    if (!any) {
        for (const char* net : kDefaultRelayNets) {
            CidrBlock block;
            ParseCidr(net, block);
            settings.relayNets.push_back(block);
        }
    }

    for (int i = 1;; ++i) {
        std::string value =
            platform::ProfileLookup(text, "listen", "ADDR" + std::to_string(i), "", kCidrValueSize);
        if (value.empty()) {
            break;
        }
        std::optional<platform::IpAddress> address = platform::IpAddress::Parse(value);
        if (!address) {
            settings.badListenAddresses.push_back(value);
        } else if (std::find(settings.listenAddresses.begin(), settings.listenAddresses.end(),
                             address->Unmapped()) == settings.listenAddresses.end()) {
            settings.listenAddresses.push_back(address->Unmapped());
        }
    }
    return settings;
}
