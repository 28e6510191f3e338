// CSmtpSession: one SMTP connection from the greeting to the close.
//
// The greeting, the reverse look-up (not for private addresses), the deny
// checks, the command loop with the message intake, and the inbound log:
// a line for each queued message once the next transaction begins, and at
// the end the line of the last one (or of the connection). Every reply goes
// out through SendReply, one send each.
// Reads are buffered per connection: what follows a line, or the end of
// the text, is the next command.
// Thread safety: a session belongs to its connection thread.
// Errors: a refused MAIL FROM or RCPT TO, a deny, a time-out and a close end
// the connection with their result code (see commands.h); a message that
// cannot be made safe on disk is refused at the end of its text.
// STARTTLS (only when the site has a TLS context) drops what the client sent
// behind it, runs the handshake within record.waitMs, and starts the session
// over: the envelope is forgotten (a queued message keeps its log line) and
// every later read and reply goes through TLS.
// Limits: command lines and text pieces of CLineReader::kMaxLine bytes;
// each line or piece gets record.waitMs for its first byte and as much again
// for the rest; the whole connection lasts record.sessionMs at most.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "smtpd/channel.h"
#include "smtpd/commands.h"
#include "smtpd/connection.h"
#include "smtpd/denylists.h"
#include "smtpd/envelope.h"
#include "smtpd/intake.h"

class CSmtpSession {
  public:
    CSmtpSession(std::unique_ptr<SmtpConnection> record, ReverseLookupFunction reverseLookup);

    // Serves the connection to its end and closes it; false when there was
    // no connection to serve.
    bool Run();

  private:
    enum class CommandLine {
        kLine,     // in `line`
        kTooLong,  // discarded
        kNone,     // nothing could be read
    };
    SmtpResult CommandLoop();
    CommandLine ReceiveCommandLine();
    SmtpResult ExecuteCommand();
    // Writes the log line of the queued message the envelope still
    // describes, and clears it for the next transaction.
    void EndSpentEnvelope();
    // The text after "354 OK": kData when it was queued, kAnswered when it
    // was refused, kNoInput when the client went away.
    SmtpResult ReceiveMessageBody();
    void StartMessage();
    // The envelope of the open transaction, or null before its MAIL FROM.
    const SmtpEnvelope* Transaction() const { return envelopeSpent ? nullptr : &envelope; }
    void SendReply(std::string_view reply);
    // After "220" to STARTTLS: the handshake, and a fresh session under TLS.
    // kAnswered when it is up, kNoInput when the client failed it.
    SmtpResult StartTls();

    std::unique_ptr<SmtpConnection> record;
    const ReverseLookupFunction reverseLookup;
    // The socket, and TLS over it after STARTTLS.
    CSmtpChannel channel;
    SmtpEnvelope envelope;
    CBodyFile body;
    SmtpScratch scratch;
    std::string line;
    std::string reply;
    bool lookupFailed = false;
    // The last transaction ended with its text, queued or refused; the
    // envelope still describes it (for the log) until a new one begins.
    bool envelopeSpent = false;
    // A body file was made under record->messageNumber, so the next
    // transaction takes a number of its own.
    bool numberSpent = false;
};

// The connection thread's work with the look-up of the caller's choice.
bool ServeSmtpConnection(std::unique_ptr<SmtpConnection> record,
                         ReverseLookupFunction reverseLookup);
