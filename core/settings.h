// Settings of config.ini beyond the classic keys: listening ports, the relay
// networks and the POP-before-SMTP window. Read once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CidrBlock {
    uint32_t network = 0;  // host byte order, already masked
    uint32_t mask = 0;     // host byte order
    bool Contains(uint32_t hostOrderAddress) const { return (hostOrderAddress & mask) == network; }
};

struct MailSettings {
    uint16_t smtpPort = 25;
    uint16_t pop3Port = 110;
    // [relaynet] NET1, NET2, ...; loopback only when the section has no entry.
    std::vector<CidrBlock> relayNets;
    // [relaynet] values that are no network: left out (an entry that does
    // not parse never widens relaying), kept here so the service can say so.
    std::vector<std::string> ignoredRelayNets;
    // [config] popbeforesmtp: minutes; 0 turns POP-before-SMTP off.
    int popBeforeSmtpMinutes = 10;
    // [config] maxmessagesize: bytes of message text; 0 for no limit. 50 MB
    // is above what the common providers send, so real mail fits, and one
    // client cannot fill the disk.
    static constexpr uint64_t kDefaultMaxMessageSize = 50 * 1024 * 1024;
    uint64_t maxMessageSize = kDefaultMaxMessageSize;

    bool IsRelayClient(uint32_t hostOrderAddress) const;
};

// "a.b.c.d/n" or "a.b.c.d"; false for anything else.
bool ParseCidr(const std::string& text, CidrBlock& out);

MailSettings LoadMailSettings(const std::string& configPath);
