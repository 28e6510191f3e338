// The SMTP command interpreter: one table of commands, the MAIL FROM and
// RCPT TO rules (local recipients, relaying), and the result codes.
//
// Thread safety: pure functions over the caller's line and scratch space;
// the record's shared parts (user list, settings, POP-before-SMTP registry)
// are read-only or synchronised. Errors are replies and refusing results.
// Each MAIL FROM / RCPT TO path is read once (ParsePath); the decision, the
// envelope, the log and the routing see that one reading. Limits: an
// address over kMaxAddressText, or one that is malformed (bytes outside
// printable ASCII among them), is refused as a bad address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "smtpd/connection.h"
#include "smtpd/envelope.h"

// What a command, a read or a deny check came to. The one that ends a
// connection goes into the inbound log as a number (InboundLogCode).
enum class SmtpResult {
    kAnswered,      // reply sent, next command
    kData,          // "354 OK", the text follows
    kMailAccepted,  // reverse path stored
    kRcptAccepted,  // recipient stored
    kReset,         // RSET: the envelope is cleared
    kStartTls,      // "220", the TLS handshake follows
    kQuit,          // "221 OK", connection ends
    kNoInput,       // time-out, close or network error
    kMailRefused,   // connection ends
    kNoSuchUser,    // recipient stored all the same; ends
    kRcptRefused,   // no MAIL FROM, or no relaying; ends
    kHostDenied,    // denied host name; nothing more sent
    kAddressDenied,
};

// QUIT, and every refusal or failure that closes the connection.
bool EndsConnection(SmtpResult result);

// Replies that are not tied to one row of the command table.
constexpr std::string_view kReplyGreeting = "220 Harbor Gate Version 2.6 (R.K) Ready\r\n";
constexpr std::string_view kReplyLineTooLong = "500 NG\r\n";
constexpr std::string_view kReplyMessageStored = "250 Message received OK\r\n";
// The reply to STARTTLS when TLS is on offer.
constexpr std::string_view kReplyStartTls = "220 Ready to start TLS\r\n";
// The text could not be made safe on disk; nothing was queued.
constexpr std::string_view kReplyMessageNotStored = "451 NG\r\n";
// The text was over [config] maxmessagesize; nothing was queued.
constexpr std::string_view kReplyMessageTooLarge = "552 NG\r\n";
// Too many trace fields: the message is going round a loop; not queued.
constexpr std::string_view kReplyMessageLoops = "554 NG\r\n";

// Reusable buffers, so a command costs no allocation once they have grown.
struct SmtpScratch {
    MailPath path;  // after MAIL FROM / RCPT TO: the command's one reading
    // path.address is what the envelope keeps of the command: false for a
    // malformed path (it has no reading) and for an empty one.
    bool hasAddress = false;
    // After an accepted RCPT TO: where it goes (the accounts an alias names,
    // or the address itself), each a recipient of the envelope.
    std::vector<std::string> targets;
};

// 10/8, 172.16/12, 192.168/16, fc00::/7, fe80::/10: no reverse look-up.
bool IsPrivateAddress(const platform::IpAddress& address);

// The path was written in angle brackets and its local part is an account
// name (a local address without brackets never is one). Aliases, the
// delimiter and the further domains are core/recipients.h's.
bool IsLocalUser(const MailPath& path, const SmtpConnection& record);

// Lowercases `line` (without its CR LF) in place, picks the command and
// writes its reply into `reply`; sends nothing and changes no envelope.
// `transaction` is the envelope of the open transaction, or null when no
// MAIL FROM has opened one. Leaves the reading of a MAIL FROM / RCPT TO path
// in scratch.
SmtpResult InterpretCommand(std::string& line, std::string& reply, const SmtpConnection& record,
                            const SmtpEnvelope* transaction, SmtpScratch& scratch);
