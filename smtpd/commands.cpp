#include "smtpd/commands.h"

#include <cstdio>

#include "core/popbeforesmtp.h"

namespace {

constexpr std::string_view kReplyOk = "250 OK\r\n";
constexpr std::string_view kReplyNotImplemented = "502 NG\r\n";
constexpr std::string_view kReplyDataGoAhead = "354 OK\r\n";
constexpr std::string_view kReplyQuit = "221 OK\r\n";
constexpr std::string_view kReplyNoSender = "500 NG\r\n";
constexpr std::string_view kReplyBadAddress = "501 NG\r\n";
constexpr std::string_view kReplyNoMailFrom = "500 NGK\r\n";
constexpr std::string_view kReplyTooManyRecipients = "452 NG\r\n";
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
    uint32_t peer = record.peerAddress.HostOrder();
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
            return Answer(reply, kReplyNoSender, SmtpResult::kMailRefused);
        case PathStatus::kMalformed:
            return Answer(reply, kReplyBadAddress, SmtpResult::kMailRefused);
        case PathStatus::kAddress:
            break;
    }
    // A sender in the local domain must be one of our accounts.
    if (IsLocalDomain(path.domain, c.record.site->domainName) && !IsLocalUser(path, c.record)) {
        return Answer(reply, kReplyBadAddress, SmtpResult::kMailRefused);
    }
    return Answer(reply, kReplyOk, SmtpResult::kMailAccepted);
}

SmtpResult RcptToRule(const CommandContext& c, std::string& reply) {
    c.scratch.hasAddress = false;
    const MailPath& path = c.scratch.path;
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
    if (IsLocalDomain(path.domain, c.record.site->domainName)) {
        return IsLocalUser(path, c.record)
                   ? Answer(reply, kReplyOk, SmtpResult::kRcptAccepted)
                   : Answer(reply, kReplyBadAddress, SmtpResult::kNoSuchUser);
    }
    // Relaying: a local sender on a trusted client. The reverse path is the
    // reading its MAIL FROM stored.
    if (IsLocalAccountAddress(*reversePath, c.record.site->domainName,
                              c.record.site->userList.get()) &&
        IsTrustedClient(c.record)) {
        return Answer(reply, kReplyOk, SmtpResult::kRcptAccepted);
    }
    c.scratch.hasAddress = false;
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

bool IsPrivateAddress(uint32_t address) {
    // RFC 1918, in host byte order.
    struct Block {
        uint32_t network, mask;
    };
    constexpr Block kPrivateBlocks[] = {
        {0x0A000000, 0xFF000000}, {0xAC100000, 0xFFF00000}, {0xC0A80000, 0xFFFF0000}};
    uint32_t host = platform::Ipv4Address{address, 0}.HostOrder();
    for (const Block& block : kPrivateBlocks) {
        if ((host & block.mask) == block.network) {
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
