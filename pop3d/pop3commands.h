// The POP3 command interpreter: one table of USER, PASS, CAPA, STLS, QUIT,
// STAT, LIST, UIDL, RETR, TOP, DELE, NOOP and RSET in two states, with the
// terse replies clients of this server know ("+OK\r\n", "-ERR \r\n", ...).
//
// The listing of the mailbox is taken when PASS succeeds and holds for the
// session: message numbers stay stable, DELE marks an entry of it, and QUIT
// deletes exactly the marked files. Mail delivered meanwhile appears at the
// next login. A marked message is gone for the rest of the session, as RFC
// 1939 has it: STAT, LIST and UIDL leave it out, and a number that names it,
// or no message of the listing, is refused with "-ERR \r\n". RSET unmarks
// every message. QUIT before a login answers "+OK" and closes.
//
// Logins: only names of the record's user list (the accounts that receive
// mail) are checked with the password; any other name gets the same "-ERR"
// as a wrong password. A refused PASS is answered after the record's login
// throttle says, and the password is wiped once checked. The connection
// stays open for another try, up to kMaxLoginFailures refusals.
//
// AUTH PLAIN (RFC 5034, with or without an initial response; "*" cancels)
// only under TLS (after STLS, or on the POP3S port) and before a login; it
// checks the account as USER and PASS do, and CAPA lists "SASL PLAIN" only
// then. Its lines are no command lines: they are taken as the client sent
// them and never logged.
//
// CAPA always answers; STLS and the refusal of logins in the clear
// ([tls] plaintextlogins) only where the site has a TLS context.
//
// Thread safety: a session belongs to its connection thread; the logon seam
// is set before any session runs. Errors: every command is answered; a send
// that fails or times out ends the connection (kClose). Limits: user names
// and passwords of at most kMaxCredentialLength bytes; longer ones are
// refused, never cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/sasl.h"
#include "net/stream.h"
#include "platform/net.h"
#include "pop3d/connection.h"
#include "pop3d/mailboxaccess.h"

// Longest user name and password: the account buffers hold 129 characters.
constexpr size_t kMaxCredentialLength = 129;

// Refused logins after which the connection closes: a person who mistyped
// gets two more tries on it; a guesser must reconnect, and the throttle
// slows every address anyway.
constexpr int kMaxLoginFailures = 3;

// The state of one connection beyond its record.
class CPop3Session {
  public:
    CPop3Session(Pop3Connection& record, CByteStream& stream) : record(record), stream(&stream) {}

    // Every byte a session sends goes through here, each wait bounded by the
    // record's waitMs; false when the client did not take it.
    bool SendReply(std::string_view text);
    // Every later reply goes through `next` (TLS after STLS).
    void SwitchStream(CByteStream& next) { stream = &next; }

    Pop3Connection& record;
    MailboxListing listing;  // taken at the last successful PASS
    // The paths of record.deleteList, to find a mark without a scan.
    std::unordered_set<std::string> marked;
    int failedLogins = 0;  // refused logins on this connection
    // An AUTH waiting for the client's next line; reset wipes its password.
    std::optional<CSaslExchange> sasl;

  private:
    CByteStream* stream;
};

// What the connection does after a command.
// kStartTls: "+OK" to STLS went out; the TLS handshake comes next.
enum class Pop3Step { kNextCommand, kClose, kStartTls };

// Carries out one command line (CR LF included), or takes it as the answer
// to an AUTH challenge.
Pop3Step ExecutePop3Command(CPop3Session& session, std::string_view line);

// Answers a line the reader discarded as too long; an AUTH waiting for it
// is refused with it.
Pop3Step RefuseOverlongLine(CPop3Session& session);

// Largest number argument: message numbers and TOP's line count are 32-bit
// here; more is an overflow, refused rather than cut to a valid number.
constexpr int64_t kMaxPop3Number = 2147483647;

// A number argument: decimal digits with blanks around them allowed (the
// command line's own trailing blanks among them). False for anything else:
// no digits, a sign, other bytes, a value above kMaxPop3Number.
bool ParsePop3Number(std::string_view text, int64_t& value);

// The password check; tests replace it (nullptr restores the platform's).
using Pop3LogonFunction = bool (*)(const std::string& user, const std::string& password);
void SetPop3Logon(Pop3LogonFunction logon);
