// The submission command interpreter (RFC 6409 on smtpsport and
// submissionport): one table of the ESMTP commands (RFC 5321) with
// PIPELINING (RFC 2920), 8BITMIME, SIZE (RFC 1870), ENHANCEDSTATUSCODES
// (RFC 2034), STARTTLS (RFC 3207) and AUTH (RFC 4954), and the one
// catalogue of its replies, standard texts with enhanced status codes.
//
// The rules: AUTH only under TLS; MAIL only after AUTH, and only from the
// authenticated user's own address (SenderBelongsTo); then any recipient,
// except an unknown one in a local domain (ClassifyRecipient). A refused
// command changes nothing and the session goes on; only QUIT, too many
// failed logins and the session's own failures end it.
//
// Thread safety: pure functions over the caller's line, state and scratch;
// the record's shared parts are read-only. Limits: addresses as ParsePath
// bounds them; SIZE= values of at most 20 digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "core/sasl.h"
#include "smtpd/connection.h"
#include "smtpd/envelope.h"

// The replies the session sends itself, beside the table's.
namespace submissionreply {
constexpr std::string_view kLineTooLong = "500 5.5.6 Line too long\r\n";
constexpr std::string_view kStartTls = "220 2.0.0 Ready to start TLS\r\n";
constexpr std::string_view kQueuedPrefix = "250 2.0.0 Message accepted for delivery as ";
constexpr std::string_view kNotStored = "451 4.3.0 Message not stored; try again later\r\n";
constexpr std::string_view kTooLarge =
    "552 5.3.4 Message size exceeds fixed maximum message size\r\n";
constexpr std::string_view kLooping = "554 5.4.6 Too many Received header fields: mail loop\r\n";
constexpr std::string_view kAuthAccepted = "235 2.7.0 Authentication successful\r\n";
constexpr std::string_view kAuthInvalid = "535 5.7.8 Authentication credentials invalid\r\n";
constexpr std::string_view kAuthTooManyFailures =
    "421 4.7.0 Too many failed authentication attempts, closing connection\r\n";
constexpr std::string_view kAuthCancelled = "501 5.7.0 Authentication cancelled\r\n";
constexpr std::string_view kAuthUndecodable = "501 5.5.2 Cannot decode response\r\n";
constexpr std::string_view kAuthLineTooLong =
    "500 5.5.6 Authentication exchange line is too long\r\n";
}  // namespace submissionreply

// What the session knows of itself when a command comes.
struct SubmissionState {
    bool greeted = false;  // EHLO or HELO since the start (or since STARTTLS)
    bool tls = false;      // under TLS, from the first byte or after STARTTLS
    std::string account;   // after AUTH: the account name; empty before
};

// What the session does after the reply.
enum class SubmissionStep {
    kReply,         // next command
    kGreeted,       // EHLO or HELO: greeted, and the transaction is reset
    kStartTls,      // "220": the handshake, then a fresh session
    kAuth,          // the session runs the SASL exchange (no reply yet)
    kMailAccepted,  // scratch.path is the reverse path
    kRcptAccepted,  // scratch.path is a recipient
    kData,          // "354": the text follows
    kReset,         // RSET
    kQuit,          // "221": the end
};

struct SubmissionScratch {
    MailPath path;
    // After kRcptAccepted: where the recipient goes (the accounts an alias
    // names, or the address itself), each a recipient of the envelope.
    std::vector<std::string> targets;
    // For kAuth: the mechanism and the initial response, a view into the
    // command line (absent when the command had none).
    SaslMechanism mechanism = SaslMechanism::kUnknown;
    std::optional<std::string_view> initialResponse;
};

// Whether `path` may be the reverse path of `account`'s mail: an address
// in a local domain that reaches that account and no one else (its name,
// a tag of it, an alias of it alone; ASCII case ignored; never through the
// catch-all). The one place this is decided.
bool SenderBelongsTo(const MailPath& path, const std::string& account,
                     const SmtpConnection& record);

// Picks the command of `line` (without its CR LF) and writes its reply into
// `reply` (empty for kAuth). `transaction` is the open transaction's
// envelope, or null before its MAIL.
SubmissionStep InterpretSubmissionCommand(std::string_view line, const SubmissionState& state,
                                          const SmtpConnection& record,
                                          const SmtpEnvelope* transaction,
                                          SubmissionScratch& scratch, std::string& reply);

// "220 <host> ESMTP ready".
std::string SubmissionGreeting(const SmtpConnection& record);
// "421 4.4.2 <host> ...": the reply to a client that stayed silent too long.
std::string SubmissionTimeoutReply(const SmtpConnection& record);
