#include "pop3d/pop3commands.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/address.h"
#include "core/authlog.h"
#include "core/loginthrottle.h"
#include "core/metrics.h"
#include "core/popbeforesmtp.h"
#include "core/recipients.h"
#include "platform/accounts.h"
#include "platform/event.h"
#include "platform/wipe.h"
#include "pop3d/pop3log.h"

namespace {

// The replies, exactly as clients of this server expect them.
constexpr std::string_view kReplyOk = "+OK\r\n";
constexpr std::string_view kReplyPassRefused = "-ERR\r\n";
constexpr std::string_view kReplyRefused = "-ERR \r\n";
constexpr std::string_view kReplyUidlHeader = "+OK uidl listing foliows\r\n";
constexpr std::string_view kReplyEnd = ".\r\n";
constexpr std::string_view kReplyStls = "+OK Begin TLS negotiation\r\n";
constexpr std::string_view kReplyUseStls =
    "-ERR Logins in the clear are refused here: use STLS first\r\n";

// What the log shows of AUTH: its word, never the lines that carry the
// password.
constexpr std::string_view kAuthWord = "auth";

constexpr std::string_view kResultOk = "OK";
constexpr std::string_view kResultNg = "NG";

constexpr Pop3Step kGoOn = Pop3Step::kNextCommand;
constexpr Pop3Step kEnd = Pop3Step::kClose;

std::atomic<Pop3LogonFunction> logonSeam{nullptr};

bool Logon(const std::string& user, const std::string& password) {
    Pop3LogonFunction logon = logonSeam.load();
    return logon ? logon(user, password) : platform::LogonUser(user, password);
}

// Logs after the reply, as every row but PASS does; a failed send ends the
// connection.
Pop3Step ReplyAndLog(CPop3Session& session, std::string_view reply, std::string_view line,
                     std::string_view result, Pop3Step code) {
    bool sent = session.SendReply(reply);
    WritePop3LogLine(session.record, line, result);
    return sent ? code : kEnd;
}

// Account names hold no control bytes; one that does is refused rather than
// cut short by the layers below.
bool IsAcceptableCredential(std::string_view text, bool isUserName) {
    if (text.size() > kMaxCredentialLength) {
        return false;
    }
    for (unsigned char c : text) {
        if (c == '\0' || (isUserName && (c < 0x20 || c == 0x7f))) {
            return false;
        }
    }
    return true;
}

void Append(std::string& out, uint64_t number) {
    out += std::to_string(number);
}

void Append(std::string& out, int64_t number) {
    out += std::to_string(number);
}

// Before TLS, where [tls] plaintextlogins says so: refused before any
// password is looked at.
bool ClearLoginRefused(const Pop3Connection& record) {
    const SiteContext& site = *record.site;
    if (!site.tls || record.tlsActive || !site.settings) {
        return false;
    }
    switch (site.settings->plaintextLogins) {
        case MailSettings::PlaintextLogins::kYes:
            return false;
        case MailSettings::PlaintextLogins::kNo:
            return true;
        case MailSettings::PlaintextLogins::kLocal:
            break;
    }
    return !record.peerAddress.IsLoopback();
}

Pop3Step DoCapa(CPop3Session& session, std::string_view line, std::string_view) {
    const Pop3Connection& record = session.record;
    std::string reply = "+OK\r\nTOP\r\nUIDL\r\nUSER\r\n";
    if (record.site->tls && record.authenticated == 0) {
        reply += record.tlsActive ? "SASL PLAIN\r\n" : "STLS\r\n";
    }
    reply += kReplyEnd;
    return ReplyAndLog(session, reply, line, kResultOk, kGoOn);
}

// Only in the authorization state, once, and only where TLS is on offer;
// otherwise the answer to a command this server does not know.
Pop3Step DoStls(CPop3Session& session, std::string_view line, std::string_view) {
    const Pop3Connection& record = session.record;
    if (!record.site->tls) {
        return session.SendReply(kReplyRefused) ? kGoOn : kEnd;
    }
    if (record.tlsActive || record.authenticated != 0) {
        return ReplyAndLog(session, kReplyRefused, line, kResultNg, kGoOn);
    }
    return ReplyAndLog(session, kReplyStls, line, kResultOk, Pop3Step::kStartTls);
}

Pop3Step DoUser(CPop3Session& session, std::string_view line, std::string_view arg) {
    Pop3Connection& record = session.record;
    if (ClearLoginRefused(record)) {
        return ReplyAndLog(session, kReplyUseStls, line, kResultNg, kGoOn);
    }
    record.authenticated = 0;
    session.listing = MailboxListing{};
    if (!IsAcceptableCredential(arg, true)) {
        record.userName.clear();
        return ReplyAndLog(session, kReplyRefused, line, kResultNg, kGoOn);
    }
    record.userName.assign(arg);
    return ReplyAndLog(session, kReplyOk, line, kResultOk, kGoOn);
}

// Only the accounts that receive mail may log in: never root or another
// system account, whatever its password.
bool IsMailAccount(const Pop3Connection& record, const std::string& name) {
    const UserList* users = record.site->userList.get();
    return users && std::find(users->begin(), users->end(), name) != users->end();
}

void Pause(int64_t ms) {
    if (ms > 0) {
        platform::SleepMs(static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
    }
}

// PASS and AUTH PLAIN alike: checks `password` for record.userName. Every
// refusal looks the same, so a guesser cannot tell which accounts exist or
// may log in. `claimed` is the name the client gave, for the event log.
Pop3Step CheckLogin(CPop3Session& session, std::string_view line, std::string_view claimed,
                    const std::string& password) {
    Pop3Connection& record = session.record;
    const platform::IpAddress& address = record.peerAddress;
    CLoginThrottle* throttle = record.loginThrottle.get();
    if (throttle) {
        Pause(throttle->WaitBeforeCheck(address));
    }
    bool accepted = !record.userName.empty() && IsAcceptableCredential(password, false) &&
                    IsMailAccount(record, record.userName) && Logon(record.userName, password);
    metrics::Count(accepted ? metrics::Counter::kLoginPop3Good : metrics::Counter::kLoginPop3Bad);
    if (!accepted) {
        if (throttle) {
            Pause(throttle->RecordFailure(address));
        }
        ReportAuthFailure(kAuthServicePop3, record.peerAddress, claimed);
        // Whatever the state was, a refused login leaves none open.
        record.authenticated = 0;
        session.listing = MailboxListing{};
        WritePop3LogLine(record, line, kResultNg);
        bool sent = session.SendReply(kReplyPassRefused);
        return sent && ++session.failedLogins < kMaxLoginFailures ? kGoOn : kEnd;
    }
    if (throttle) {
        throttle->RecordSuccess(address);
    }
    record.authenticated = 1;
    if (record.popBeforeSmtp) {
        record.popBeforeSmtp->RecordLogin(record.peerAddress);
    }
    std::string mailbox;
    session.listing = ResolveMailboxDirectory(record.userName, record, mailbox)
                          ? TakeMailboxListing(mailbox)
                          : MailboxListing{};
    WritePop3LogLine(record, line, kResultOk);
    return session.SendReply(kReplyOk) ? kGoOn : kEnd;
}

Pop3Step DoPass(CPop3Session& session, std::string_view line, std::string_view arg) {
    Pop3Connection& record = session.record;
    if (ClearLoginRefused(record)) {
        return ReplyAndLog(session, kReplyUseStls, line, kResultNg, kGoOn);
    }
    std::string password(arg);
    Pop3Step step = CheckLogin(session, line, record.userName, password);
    platform::WipeString(password);
    return step;
}

// Where the exchange has got to: a challenge awaits the client's next line,
// or the exchange is over and the session forgets it (and its password).
Pop3Step AdvanceAuth(CPop3Session& session, CSaslExchange::Step step) {
    Pop3Connection& record = session.record;
    switch (step) {
        case CSaslExchange::Step::kChallenge: {
            std::string challenge = "+ " + session.sasl->Challenge() + "\r\n";
            return session.SendReply(challenge) ? kGoOn : kEnd;
        }
        case CSaslExchange::Step::kCancelled:
        case CSaslExchange::Step::kMalformed:
            session.sasl.reset();
            return ReplyAndLog(session, kReplyRefused, kAuthWord, kResultNg, kGoOn);
        case CSaslExchange::Step::kDone:
            break;
    }
    // Named as USER names it: lowercased, and without a local domain.
    std::string account;
    const std::string& claimed = session.sasl->User();
    bool named = ResolveSaslAccount(
        *session.sasl,
        [&record](std::string_view domain) {
            return RecipientsOf(*record.site)->IsLocalDomain(domain);
        },
        account);
    record.userName = named ? AsciiLowered(account) : std::string();
    Pop3Step code = CheckLogin(session, kAuthWord, claimed, session.sasl->Password());
    session.sasl.reset();
    return code;
}

// AUTH PLAIN (RFC 5034) only under TLS, and only in the authorization
// state: a password in the clear stays off the wire.
Pop3Step DoAuth(CPop3Session& session, std::string_view line, std::string_view arg) {
    const Pop3Connection& record = session.record;
    if (!record.site->tls) {
        return session.SendReply(kReplyRefused) ? kGoOn : kEnd;
    }
    if (!record.tlsActive) {
        return ReplyAndLog(session, kReplyUseStls, line, kResultNg, kGoOn);
    }
    size_t blank = arg.find(' ');
    if (ParseSaslMechanism(arg.substr(0, blank)) != SaslMechanism::kPlain) {
        return ReplyAndLog(session, kReplyRefused, line, kResultNg, kGoOn);
    }
    std::optional<std::string_view> initial;
    if (blank != std::string_view::npos) {
        std::string_view rest = arg.substr(blank + 1);
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        rest.remove_suffix(rest.size() - std::min(rest.find_last_not_of(' ') + 1, rest.size()));
        if (!rest.empty()) {
            initial = rest;
        }
    }
    session.sasl.emplace();
    return AdvanceAuth(session, session.sasl->Start(SaslMechanism::kPlain, initial));
}

// A message marked for deletion is no message for the rest of the session.
bool IsMarked(const CPop3Session& session, int64_t position) {
    if (session.marked.empty()) {
        return false;
    }
    std::string path;
    GetMessagePath(session.listing, position, path);
    return session.marked.contains(path);
}

Pop3Step DoStat(CPop3Session& session, std::string_view line, std::string_view) {
    int count = 0;
    uint64_t total = 0;
    for (int i = 0; i < CountMessages(session.listing); ++i) {
        if (!IsMarked(session, i)) {
            ++count;
            total += GetMessageSize(session.listing, i);
        }
    }
    std::string reply = "+OK ";
    Append(reply, int64_t{count});
    reply += ' ';
    Append(reply, total);
    reply += "\r\n";
    return ReplyAndLog(session, reply, line, kResultOk, kGoOn);
}

Pop3Step DoListAll(CPop3Session& session, std::string_view line, std::string_view) {
    int count = CountMessages(session.listing);
    int listed = 0;
    std::string lines;
    lines.reserve(static_cast<size_t>(count) * 24);
    for (int i = 1; i <= count; ++i) {
        if (IsMarked(session, i - 1)) {
            continue;
        }
        ++listed;
        Append(lines, int64_t{i});
        lines += ' ';
        Append(lines, GetMessageSize(session.listing, i - 1));
        lines += "\r\n";
    }
    std::string reply = "+OK ";
    Append(reply, int64_t{listed});
    reply += "\r\n";
    reply += lines;
    reply += kReplyEnd;
    return ReplyAndLog(session, reply, line, kResultOk, kGoOn);
}

Pop3Step DoUidlAll(CPop3Session& session, std::string_view line, std::string_view) {
    int count = CountMessages(session.listing);
    std::string reply(kReplyUidlHeader);
    std::string name;
    for (int i = 1; i <= count; ++i) {
        if (IsMarked(session, i - 1)) {
            continue;
        }
        GetMessageName(session.listing, i - 1, name);
        Append(reply, int64_t{i});
        reply += ' ';
        reply += name;
        reply += "\r\n";
    }
    reply += kReplyEnd;
    return ReplyAndLog(session, reply, line, kResultOk, kGoOn);
}

Pop3Step DoQuit(CPop3Session& session, std::string_view line, std::string_view) {
    const CStrArray& marks = *session.record.deleteList;
    for (int i = 0; i < marks.count; ++i) {
        // A mark repeated, or a file already gone, is passed over.
        platform::DeleteFile(marks.GetAt(i));
    }
    session.SendReply(kReplyOk);
    WritePop3LogLine(session.record, line, kResultOk);
    return kEnd;
}

// No mailbox is open yet, so nothing is deleted.
Pop3Step DoQuitUnauthenticated(CPop3Session& session, std::string_view line, std::string_view) {
    session.SendReply(kReplyOk);
    WritePop3LogLine(session.record, line, kResultOk);
    return kEnd;
}

Pop3Step DoNoop(CPop3Session& session, std::string_view line, std::string_view) {
    return ReplyAndLog(session, kReplyOk, line, kResultOk, kGoOn);
}

Pop3Step DoRset(CPop3Session& session, std::string_view line, std::string_view) {
    session.record.deleteList->RemoveAll();
    session.marked.clear();
    return ReplyAndLog(session, kReplyOk, line, kResultOk, kGoOn);
}

// The position of the message that a number argument names: false for
// anything but the number of a message of the listing not marked for
// deletion.
bool FindMessage(CPop3Session& session, std::string_view arg, int64_t& position) {
    int64_t k = 0;
    if (!ParsePop3Number(arg, k) || k < 1 || k > CountMessages(session.listing)) {
        return false;
    }
    if (IsMarked(session, k - 1)) {
        return false;
    }
    position = k - 1;
    return true;
}

Pop3Step Refuse(CPop3Session& session, std::string_view line) {
    return ReplyAndLog(session, kReplyRefused, line, kResultNg, kGoOn);
}

Pop3Step DoListOne(CPop3Session& session, std::string_view line, std::string_view arg) {
    int64_t position = 0;
    if (!FindMessage(session, arg, position)) {
        return Refuse(session, line);
    }
    std::string reply = "+OK ";
    Append(reply, position + 1);
    reply += ' ';
    Append(reply, GetMessageSize(session.listing, position));
    reply += "\r\n";
    return ReplyAndLog(session, reply, line, kResultOk, kGoOn);
}

Pop3Step DoUidlOne(CPop3Session& session, std::string_view line, std::string_view arg) {
    int64_t position = 0;
    if (!FindMessage(session, arg, position)) {
        return Refuse(session, line);
    }
    std::string name;
    GetMessageName(session.listing, position, name);
    std::string reply = "+OK ";
    Append(reply, position + 1);
    reply += ' ';
    reply += name;
    reply += "\r\n";
    return ReplyAndLog(session, reply, line, kResultOk, kGoOn);
}

// RETR and TOP: the status line goes out with the first piece of the
// message, so a message that cannot be read is refused instead.
Pop3Step FinishRetrieval(CPop3Session& session, std::string_view line, SendResult result) {
    switch (result) {
        case SendResult::kSent:
            WritePop3LogLine(session.record, line, kResultOk);
            return kGoOn;
        case SendResult::kNoMessage:
            return ReplyAndLog(session, kReplyRefused, line, kResultNg, kGoOn);
        case SendResult::kFailed:
            break;
    }
    // Part of a reply is out; only closing tells the client it is incomplete.
    WritePop3LogLine(session.record, line, kResultNg);
    return kEnd;
}

SendFunction SenderOf(CPop3Session& session) {
    return [&session](std::string_view bytes) { return session.SendReply(bytes); };
}

Pop3Step DoRetr(CPop3Session& session, std::string_view line, std::string_view arg) {
    int64_t position = 0;
    if (!FindMessage(session, arg, position)) {
        return Refuse(session, line);
    }
    SendResult result = SendMessageFile(session.listing, position, kReplyOk, SenderOf(session));
    return FinishRetrieval(session, line, result);
}

Pop3Step DoTop(CPop3Session& session, std::string_view line, std::string_view arg) {
    size_t blank = arg.find(' ');
    int64_t position = 0;
    int64_t lineCount = 0;
    if (blank == std::string_view::npos || !FindMessage(session, arg.substr(0, blank), position) ||
        !ParsePop3Number(arg.substr(blank + 1), lineCount)) {
        return Refuse(session, line);
    }
    SendResult result =
        SendMessageTop(session.listing, position, lineCount, kReplyOk, SenderOf(session));
    return FinishRetrieval(session, line, result);
}

Pop3Step DoDele(CPop3Session& session, std::string_view line, std::string_view arg) {
    int64_t position = 0;
    if (!FindMessage(session, arg, position)) {
        return Refuse(session, line);
    }
    std::string path;
    GetMessagePath(session.listing, position, path);
    session.record.deleteList->Add(path);
    session.marked.insert(std::move(path));
    return ReplyAndLog(session, kReplyOk, line, kResultOk, kGoOn);
}

enum class State { kAny, kAuthorization, kTransaction };

struct CommandRow {
    State state;
    // Ending in a blank: the line must be longer and begin with it; the rest
    // is the argument. Otherwise the line must be exactly the keyword.
    std::string_view keyword;
    Pop3Step (*action)(CPop3Session& session, std::string_view line, std::string_view arg);
};

// Tried in this order; the first row that matches is carried out.
constexpr CommandRow kCommands[] = {
    {State::kAny, "user ", DoUser},
    {State::kAny, "pass ", DoPass},
    {State::kAny, "capa", DoCapa},
    {State::kAny, "stls", DoStls},
    {State::kAuthorization, "auth ", DoAuth},
    {State::kAuthorization, "quit", DoQuitUnauthenticated},
    {State::kTransaction, "stat", DoStat},
    {State::kTransaction, "list", DoListAll},
    {State::kTransaction, "uidl", DoUidlAll},
    {State::kTransaction, "quit", DoQuit},
    {State::kTransaction, "list ", DoListOne},
    {State::kTransaction, "uidl ", DoUidlOne},
    {State::kTransaction, "retr ", DoRetr},
    {State::kTransaction, "top ", DoTop},
    {State::kTransaction, "dele ", DoDele},
    {State::kTransaction, "noop", DoNoop},
    {State::kTransaction, "rset", DoRset},
};

bool Matches(const CommandRow& row, std::string_view text) {
    if (row.keyword.back() == ' ') {
        return text.size() > row.keyword.size() && text.starts_with(row.keyword);
    }
    return text == row.keyword;
}

Pop3Step RunRows(CPop3Session& session, State state, std::string_view text, bool& matched) {
    for (const CommandRow& row : kCommands) {
        if (row.state == state && Matches(row, text)) {
            matched = true;
            return row.action(session, text, text.substr(row.keyword.size()));
        }
    }
    matched = false;
    return kGoOn;
}

// Only the command word and the user name are lowercased: the password, and
// AUTH's base64, are taken as the client sent them.
std::string LowerCommand(std::string_view command) {
    std::string text = AsciiLowered(command);
    for (std::string_view keyword : {std::string_view("pass "), std::string_view("auth ")}) {
        if (text.starts_with(keyword)) {
            text.replace(keyword.size(), std::string::npos, command.substr(keyword.size()));
        }
    }
    return text;
}

}  // namespace

bool CPop3Session::SendReply(std::string_view text) {
    return stream->SendAll(text, record.waitMs);
}

bool ParsePop3Number(std::string_view text, int64_t& value) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    size_t digits = at;
    int64_t number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        number = number * 10 + (text[at] - '0');
        if (number > kMaxPop3Number) {
            return false;
        }
        ++at;
    }
    if (at == digits) {
        return false;
    }
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    if (at != text.size()) {
        return false;
    }
    value = number;
    return true;
}

