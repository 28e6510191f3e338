/*
 * Decides what a command line on a submission port means, without carrying it out.
 * InterpretSubmissionCommand cuts off the verb and looks it up in kCommands, where a row holds
 * either a fixed reply or a rule. A rule tests its argument against the session state and the open
 * transaction, writes the reply, leaves parsed values in the scratch and returns the step for the
 * session to take. A refusal is a plain kReply step, so it changes nothing in the session or the
 * envelope.
 */
#include "smtpd/submissioncommands.h"

#include "core/recipients.h"
#include "smtpd/commands.h"

namespace {

// The table's replies, in the order of the table.
constexpr std::string_view kReplyEhloSyntax = "501 5.5.4 Syntax: EHLO hostname\r\n";
constexpr std::string_view kReplyHeloSyntax = "501 5.5.4 Syntax: HELO hostname\r\n";
constexpr std::string_view kReplyTlsActive = "503 5.5.1 TLS already active\r\n";
constexpr std::string_view kReplyTlsUnavailable = "454 4.7.0 TLS not available\r\n";
constexpr std::string_view kReplyNoArguments = "501 5.5.4 Syntax: no parameters allowed\r\n";
constexpr std::string_view kReplyGreetFirst = "503 5.5.1 Send EHLO first\r\n";
constexpr std::string_view kReplyStartTlsFirst =
    "530 5.7.0 Must issue a STARTTLS command first\r\n";
constexpr std::string_view kReplyAuthRequired = "530 5.7.0 Authentication required\r\n";
constexpr std::string_view kReplyAlreadyAuthenticated = "503 5.5.1 Already authenticated\r\n";
constexpr std::string_view kReplyAuthInTransaction =
    "503 5.5.1 AUTH not permitted during a mail transaction\r\n";
constexpr std::string_view kReplyAuthSyntax = "501 5.5.4 Syntax: AUTH mechanism [response]\r\n";
constexpr std::string_view kReplyUnknownMechanism =
    "504 5.5.4 Unrecognized authentication type\r\n";
constexpr std::string_view kReplyMailSyntax = "501 5.5.4 Syntax: MAIL FROM:<address>\r\n";
constexpr std::string_view kReplyNestedMail = "503 5.5.1 Sender already specified\r\n";
constexpr std::string_view kReplyBadSender = "501 5.1.7 Bad sender address syntax\r\n";
constexpr std::string_view kReplyParameter =
    "555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not implemented\r\n";
constexpr std::string_view kReplyNotOwned =
    "553 5.7.1 Sender address rejected: not owned by user\r\n";
constexpr std::string_view kReplySenderOk = "250 2.1.0 Sender OK\r\n";
constexpr std::string_view kReplyRcptSyntax = "501 5.5.4 Syntax: RCPT TO:<address>\r\n";
constexpr std::string_view kReplyNeedMail = "503 5.5.1 Need MAIL before RCPT\r\n";
// A temporary code: the recipients left over can be sent to in a further message.
constexpr std::string_view kReplyTooManyRecipients = "452 4.5.3 Too many recipients\r\n";
// An alias with more targets than one message may have: no retry helps.
constexpr std::string_view kReplyAliasTooLarge =
    "552 5.5.3 Too many recipients behind this address\r\n";
constexpr std::string_view kReplyBadRecipient = "501 5.1.3 Bad recipient address syntax\r\n";
constexpr std::string_view kReplyUnknownUser =
    "550 5.1.1 Recipient address rejected: User unknown\r\n";
constexpr std::string_view kReplyRecipientOk = "250 2.1.5 Recipient OK\r\n";
constexpr std::string_view kReplyNeedMailForData = "503 5.5.1 Need MAIL command\r\n";
constexpr std::string_view kReplyNoRecipients = "554 5.5.1 No valid recipients\r\n";
constexpr std::string_view kReplyDataGoAhead = "354 End data with <CR><LF>.<CR><LF>\r\n";
constexpr std::string_view kReplyOk = "250 2.0.0 OK\r\n";
constexpr std::string_view kReplyQuit = "221 2.0.0 Bye\r\n";
constexpr std::string_view kReplyVrfy = "252 2.5.0 Cannot VRFY user\r\n";
constexpr std::string_view kReplyHelp =
    "214 2.0.0 EHLO HELO STARTTLS AUTH MAIL RCPT DATA RSET NOOP QUIT\r\n";
constexpr std::string_view kReplyNotImplemented = "502 5.5.1 Command not implemented\r\n";
constexpr std::string_view kReplyUnknown = "500 5.5.2 Command not recognized\r\n";

// A SIZE= value has at most this many digits: 2^64 has 20.
constexpr size_t kMaxSizeDigits = 20;

using Step = SubmissionStep;

// What a rule gets to see; the scratch is the only part it may write to. It holds references and a
// view into the command line, so it must not outlive the call.
struct Context {
    std::string_view argument;  // after the verb and its blanks
    const SubmissionState& state;
    const SmtpConnection& record;
    // Null when no transaction is open.
    const SmtpEnvelope* transaction;
    SubmissionScratch& scratch;
};

// Lets a rule set its reply and return in one statement. The default step suits refusals, which
// ask nothing more of the session.
Step Answer(std::string& reply, std::string_view text, Step step = Step::kReply) {
    reply.assign(text);
    return step;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Text made up of blanks alone comes back empty, which is how the rules test for a missing
// argument. The result is a view into the same characters.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits off the first blank-separated word of `text`.
std::string_view NextWord(std::string_view& text) {
    // Shortens the caller's view as it goes: " PLAIN abc" returns "PLAIN" and leaves " abc". With
    // no word left it returns an empty view, which ends the loop in CheckMailParameters.
    text = TrimBlanks(text);
    size_t end = 0;
    while (end < text.size() && !IsBlank(text[end])) {
        ++end;
    }
    std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

// The view points into the site's own string, so it is valid only as long as that string is.
std::string_view HostOf(const SmtpConnection& record) {
    const std::string& host = record.site->hostName;
    return host.empty() ? std::string_view("localhost") : std::string_view(host);
}

// A limit of 0 means no limit, both in the EHLO reply and in the check of SIZE=. Without settings
// the default applies.
uint64_t SizeLimit(const SmtpConnection& record) {
    return record.site->settings ? record.site->settings->maxMessageSize
                                 : MailSettings::kDefaultMaxMessageSize;
}

// A MAIL or RCPT argument parted into its path (through the first ">",
// or its first word) and the blank-separated parameters behind it, which
// ParsePath never sees: AUTH=<> holds brackets of its own.
struct PathAndParameters {
    std::string_view path;
    std::string_view parameters;
};
// "<x> SIZE=10" gives the path "<x>" and the parameters " SIZE=10"; "x SIZE=10" is split at the
// blank instead. With an opening bracket and no ">" the whole argument becomes the path, and
// ParsePath has to judge it.
PathAndParameters SplitArgument(std::string_view argument) {
    argument = TrimBlanks(argument);
    size_t end = 0;
    if (!argument.empty() && argument.front() == '<') {
        size_t close = argument.find('>');
        end = close == std::string_view::npos ? argument.size() : close + 1;
    } else {
        while (end < argument.size() && !IsBlank(argument[end])) {
            ++end;
        }
    }
    return {argument.substr(0, end), argument.substr(end)};
}

// kUnknown also covers a known parameter with a bad value; both get the same reply.
enum class ParameterVerdict { kOk, kUnknown, kTooLarge };

bool IsDigits(std::string_view text) {
    // An empty value is not a number, so "SIZE=" is refused rather than read as 0.
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// MAIL's parameters: SIZE (RFC 1870), BODY (8BITMIME) and AUTH (RFC 4954,
// which a server may ignore); anything else is unknown.
ParameterVerdict CheckMailParameters(std::string_view parameters, uint64_t limit) {
    for (std::string_view word = NextWord(parameters); !word.empty(); word = NextWord(parameters)) {
        size_t equals = word.find('=');
        // Without "=" the position is npos and the key is the whole word, with an empty value. A
        // bare "SIZE", "BODY" or "AUTH" is thus refused.
        std::string_view key = word.substr(0, equals);
        std::string_view value =
            equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
        if (EqualsIgnoreCase(key, "SIZE")) {
            if (!IsDigits(value) || value.size() > kMaxSizeDigits) {
                return ParameterVerdict::kUnknown;
            }
            uint64_t declared = 0;
            bool over = false;
            for (char c : value) {
                uint64_t digit = static_cast<uint64_t>(c - '0');
                // Tests for overflow before multiplying. For 18446744073709551616 the digits so
                // far are 1844674407370955161 and the bound for the last digit, 6, is
                // 1844674407370955160, so over is set; with a last digit of 5 the bound is one
                // higher and the value just fits. Once set, over stays set.
                over = over || declared > (UINT64_MAX - digit) / 10;
                declared = over ? declared : declared * 10 + digit;
            }
            // A size equal to the limit passes. With no limit even a value that overflowed is
            // accepted.
            if (limit != 0 && (over || declared > limit)) {
                return ParameterVerdict::kTooLarge;
            }
        } else if (EqualsIgnoreCase(key, "BODY")) {
            if (!EqualsIgnoreCase(value, "7BIT") && !EqualsIgnoreCase(value, "8BITMIME")) {
                return ParameterVerdict::kUnknown;
            }
        } else if (!EqualsIgnoreCase(key, "AUTH") || value.empty()) {
            // AUTH= passes with any non-empty value, which is then ignored.
            return ParameterVerdict::kUnknown;
        }
    }
    return ParameterVerdict::kOk;
}

// The argument of MAIL or RCPT after "FROM:" or "TO:", or nothing.
std::optional<std::string_view> AfterKeyword(std::string_view argument, std::string_view keyword) {
    if (!StartsWithIgnoreCase(argument, keyword)) {
        return std::nullopt;
    }
    // The rest may begin with a blank, as in "FROM: <x>"; SplitArgument trims it.
    return argument.substr(keyword.size());
}

// MAIL, RCPT and DATA need TLS, then a login: the first refusal that holds.
std::optional<std::string_view> RefusedBeforeLogin(const Context& c) {
    // The order leads the client from one step to the next. After STARTTLS greeted is false again,
    // so MAIL is answered with the request for EHLO although TLS is up.
    if (!c.state.greeted) {
        return kReplyGreetFirst;
    }
    if (!c.state.tls) {
        return kReplyStartTlsFirst;
    }
    if (c.state.account.empty()) {
        return kReplyAuthRequired;
    }
    return std::nullopt;
}

Step Ehlo(const Context& c, std::string& reply) {
    if (TrimBlanks(c.argument).empty()) {
        return Answer(reply, kReplyEhloSyntax);
    }
    std::vector<std::string> lines = {std::string(HostOf(c.record)), "PIPELINING", "8BITMIME"};
    // A limit of 1000 is announced as "SIZE 1000"; with no limit the line is left out.
    if (uint64_t limit = SizeLimit(c.record); limit != 0) {
        lines.push_back("SIZE " + std::to_string(limit));
    }
    lines.push_back("ENHANCEDSTATUSCODES");
    // AUTH is offered only under TLS, and STARTTLS only while it can still be used. A site without
    // a TLS context announces neither on a plain connection.
    if (c.state.tls) {
        lines.push_back("AUTH PLAIN LOGIN");
    } else if (c.record.site->tls) {
        lines.push_back("STARTTLS");
    }
    reply.clear();
    for (size_t i = 0; i < lines.size(); ++i) {
        // A hyphen after the code says that more lines follow, and a blank marks the last one. The
        // list always holds the host name, so there is always a last line.
        reply += i + 1 < lines.size() ? "250-" : "250 ";
        reply += lines[i];
        reply += "\r\n";
    }
    return Step::kGreeted;
}

// Announces no extensions but counts as a greeting just like EHLO, so AUTH is open to the client
// afterwards.
Step Helo(const Context& c, std::string& reply) {
    if (TrimBlanks(c.argument).empty()) {
        return Answer(reply, kReplyHeloSyntax);
    }
    reply = "250 ";
    reply += HostOf(c.record);
    reply += "\r\n";
    return Step::kGreeted;
}

Step StartTls(const Context& c, std::string& reply) {
    if (!TrimBlanks(c.argument).empty()) {
        return Answer(reply, kReplyNoArguments);
    }
    if (c.state.tls) {
        return Answer(reply, kReplyTlsActive);
    }
    if (!c.record.site->tls) {
        return Answer(reply, kReplyTlsUnavailable);
    }
    // Returned only when the site has a TLS context; the session dereferences it without a test of
    // its own.
    return Answer(reply, submissionreply::kStartTls, Step::kStartTls);
}

// The state tests come before the syntax, so a client that may not log in yet hears why, whatever
// its argument is.
Step Auth(const Context& c, std::string& reply) {
    if (!c.state.greeted) {
        return Answer(reply, kReplyGreetFirst);
    }
    if (!c.state.tls) {
        return Answer(reply, kReplyStartTlsFirst);
    }
    if (!c.state.account.empty()) {
        return Answer(reply, kReplyAlreadyAuthenticated);
    }
    if (c.transaction) {
        return Answer(reply, kReplyAuthInTransaction);
    }
    std::string_view rest = c.argument;
    std::string_view mechanism = NextWord(rest);
    std::string_view initial = NextWord(rest);
    // At most two words are allowed: "PLAIN abc" passes, "PLAIN abc def" is a syntax error.
    if (mechanism.empty() || !TrimBlanks(rest).empty()) {
        return Answer(reply, kReplyAuthSyntax);
    }
    c.scratch.mechanism = ParseSaslMechanism(mechanism);
    if (c.scratch.mechanism == SaslMechanism::kUnknown) {
        return Answer(reply, kReplyUnknownMechanism);
    }
    // A view into the command line, valid only until that line is wiped or read over. No second
    // word means no initial response, which is not the same as an empty one.
    c.scratch.initialResponse =
        initial.empty() ? std::nullopt : std::optional<std::string_view>(initial);
    // Left empty because the session words its own replies during the exchange.
    reply.clear();
    return Step::kAuth;
}

// The keyword is tested first, so a MAIL without "FROM:" gets the syntax reply even before a
// greeting or login.
Step Mail(const Context& c, std::string& reply) {
    std::optional<std::string_view> argument = AfterKeyword(c.argument, "FROM:");
    if (!argument) {
        return Answer(reply, kReplyMailSyntax);
    }
    if (std::optional<std::string_view> refusal = RefusedBeforeLogin(c)) {
        return Answer(reply, *refusal);
    }
    if (c.transaction) {
        return Answer(reply, kReplyNestedMail);
    }
    MailPath& path = c.scratch.path;
    PathAndParameters parts = SplitArgument(*argument);
    // Only malformed paths stop here; a path without a domain goes on and is refused by
    // SenderBelongsTo.
    if (ParsePath(parts.path, path) == PathStatus::kMalformed) {
        return Answer(reply, kReplyBadSender);
    }
    switch (CheckMailParameters(parts.parameters, SizeLimit(c.record))) {
        case ParameterVerdict::kUnknown:
            return Answer(reply, kReplyParameter);
        case ParameterVerdict::kTooLarge:
            return Answer(reply, submissionreply::kTooLarge);  // declared by SIZE=
        case ParameterVerdict::kOk:
            break;
    }
    // The sender must belong to the logged-in account, so one user cannot send under another's
    // address.
    if (!SenderBelongsTo(path, c.state.account, c.record)) {
        return Answer(reply, kReplyNotOwned);
    }
    return Answer(reply, kReplySenderOk, Step::kMailAccepted);
}

Step Rcpt(const Context& c, std::string& reply) {
    std::optional<std::string_view> argument = AfterKeyword(c.argument, "TO:");
    if (!argument) {
        return Answer(reply, kReplyRcptSyntax);
    }
    if (std::optional<std::string_view> refusal = RefusedBeforeLogin(c)) {
        return Answer(reply, *refusal);
    }
    if (!c.transaction) {
        return Answer(reply, kReplyNeedMail);
    }
    // Spares the look-up when no recipient fits any more. It also covers kNotLocal below, which
    // adds just one target.
    if (c.transaction->IsFull()) {
        return Answer(reply, kReplyTooManyRecipients);
    }
    MailPath& path = c.scratch.path;
    PathAndParameters parts = SplitArgument(*argument);
    // Stricter than MAIL: anything but a full address is refused, an empty path included.
    if (ParsePath(parts.path, path) != PathStatus::kAddress) {
        return Answer(reply, kReplyBadRecipient);
    }
    // No RCPT parameter is supported, so anything behind the path is refused.
    if (!TrimBlanks(parts.parameters).empty()) {
        return Answer(reply, kReplyParameter);
    }
    // After AUTH any address may be sent to; a local one must exist, and
    // the envelope keeps where it goes, never an alias.
    c.scratch.targets.clear();
    path.bracketed = true;  // taken without brackets too, as MAIL is
    RecipientTargets resolved = RecipientsOf(*c.record.site)->Resolve(path);
    switch (resolved.status) {
        case RecipientStatus::kNoSuchUser:
            return Answer(reply, kReplyUnknownUser);
        case RecipientStatus::kTooMany:
            return Answer(reply, kReplyAliasTooLarge);
        case RecipientStatus::kLocal:
            // An alias is taken whole or not at all: with room for 2 more recipients, one that
            // stands for 3 is refused and none of them is added.
            if (c.transaction->GetRecipientCount() + resolved.targets.size() >
                static_cast<size_t>(SmtpEnvelope::kMaxRecipients)) {
                return Answer(reply, kReplyTooManyRecipients);
            }
            c.scratch.targets = std::move(resolved.targets);
            break;
        case RecipientStatus::kNotLocal:
            c.scratch.targets.push_back(path.address);
            break;
    }
    return Answer(reply, kReplyRecipientOk, Step::kRcptAccepted);
}

Step Data(const Context& c, std::string& reply) {
    if (!TrimBlanks(c.argument).empty()) {
        return Answer(reply, kReplyNoArguments);
    }
    if (std::optional<std::string_view> refusal = RefusedBeforeLogin(c)) {
        return Answer(reply, *refusal);
    }
    if (!c.transaction) {
        return Answer(reply, kReplyNeedMailForData);
    }
    // A pipelining client may send DATA although each of its RCPTs was refused; this reply keeps
    // the session from reading a text that has nowhere to go.
    if (c.transaction->GetRecipientCount() == 0) {
        return Answer(reply, kReplyNoRecipients);
    }
    return Answer(reply, kReplyDataGoAhead, Step::kData);
}

// Needs neither greeting nor login. The session drops the transaction when it takes the step.
Step Rset(const Context& c, std::string& reply) {
    if (!TrimBlanks(c.argument).empty()) {
        return Answer(reply, kReplyNoArguments);
    }
    return Answer(reply, kReplyOk, Step::kReset);
}

// A row with a rule leaves reply and step empty, as the rule supplies both. A row without one
// answers the same in every state and ignores its argument, so "QUIT now" still quits.
struct CommandRow {
    std::string_view verb;  // ASCII case ignored
    Step (*rule)(const Context& c, std::string& reply);
    std::string_view reply;  // when there is no rule
    Step step;
};

constexpr CommandRow kCommands[] = {
    {"EHLO", Ehlo, {}, {}},
    {"HELO", Helo, {}, {}},
    {"STARTTLS", StartTls, {}, {}},
    {"AUTH", Auth, {}, {}},
    {"MAIL", Mail, {}, {}},
    {"RCPT", Rcpt, {}, {}},
    {"DATA", Data, {}, {}},
    {"RSET", Rset, {}, {}},
    {"NOOP", nullptr, kReplyOk, Step::kReply},
    {"QUIT", nullptr, kReplyQuit, Step::kQuit},
    {"VRFY", nullptr, kReplyVrfy, Step::kReply},
    {"HELP", nullptr, kReplyHelp, Step::kReply},
    {"EXPN", nullptr, kReplyNotImplemented, Step::kReply},
    {"TURN", nullptr, kReplyNotImplemented, Step::kReply},
};

}  // namespace

bool SenderBelongsTo(const MailPath& path, const std::string& account,
                     const SmtpConnection& record) {
    // Before a login no sender belongs to anyone, and a path without a domain cannot be matched to
    // an account.
    if (account.empty() || !path.hasDomain) {
        return false;
    }
    // Submission takes a path without brackets too; the resolver's rules
    // for bracketed paths then apply to it.
    MailPath sender = path;
    sender.bracketed = true;
    RecipientResolverPtr recipients = RecipientsOf(*record.site);
    if (!recipients->IsLocalSender(sender)) {
        return false;
    }
    RecipientTargets resolved = recipients->Resolve(sender);
    // An empty list is refused explicitly, since the loop below would find nothing to object to
    // and let it pass.
    if (resolved.status != RecipientStatus::kLocal || resolved.targets.empty()) {
        return false;
    }
    // Each target has to be the account itself at a local domain. For the account "ops", an alias
    // leading to ops alone is accepted, but one leading to ops and sales is not, nor is one
    // leading to ops at an outside domain.
    for (const std::string& target : resolved.targets) {
        MailAddress parts = SplitAddress(target);
        if (!parts.hasDomain || !recipients->IsLocalDomain(parts.domain) ||
            !EqualsIgnoreCase(parts.localPart, account)) {
            return false;
        }
    }
    return true;
}

SubmissionStep InterpretSubmissionCommand(std::string_view line, const SubmissionState& state,
                                          const SmtpConnection& record,
                                          const SmtpEnvelope* transaction,
                                          SubmissionScratch& scratch, std::string& reply) {
    std::string_view rest = line;
    // The verb ends at the first blank; a MAIL or RCPT keyword glued to
    // "FROM:" is the rule's to read.
    std::string_view verb = NextWord(rest);
    // An empty line yields an empty verb, matches no row and gets the 500 reply. So does
    // "MAILFROM:<x>", which is read as a single word.
    for (const CommandRow& row : kCommands) {
        if (EqualsIgnoreCase(verb, row.verb)) {
            if (row.rule == nullptr) {
                return Answer(reply, row.reply, row.step);
            }
            return row.rule(Context{TrimBlanks(rest), state, record, transaction, scratch}, reply);
        }
    }
    return Answer(reply, kReplyUnknown);
}

std::string SubmissionGreeting(const SmtpConnection& record) {
    std::string text = "220 ";
    text += HostOf(record);
    text += " ESMTP ready\r\n";
    return text;
}

// The code 421 tells the client that the connection is about to close, so the caller must end the
// session after it.
std::string SubmissionTimeoutReply(const SmtpConnection& record) {
    std::string text = "421 4.4.2 ";
    text += HostOf(record);
    text += " Timeout, closing connection\r\n";
    return text;
}
