// CSubmissionSession: one connection on a submission port (RFC 6409), from
// the greeting to the close, for mail clients that log in.
//
// On smtpsport TLS comes first (RFC 8314); on submissionport STARTTLS
// (which, as on port 25, drops what the client pipelined behind it and
// starts the session over). Then AUTH PLAIN or LOGIN, checked through PAM
// against the accounts that receive mail, as POP3 logins are, under the
// same login throttle; each failure leaves one event-log line
// (core/authlog.h), and kMaxAuthFailures of them end the connection. The
// commands are submissioncommands.h's table; the text goes through the same
// intake, spool files, numbering and inbound log as port 25's.
//
// Replies to pipelined commands are gathered and sent together once no
// further command is buffered (RFC 2920).
//
// Thread safety: a session belongs to its connection thread. Errors: every
// command is answered; a time-out is answered with 421 and ends the
// connection; a message that cannot be made safe on disk is refused at the
// end of its text. Limits: lines and text pieces of kMaxSubmissionLine
// bytes, each with record.waitMs for its first byte and as much again for
// the rest; the whole connection lasts record.sessionMs at most.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/sasl.h"
#include "smtpd/channel.h"
#include "smtpd/commands.h"
#include "smtpd/connection.h"
#include "smtpd/denylists.h"
#include "smtpd/envelope.h"
#include "smtpd/intake.h"
#include "smtpd/submissioncommands.h"

// Command lines hold AUTH's responses, which RFC 4954 lets run to 12288
// octets; every other line fits in far less.
constexpr size_t kMaxSubmissionLine = kMaxSaslLineLength + 2;
// Wrong logins on one connection before it is closed: a person who mistypes
// gets a few tries without reconnecting; a guesser must reconnect (and
// still pays the throttle's delay per client).
constexpr int kMaxAuthFailures = 3;

// The password check; tests replace it (nullptr restores the platform's).
using SubmissionLogonFunction = bool (*)(const std::string& user, const std::string& password);
void SetSubmissionLogon(SubmissionLogonFunction logon);

class CSubmissionSession {
  public:
    CSubmissionSession(std::unique_ptr<SmtpConnection> record, ReverseLookupFunction reverseLookup);

    // Serves the connection to its end and closes it; false when there was
    // no connection to serve.
    bool Run();

  private:
    enum class Read { kLine, kTooLong, kTimeout, kGone };

    SmtpResult CommandLoop();
    // A line without its CR LF in `line`; pending replies go out first
    // when nothing further is buffered.
    Read ReadLine();
    // A time-out (answered with 421) or a client gone: the session ends.
    bool InputEnded(Read read);
    SmtpResult Execute(SubmissionStep step);
    SmtpResult StartTls();
    // The SASL exchange after AUTH, its check, and the reply.
    SmtpResult Authenticate();
    bool CheckCredentials(const CSaslExchange& exchange);
    SmtpResult ReceiveText();
    void EndSpentEnvelope();
    void ResetTransaction();
    // The envelope of the open transaction, or null before its MAIL.
    const SmtpEnvelope* Transaction() const {
        return envelopeSpent || !envelope.GetReversePath() ? nullptr : &envelope;
    }

    void Reply(std::string_view text) { pending += text; }
    void Flush();
    void WipeLine();

    std::unique_ptr<SmtpConnection> record;
    const ReverseLookupFunction reverseLookup;
    CSmtpChannel channel;
    SubmissionState state;
    SubmissionScratch scratch;
    SmtpEnvelope envelope;
    CBodyFile body;
    std::string line;
    std::string reply;
    std::string pending;  // replies not yet sent
    int authFailures = 0;
    bool lookupFailed = false;
    // As on port 25: the last transaction ended with its text, and the
    // envelope still describes it for its log line until a new one begins.
    bool envelopeSpent = false;
    // A body file was made under record->messageNumber.
    bool numberSpent = false;
};

bool ServeSubmissionConnection(std::unique_ptr<SmtpConnection> record,
                               ReverseLookupFunction reverseLookup);

// Starts the detached thread that serves a submission connection; a thread
// that cannot be started closes the connection unanswered.
void StartSubmissionThread(std::unique_ptr<SmtpConnection> record);
