#include "smtpd/commands.h"

#include <cstdio>

#include "core/address.h"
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

using CommandRule = int (*)(const CommandContext& context, std::string& reply);

int Answer(std::string& reply, std::string_view text, int code) {
    reply.assign(text);
    return code;
}

void FormatNoRelay(std::string& reply, const std::string& domainName) {
    reply.resize(domainName.size() + 16);
    int n = std::snprintf(reply.data(), reply.size(), kReplyNoRelayFormat, domainName.c_str());
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
}

// Bounds shared by both rules: the address, its domain and its local part.
bool AddressWithinBounds(const CommandContext& c) {
    SmtpScratch& s = c.scratch;
    if (!IsStorableAddress(s.address) || s.domain.size() > kMaxAddressText) {
        return false;
    }
    return !LocalPartOf(c.line, s.localPart) || s.localPart.size() <= kMaxAddressText;
}

bool IsTrustedClient(const SmtpConnection& record) {
    uint32_t peer = record.peerAddress.HostOrder();
    return (record.settings && record.settings->IsRelayClient(peer)) ||
           (record.popBeforeSmtp && record.popBeforeSmtp->IsRecent(peer));
}

int MailFromRule(const CommandContext& c, std::string& reply) {
    SmtpScratch& s = c.scratch;
    ExtractAddress(c.line, s.address);
    if (!DomainOf(c.line, s.domain)) {
        return Answer(reply, kReplyNoSender, kSmtpMailRefused);
    }
    if (!AddressWithinBounds(c)) {
        return Answer(reply, kReplyBadAddress, kSmtpMailRefused);
    }
    // A sender in the local domain must be one of our accounts.
    if (IsLocalDomain(s.domain, c.record.domainName) &&
        !IsLocalUser(c.line, c.record, s.localPart)) {
        return Answer(reply, kReplyBadAddress, kSmtpMailRefused);
    }
    return Answer(reply, kReplyOk, kSmtpMailAccepted);
}

int RcptToRule(const CommandContext& c, std::string& reply) {
    SmtpScratch& s = c.scratch;
    ExtractAddress(c.line, s.address);
    const std::string* reversePath = c.transaction ? c.transaction->GetReversePath() : nullptr;
    if (reversePath == nullptr) {
        return Answer(reply, kReplyNoMailFrom, kSmtpRcptRefused);
    }
    if (c.transaction->IsFull()) {
        return Answer(reply, kReplyTooManyRecipients, kSmtpAnswered);
    }
    // No "@": no domain to relay to, so it can only be meant as local, and no
    // account matches a local part without one.
    if (!DomainOf(c.line, s.domain) || !AddressWithinBounds(c)) {
        return Answer(reply, kReplyBadAddress, kSmtpNoSuchUser);
    }
    if (IsLocalDomain(s.domain, c.record.domainName)) {
        return IsLocalUser(c.line, c.record, s.localPart)
                   ? Answer(reply, kReplyOk, kSmtpRcptAccepted)
                   : Answer(reply, kReplyBadAddress, kSmtpNoSuchUser);
    }
    // Relaying: a local sender on a trusted client.
    if (IsLocalAccountAddress(*reversePath, c.record.domainName, c.record.userList.get()) &&
        IsTrustedClient(c.record)) {
        return Answer(reply, kReplyOk, kSmtpRcptAccepted);
    }
    FormatNoRelay(reply, c.record.domainName);
    return kSmtpRcptRefused;
}

struct CommandRow {
    std::string_view keyword;  // the line begins with it, whatever follows
    CommandRule rule;          // or, when null, the fixed reply and code
    std::string_view reply;
    int code;
};

// In the order of matching. Anything else (an empty line, EHLO, EXPN, ...)
// gets kReplyNotImplemented.
constexpr CommandRow kCommandTable[] = {
    {"helo", nullptr, kReplyOk, kSmtpAnswered},
    {"mail from:", MailFromRule, {}, 0},
    {"rcpt to:", RcptToRule, {}, 0},
    {"data", nullptr, kReplyDataGoAhead, kSmtpData},
    {"rset", nullptr, kReplyOk, kSmtpReset},
    {"send", nullptr, kReplyOk, kSmtpAnswered},
    {"help", nullptr, kReplyOk, kSmtpAnswered},
    {"noop", nullptr, kReplyOk, kSmtpAnswered},
    {"quit", nullptr, kReplyQuit, kSmtpQuit},
    {"turn", nullptr, kReplyNotImplemented, kSmtpAnswered},
    {"vrfy", nullptr, kReplyNotImplemented, kSmtpAnswered},
};

}  // namespace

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

void ExtractAddress(std::string_view line, std::string& out) {
    out.clear();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    std::string_view rest = line.substr(colon + 1);
    if (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    size_t open = rest.find('<');
    if (open != std::string_view::npos) {
        rest.remove_prefix(open + 1);
        size_t close = rest.rfind('>');
        if (close != std::string_view::npos) {
            rest = rest.substr(0, close);
        }
    }
    out.assign(rest);
}

bool IsStorableAddress(std::string_view address) {
    if (address.size() > kMaxAddressText) {
        return false;
    }
    for (char c : address) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

bool IsLocalUser(std::string_view line, const SmtpConnection& record, std::string& localPart) {
    if (!LocalPartOf(line, localPart) || record.userCount == 0 || !record.userList) {
        return false;
    }
    return IsAccountName(localPart, record.userList.get());
}

int InterpretCommand(std::string& line, std::string& reply, const SmtpConnection& record,
                     const SmtpEnvelope* transaction, SmtpScratch& scratch) {
    for (char& c : line) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const CommandRow& row : kCommandTable) {
        if (line.starts_with(row.keyword)) {
            if (row.rule != nullptr) {
                return row.rule(CommandContext{line, record, transaction, scratch}, reply);
            }
            return Answer(reply, row.reply, row.code);
        }
    }
    return Answer(reply, kReplyNotImplemented, kSmtpAnswered);
}
