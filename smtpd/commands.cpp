#include "smtpd/commands.h"

#include <cstdio>
#include <vector>

#include "core/popbeforesmtp.h"
#include "core/recipients.h"

static_assert(SmtpEnvelope::kMaxRecipients == kMaxRecipientsPerMessage,
              "an alias is bounded by what one envelope holds");

namespace {

constexpr std::string_view kReplyOk = "250 OK\r\n";
constexpr std::string_view kReplyNotImplemented = "502 NG\r\n";
constexpr std::string_view kReplyDataGoAhead = "354 OK\r\n";
constexpr std::string_view kReplyQuit = "221 OK\r\n";
constexpr std::string_view kReplyNoSender = "500 NG\r\n";
constexpr std::string_view kReplyBadAddress = "501 NG\r\n";
constexpr std::string_view kReplyNoMailFrom = "500 NGK\r\n";
constexpr std::string_view kReplyTooManyRecipients = "452 NG\r\n";
// An alias with more targets than one message may have: no retry helps.
constexpr std::string_view kReplyAliasTooLarge = "552 NG\r\n";
// Formatted with the local domain.
constexpr const char* kReplyNoRelayFormat = "500 NG %s\r\n";

struct CommandContext {
    std::string_view line;
    const SmtpConnection& record;
    const SmtpEnvelope* transaction;
    SmtpScratch& scratch;
};

using CommandRule = SmtpResult (*)(const CommandContext& context, std::string& reply);

SmtpResult Answer(std::string& reply, std::string_view text, SmtpResult code) {
    reply.assign(text);
    return code;
}

void FormatNoRelay(std::string& reply, const std::string& domainName) {
    reply.resize(domainName.size() + 16);
    int n = std::snprintf(reply.data(), reply.size(), kReplyNoRelayFormat, domainName.c_str());
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
}

bool IsTrustedClient(const SmtpConnection& record) {
    const platform::IpAddress& peer = record.peerAddress;
    return (record.site->settings && record.site->settings->IsRelayClient(peer)) ||
           (record.popBeforeSmtp && record.popBeforeSmtp->IsRecent(peer));
}

// The one reading of the command's path; what the envelope may keep of it.
PathStatus ReadPath(const CommandContext& c, std::string_view keyword) {
    SmtpScratch& s = c.scratch;
    PathStatus status = ParsePath(c.line.substr(keyword.size()), s.path);
    s.hasAddress = status != PathStatus::kMalformed && !s.path.address.empty();
    return status;
}

SmtpResult MailFromRule(const CommandContext& c, std::string& reply) {
    const MailPath& path = c.scratch.path;
    switch (ReadPath(c, "mail from:")) {
        case PathStatus::kNoDomain:
            // "<>": the null sender of every bounce and auto-reply.
            if (path.bracketed && path.address.empty()) {
                return Answer(reply, kReplyOk, SmtpResult::kMailAccepted);
            }
            return Answer(reply, kReplyNoSender, SmtpResult::kMailRefused);
        case PathStatus::kMalformed:
            return Answer(reply, kReplyBadAddress, SmtpResult::kMailRefused);
        case PathStatus::kAddress:
            break;
    }
    // A sender in a local domain must be one of our accounts or aliases.
    RecipientResolverPtr recipients = RecipientsOf(*c.record.site);
    if (recipients->IsLocalDomain(path.domain) && !recipients->IsLocalSender(path)) {
        return Answer(reply, kReplyBadAddress, SmtpResult::kMailRefused);
    }
    return Answer(reply, kReplyOk, SmtpResult::kMailAccepted);
}

SmtpResult RcptToRule(const CommandContext& c, std::string& reply) {
    SmtpScratch& s = c.scratch;
    s.hasAddress = false;
    s.targets.clear();
    const MailPath& path = s.path;
    const std::string* reversePath = c.transaction ? c.transaction->GetReversePath() : nullptr;
    if (reversePath == nullptr) {
        return Answer(reply, kReplyNoMailFrom, SmtpResult::kRcptRefused);
    }
    if (c.transaction->IsFull()) {
        return Answer(reply, kReplyTooManyRecipients, SmtpResult::kAnswered);
    }
    // No "@": no domain to relay to, so it can only be meant as local, and no
    // account matches a local part without one.
    if (ReadPath(c, "rcpt to:") != PathStatus::kAddress) {
        return Answer(reply, kReplyBadAddress, SmtpResult::kNoSuchUser);
    }
    RecipientResolverPtr recipients = RecipientsOf(*c.record.site);
    RecipientTargets resolved = recipients->Resolve(path);
    switch (resolved.status) {
        case RecipientStatus::kNoSuchUser:
            return Answer(reply, kReplyBadAddress, SmtpResult::kNoSuchUser);
        case RecipientStatus::kTooMany:
            s.hasAddress = false;
            return Answer(reply, kReplyAliasTooLarge, SmtpResult::kAnswered);
        case RecipientStatus::kLocal:
            // An alias that forwards off site relays: not for strangers.
            if (resolved.relays && !IsTrustedClient(c.record)) {
                break;
            }
            if (c.transaction->GetRecipientCount() + resolved.targets.size() >
                static_cast<size_t>(SmtpEnvelope::kMaxRecipients)) {
                s.hasAddress = false;
                return Answer(reply, kReplyTooManyRecipients, SmtpResult::kAnswered);
            }
            s.targets = std::move(resolved.targets);
            return Answer(reply, kReplyOk, SmtpResult::kRcptAccepted);
        case RecipientStatus::kNotLocal: {
            // Relaying: a local sender on a trusted client. The reverse path
            // is the reading its MAIL FROM stored, which passed the rule
            // for local senders.
            MailPath sender;
            static_cast<MailAddress&>(sender) = SplitAddress(*reversePath);
            sender.bracketed = true;
            if (recipients->IsLocalSender(sender) && IsTrustedClient(c.record)) {
                s.targets.push_back(path.address);
                return Answer(reply, kReplyOk, SmtpResult::kRcptAccepted);
            }
            break;
        }
    }
    s.hasAddress = false;
    FormatNoRelay(reply, c.record.site->domainName);
    return SmtpResult::kRcptRefused;
}

// Offered only when TLS is configured: without it EHLO stays unknown, as
// the dialogue has always been. After STARTTLS the offer is not repeated.
SmtpResult EhloRule(const CommandContext& c, std::string& reply) {
    const SiteContext& site = *c.record.site;
    if (!site.tls) {
        return Answer(reply, kReplyNotImplemented, SmtpResult::kAnswered);
    }
    reply = "250-";
    reply += site.hostName.empty() ? std::string_view("localhost") : site.hostName;
    reply += "\r\n";
    if (!c.record.tlsActive) {
        reply += "250-STARTTLS\r\n";
    }
    reply += "250-PIPELINING\r\n250 8BITMIME\r\n";
    return SmtpResult::kAnswered;
}

SmtpResult StartTlsRule(const CommandContext& c, std::string& reply) {
    if (!c.record.site->tls || c.record.tlsActive) {
        return Answer(reply, kReplyNotImplemented, SmtpResult::kAnswered);
    }
    return Answer(reply, kReplyStartTls, SmtpResult::kStartTls);
}

struct CommandRow {
    std::string_view keyword;  // the line begins with it, whatever follows
    CommandRule rule;          // or, when null, the fixed reply and code
    std::string_view reply;
    SmtpResult code;
};

// In the order of matching. Anything else (an empty line, EXPN, ...) gets
// kReplyNotImplemented.
constexpr CommandRow kCommandTable[] = {
    {"helo", nullptr, kReplyOk, SmtpResult::kAnswered},
    {"ehlo", EhloRule, {}, {}},
    {"starttls", StartTlsRule, {}, {}},
    {"mail from:", MailFromRule, {}, {}},
    {"rcpt to:", RcptToRule, {}, {}},
    {"data", nullptr, kReplyDataGoAhead, SmtpResult::kData},
    {"rset", nullptr, kReplyOk, SmtpResult::kReset},
    {"send", nullptr, kReplyOk, SmtpResult::kAnswered},
    {"help", nullptr, kReplyOk, SmtpResult::kAnswered},
    {"noop", nullptr, kReplyOk, SmtpResult::kAnswered},
    {"quit", nullptr, kReplyQuit, SmtpResult::kQuit},
    {"turn", nullptr, kReplyNotImplemented, SmtpResult::kAnswered},
    {"vrfy", nullptr, kReplyNotImplemented, SmtpResult::kAnswered},
};

}  // namespace