void SetPop3Logon(Pop3LogonFunction logon) {
    logonSeam.store(logon);
}

Pop3Step RefuseOverlongLine(CPop3Session& session) {
    session.sasl.reset();
    return session.SendReply(kReplyRefused) ? kGoOn : kEnd;
}

Pop3Step ExecutePop3Command(CPop3Session& session, std::string_view line) {
    std::string_view command = line.substr(0, line.size() >= 2 ? line.size() - 2 : 0);
    if (session.sasl) {
        // The client's answer to the challenge, whatever it looks like.
        return AdvanceAuth(session, session.sasl->Continue(command));
    }
    std::string text = LowerCommand(command);
    // The copy may hold a password: wiped however the command ends.
    struct Wiper {
        std::string& text;
        ~Wiper() { platform::WipeString(text); }
    } wiper{text};
    bool matched = false;
    Pop3Step code = RunRows(session, State::kAny, text, matched);
    if (matched) {
        return code;
    }
    if (session.record.authenticated == 0) {
        code = RunRows(session, State::kAuthorization, text, matched);
        if (matched) {
            return code;
        }
        return session.SendReply(kReplyRefused) ? kGoOn : kEnd;
    }
    std::string mailbox;
    if (ResolveMailboxDirectory(session.record.userName, session.record, mailbox) == 0) {
        // The name cannot be a home directory: answered, so the client never
        // waits for a reply that would not come.
        return session.SendReply(kReplyRefused) ? kGoOn : kEnd;
    }
    code = RunRows(session, State::kTransaction, text, matched);
    if (matched) {
        return code;
    }
    return ReplyAndLog(session, kReplyRefused, text, kResultNg, kGoOn);
}
