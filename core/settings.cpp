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

// Longest CIDR text worth reading: "255.255.255.255/32" and some blanks.
constexpr size_t kCidrValueSize = 64;
// Longest file name read for [tls] certificate and key.
constexpr size_t kPathValueSize = 4096;
// Longest [tls] plaintextlogins value worth reading.
constexpr size_t kWordValueSize = 16;
// Longest [config] metrics value: an IPv6 address in brackets and a port.
constexpr size_t kAddressValueSize = 64;
// Highest TCP port number.
constexpr int kMaxPort = 65535;
// Longest time-out in seconds whose milliseconds fit a wait's int.
constexpr int kMaxTimeoutSeconds = 2000000;

struct DefaultNet {
    uint32_t network;
    int prefix;
};
// Loopback only: behind NAT, a container bridge or a load balancer every
// client looks private, so a private block trusts strangers.
constexpr DefaultNet kDefaultRelayNets[] = {
    {0x7F000000u, 8},  // 127.0.0.0/8
};

uint32_t MaskOf(int prefix) {
    return prefix == 0 ? 0u : ~uint32_t{0} << (32 - prefix);
}

// A count or time-out below 1 would refuse everyone at once: the default.
int PositiveOrDefault(int value, int fallback, int most) {
    return value < 1 ? fallback : std::min(value, most);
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

bool MailSettings::IsRelayClient(uint32_t hostOrderAddress) const {
    for (const CidrBlock& block : relayNets) {
        if (block.Contains(hostOrderAddress)) {
            return true;
        }
    }
    return false;
}

bool ParseCidr(const std::string& text, CidrBlock& out) {
    std::string_view view(text);
    int prefix = 32;
    size_t slash = view.find('/');
    if (slash != std::string_view::npos) {
        std::string_view digits = view.substr(slash + 1);
        if (digits.empty() || digits.size() > 2) {
            return false;
        }
        prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return false;
            }
            prefix = prefix * 10 + (c - '0');
        }
        if (prefix > 32) {
            return false;
        }
        view = view.substr(0, slash);
    }
    std::optional<platform::Ipv4Address> address = platform::Ipv4Address::Parse(view);
    if (!address) {
        return false;
    }
    out.mask = MaskOf(prefix);
    out.network = address->HostOrder() & out.mask;
    return true;
}

namespace {

// "a.b.c.d:port", port 1 to 65535; anything else leaves metricsPort 0.
void ParseMetricsAddress(MailSettings& settings) {
    std::string_view text(settings.metrics);
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return;
    }
    std::optional<platform::Ipv4Address> address =
        platform::Ipv4Address::Parse(text.substr(0, colon));
    std::string_view digits = text.substr(colon + 1);
    int port = 0;
    if (!address || digits.empty() || digits.size() > 5) {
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
    settings.metricsAddress = address->address;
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
    settings.metrics = platform::ProfileLookup(text, "config", "metrics", "", kAddressValueSize);
    ParseMetricsAddress(settings);
    int minutes = platform::ProfileLookupInt(text, "config", "popbeforesmtp", 10);
    settings.popBeforeSmtpMinutes = minutes < 0 ? 0 : minutes;
    settings.maxConnections =
        PositiveOrDefault(platform::ProfileLookupInt(text, "config", "maxconnections", 0),
                          MailSettings::kDefaultMaxConnections, INT32_MAX);
    settings.maxConnectionsPerIp =
        PositiveOrDefault(platform::ProfileLookupInt(text, "config", "maxconnectionsperip", 0),
                          MailSettings::kDefaultMaxConnectionsPerIp, INT32_MAX);
    settings.commandTimeoutSeconds =
        PositiveOrDefault(platform::ProfileLookupInt(text, "config", "commandtimeout", 0),
                          MailSettings::kDefaultCommandTimeoutSeconds, kMaxTimeoutSeconds);
    settings.sessionTimeoutSeconds =
        PositiveOrDefault(platform::ProfileLookupInt(text, "config", "sessiontimeout", 0),
                          MailSettings::kDefaultSessionTimeoutSeconds, kMaxTimeoutSeconds);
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
        for (const DefaultNet& net : kDefaultRelayNets) {
            settings.relayNets.push_back({net.network, MaskOf(net.prefix)});
        }
    }
    return settings;
}