bool EndsConnection(SmtpResult result) {
    switch (result) {
        case SmtpResult::kAnswered:
        case SmtpResult::kData:
        case SmtpResult::kMailAccepted:
        case SmtpResult::kRcptAccepted:
        case SmtpResult::kReset:
        case SmtpResult::kStartTls:
            return false;
        case SmtpResult::kQuit:
        case SmtpResult::kNoInput:
        case SmtpResult::kMailRefused:
        case SmtpResult::kNoSuchUser:
        case SmtpResult::kRcptRefused:
        case SmtpResult::kHostDenied:
        case SmtpResult::kAddressDenied:
            break;
    }
    return true;
}

bool IsPrivateAddress(const platform::IpAddress& address) {
    // RFC 1918; for IPv6 the unique local (RFC 4193) and link-local blocks,
    // which no public reverse zone covers either.
    struct Block {
        const char* network;
        int prefix;
    };
    static constexpr Block kPrivateBlocks[] = {
        {"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"fc00::", 7}, {"fe80::", 10}};
    static const std::vector<platform::IpAddress> kNetworks = [] {
        std::vector<platform::IpAddress> networks;
        for (const Block& block : kPrivateBlocks) {
            networks.push_back(*platform::IpAddress::Parse(block.network));
        }
        return networks;
    }();
    for (size_t i = 0; i < kNetworks.size(); ++i) {
        if (address.InPrefix(kNetworks[i], kPrivateBlocks[i].prefix)) {
            return true;
        }
    }
    return false;
}

bool IsLocalUser(const MailPath& path, const SmtpConnection& record) {
    return path.bracketed && record.site->userCount != 0 &&
           IsAccountName(path.localPart, record.site->userList.get());
}

SmtpResult InterpretCommand(std::string& line, std::string& reply, const SmtpConnection& record,
                            const SmtpEnvelope* transaction, SmtpScratch& scratch) {
    AsciiLowerInPlace(line);
    for (const CommandRow& row : kCommandTable) {
        if (line.starts_with(row.keyword)) {
            if (row.rule != nullptr) {
                return row.rule(CommandContext{line, record, transaction, scratch}, reply);
            }
            return Answer(reply, row.reply, row.code);
        }
    }
    return Answer(reply, kReplyNotImplemented, SmtpResult::kAnswered);
}
