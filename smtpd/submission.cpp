/*
 * Runs a submission connection: it opens the channel, starts TLS first where the port demands it,
 * greets and screens the client, then reads lines until one ends the session.
 * InterpretSubmissionCommand judges each line and Execute carries out the step it returns, so
 * changes to the session happen here. Replies gather in pending and leave at a Flush, which has to
 * come before the session waits for the client or changes the transport. After a text the envelope
 * stays filled for its log line; envelopeSpent marks that state, and numberSpent marks a message
 * number already used for a body file.
 */
#include "smtpd/submission.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "core/address.h"
#include "core/authlog.h"
#include "core/loginthrottle.h"
#include "core/metrics.h"
#include "core/recipients.h"
#include "core/spool.h"
#include "platform/accounts.h"
#include "platform/event.h"
#include "platform/wipe.h"
#include "smtpd/inlog.h"
#include "smtpd/smtpmetrics.h"
#include "smtpd/trace.h"

namespace {

// Atomic, because connection threads read it while another thread may replace it.
std::atomic<SubmissionLogonFunction> logonSeam{nullptr};

bool Logon(const std::string& user, const std::string& password) {
    // Loaded once, so the null test and the call see the same pointer even if SetSubmissionLogon
    // stores a new one in between.
    SubmissionLogonFunction logon = logonSeam.load();
    return logon ? logon(user, password) : platform::LogonUser(user, password);
}

// The port a connection came in on, as the metrics name it.
SmtpListener ListenerOf(const SmtpConnection& record) {
    // tlsActive would not do here, as STARTTLS sets it on the other port too.
    return record.implicitTls ? SmtpListener::kSmtps : SmtpListener::kSubmission;
}

// Zero and negative waits return at once. SleepMs takes an int, so a longer wait is capped at
// INT32_MAX before the cast rather than changed by it.
void Pause(int64_t ms) {
    if (ms > 0) {
        platform::SleepMs(static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
    }
}

// Only the accounts that receive mail may log in, with the name exactly as
// the account database has it: never root or another system account.
bool IsMailAccount(const SmtpConnection& record, const std::string& name) {
    // Without a user list nobody may log in. The comparison heeds case: with "ops" in the list,
    // "Ops" is refused.
    const UserList* users = record.site->userList.get();
    return users && std::find(users->begin(), users->end(), name) != users->end();
}

}  // namespace

void SetSubmissionLogon(SubmissionLogonFunction logon) {
    logonSeam.store(logon);
}

// Members are built in the order of their declaration, record before channel, so record->socket
// can be read for the channel. The parameter has been moved from by then; use record, not
// ownRecord.
CSubmissionSession::CSubmissionSession(std::unique_ptr<SmtpConnection> ownRecord,
                                       ReverseLookupFunction lookup)
    : record(std::move(ownRecord)),
      reverseLookup(lookup),
      channel(record->socket, kMaxSubmissionLine) {
    // The channel owns the descriptor now.
    record->socket = platform::kInvalidSocket;
}

void CSubmissionSession::Flush() {
    if (!pending.empty()) {
        // A failed send is not acted on: the next read sees the broken
        // connection.
        channel.Send(pending, record->waitMs);
        // Cleared after a failed send as well, so that no later flush repeats these replies.
        pending.clear();
    }
}

// A login response passes through both line and the reader, so both are wiped. Views into line are
// worthless afterwards.
void CSubmissionSession::WipeLine() {
    platform::WipeString(line);
    channel.Reader().WipeReturned();
}

// Returns false only when the channel cannot be opened. A failed handshake still counts as a
// connection, goes through EndSession with kNoInput and returns true.
bool CSubmissionSession::Run() {
    if (!channel.Open(record->sessionMs)) {
        return false;
    }
    TakeConnectionNumber(*record);
    CountSmtpConnection(ListenerOf(*record));
    SmtpResult code = SmtpResult::kNoInput;
    bool ready = true;
    if (record->implicitTls) {
        // With no TLS context or a failed handshake ready stays false: no greeting is queued and
        // no command is read.
        ready = record->site->tls && channel.StartTls(*record->site->tls, record->waitMs);
        state.tls = ready;
        record->tlsActive = ready;
    }
    if (ready) {
        Reply(SubmissionGreeting(*record));
        // Sent before the screening, which may have to wait for the reverse look-up.
        Flush();
        code = ScreenClient(channel.Socket(), *record, reverseLookup, lookupFailed);
        // kAnswered lets the client in; any other result of the screening becomes the code the
        // session ends with.
        if (code == SmtpResult::kAnswered) {
            code = CommandLoop();
        }
    }
    // The last reply, such as the one to QUIT or the 421, is still pending here and would be lost
    // if the channel closed first.
    Flush();
    EndSession(*record, envelope, body, code);
    channel.CloseGracefully();
    return true;
}

// When MAIL, RCPT and DATA arrive together, the first two replies stay in pending and leave with
// the 354, which Execute flushes itself.
CSubmissionSession::Read CSubmissionSession::ReadLine() {
    CLineReader& reader = channel.Reader();
    // A pipelining client sends its group at once: the replies go out
    // together when the group is used up.
    if (!reader.HasBuffered()) {
        Flush();
    }
    switch (reader.ReadLine(line, record->waitMs)) {
        case CLineReader::Status::kLine:
            // Relies on kLine meaning that the CR LF is still there; with fewer than two bytes the
            // subtraction would wrap.
            line.resize(line.size() - 2);
            return Read::kLine;
        case CLineReader::Status::kTooLong:
            return Read::kTooLong;
        case CLineReader::Status::kTimeout:
            return Read::kTimeout;
        default:
            return Read::kGone;
    }
}

// Only queues the 421; the Flush in Run sends it. kTooLong does not end the input, so callers must
// test for it themselves.
bool CSubmissionSession::InputEnded(Read read) {
    if (read == Read::kTimeout) {
        Reply(SubmissionTimeoutReply(*record));
    }
    return read == Read::kTimeout || read == Read::kGone;
}

SmtpResult CSubmissionSession::CommandLoop() {
    for (;;) {
        Read read = ReadLine();
        if (InputEnded(read)) {
            return SmtpResult::kNoInput;
        }
        // The line is not interpreted, but the session goes on with the next one.
        if (read == Read::kTooLong) {
            Reply(submissionreply::kLineTooLong);
            continue;
        }
        SubmissionStep step =
            InterpretSubmissionCommand(line, state, *record, Transaction(), scratch, reply);
        SmtpResult code = Execute(step);
        if (EndsConnection(code)) {
            return code;
        }
    }
}

void CSubmissionSession::EndSpentEnvelope() {
    EndSpentTransaction(*record, envelope, envelopeSpent);
}

void CSubmissionSession::ResetTransaction() {
    // The log line is made from the envelope, so it must be written before Reset empties it.
    EndSpentEnvelope();
    envelope.Reset();
}

// Steps that break out of the switch share the reply at the end and return kAnswered. The others
// queue their own reply, because they return another result or must flush before they go on.
SmtpResult CSubmissionSession::Execute(SubmissionStep step) {
    switch (step) {
        case SubmissionStep::kReply:
            break;
        case SubmissionStep::kGreeted:
            // EHLO mid-transaction resets it (RFC 5321, 4.1.4).
            ResetTransaction();
            // Set for EHLO and HELO alike. TLS and a login already made stay in force after a
            // second greeting.
            state.greeted = true;
            NoteHello(*record, line);  // for the trace field

            break;
        case SubmissionStep::kStartTls:
            Reply(reply);
            // The go-ahead has to leave unencrypted before the handshake, which the client will
            // not begin without it.
            Flush();
            return StartTls();
        case SubmissionStep::kAuth:
            return Authenticate();
        case SubmissionStep::kMailAccepted:
            // Closes the previous transaction while record still carries its message number; only
            // then may a new number be taken.
            ResetTransaction();
            if (numberSpent) {
                record->messageNumber = NextTransactionNumber(*record);
                numberSpent = false;
            }
            // Addresses are kept lowercased, as port 25 keeps them, so every
            // reader of the spool and the logs sees one form.
            envelope.SetReversePath(AsciiLowered(scratch.path.address));
            Reply(reply);
            return SmtpResult::kMailAccepted;
        case SubmissionStep::kRcptAccepted:
            // An alias can bring several targets for one RCPT. Rcpt has already checked that they
            // all fit.
            for (const std::string& target : scratch.targets) {
                envelope.AddRecipient(AsciiLowered(target));
            }
            Reply(reply);
            return SmtpResult::kRcptAccepted;
        case SubmissionStep::kData:
            Reply(reply);
            // ReceiveMessageText reads from the channel's reader directly and so bypasses the
            // flush in ReadLine. Without this one the client would wait for its 354 while the
            // server waits for the text.
            Flush();
            return ReceiveText();
        case SubmissionStep::kReset:
            ResetTransaction();
            Reply(reply);
            return SmtpResult::kReset;
        case SubmissionStep::kQuit:
            Reply(reply);
            return SmtpResult::kQuit;
    }
    Reply(reply);
    return SmtpResult::kAnswered;
}

SmtpResult CSubmissionSession::StartTls() {
    if (!channel.StartTls(*record->site->tls, record->waitMs)) {
        return SmtpResult::kNoInput;
    }
    // Nothing said before the handshake holds after it (RFC 3207).
    state = SubmissionState{};
    // Must follow the assignment, which clears it. greeted and account are empty again too, so the
    // client has to send EHLO and log in anew.
    state.tls = true;
    record->tlsActive = true;
    ResetTransaction();
    return SmtpResult::kAnswered;
}

SmtpResult CSubmissionSession::Authenticate() {
    CSaslExchange exchange;
    CSaslExchange::Step step = exchange.Start(scratch.mechanism, scratch.initialResponse);
    // The response is a view into line, so it is dropped before WipeLine overwrites the bytes
    // behind it.
    scratch.initialResponse.reset();
    WipeLine();
    while (step == CSaslExchange::Step::kChallenge) {
        Reply("334 " + exchange.Challenge() + "\r\n");
        // ReadLine flushes only when nothing is buffered; the challenge has to go out even if the
        // client sent more behind its AUTH.
        Flush();
        Read read = ReadLine();
        if (InputEnded(read)) {
            return SmtpResult::kNoInput;
        }
        if (read == Read::kTooLong) {
            Reply(submissionreply::kAuthLineTooLong);
            return SmtpResult::kAnswered;
        }
        step = exchange.Continue(line);
        WipeLine();
    }
    // A cancelled, undecodable or overlong exchange is answered without adding to authFailures;
    // only a login that was checked and refused counts.
    switch (step) {
        case CSaslExchange::Step::kCancelled:
            Reply(submissionreply::kAuthCancelled);
            return SmtpResult::kAnswered;
        case CSaslExchange::Step::kMalformed:
            Reply(submissionreply::kAuthUndecodable);
            return SmtpResult::kAnswered;
        // Cannot occur after the loop; listed so that the switch names each step.
        case CSaslExchange::Step::kChallenge:
        case CSaslExchange::Step::kDone:
            break;
    }
    if (CheckCredentials(exchange)) {
        Reply(submissionreply::kAuthAccepted);
        return SmtpResult::kAnswered;
    }
    // With a limit of 3, the first and second failures get kAuthInvalid and leave the connection
    // open; the third gets the closing reply and kNoInput.
    if (++authFailures >= kMaxAuthFailures) {
        Reply(submissionreply::kAuthTooManyFailures);
        return SmtpResult::kNoInput;
    }
    Reply(submissionreply::kAuthInvalid);
    return SmtpResult::kAnswered;
}

bool CSubmissionSession::CheckCredentials(const CSaslExchange& exchange) {
    // The client hears nothing while it waits out the throttle.
    Flush();
    const platform::IpAddress& address = record->peerAddress;
    CLoginThrottle* throttle = record->loginThrottle.get();
    if (throttle) {
        // The wait comes before the check, so it delays a correct password too.
        Pause(throttle->WaitBeforeCheck(address));
    }
    // Held in a local because the lambda below refers to it while the account is resolved.
    RecipientResolverPtr recipients = RecipientsOf(*record->site);
    LocalDomainTest isLocalDomain = [&recipients](std::string_view domain) {
        return recipients->IsLocalDomain(domain);
    };
    // Every refusal looks the same, so a guesser cannot tell which accounts
    // exist or may log in.
    std::string account;
    bool accepted = ResolveSaslAccount(exchange, isLocalDomain, account) &&
                    IsMailAccount(*record, account) && Logon(account, exchange.Password());
    metrics::Count(accepted ? metrics::Counter::kLoginSubmissionGood
                            : metrics::Counter::kLoginSubmissionBad);
    if (!accepted) {
        // Reports the name the client sent; account may still be empty if it could not be
        // resolved.
        ReportAuthFailure(kAuthServiceSubmission, record->peerAddress, exchange.User());
        if (throttle) {
            Pause(throttle->RecordFailure(address));
        }
        return false;
    }
    if (throttle) {
        throttle->RecordSuccess(address);
    }
    // A non-empty account is what marks the session as logged in for the command rules.
    state.account = account;
    return true;
}

SmtpResult CSubmissionSession::ReceiveText() {
    if (numberSpent) {
        record->messageNumber = NextTransactionNumber(*record);
    }
    // Set before the intake, so the number counts as used even when the text is refused, and no
    // later body file is made under it.
    numberSpent = true;
    // The client logged in: its mail is its own, never marked for a
    // missing reverse name, and always traced (RFC 6409 8.1).
    int64_t endOfDataUs = 0;
    TextOutcome outcome =
        ReceiveMessageText(channel.Reader(), *record, envelope, body,
                           /*lookupFailed=*/false, &endOfDataUs, TraceField::kAuthenticated);
    // The client left within its text: nothing is answered or counted, and envelopeSpent stays
    // false when Run ends the session.
    if (outcome == TextOutcome::kNoInput) {
        return SmtpResult::kNoInput;
    }
    // Accepted or not, the transaction is over: a further one starts afresh.
    envelopeSpent = true;
    switch (outcome) {
        case TextOutcome::kQueued:
            Reply(std::string(submissionreply::kQueuedPrefix) +
                  MessageId(record->messageNumber, record->site->hostName) + "\r\n");
            CountTextOutcome(ListenerOf(*record), outcome, endOfDataUs);
            return SmtpResult::kData;
        case TextOutcome::kTooLarge:
            Reply(submissionreply::kTooLarge);
            break;
        case TextOutcome::kLooping:
            Reply(submissionreply::kLooping);
            break;
        case TextOutcome::kNotStored:
        case TextOutcome::kNoInput:
            Reply(submissionreply::kNotStored);
            break;
    }
    CountTextOutcome(ListenerOf(*record), outcome, endOfDataUs);
    return SmtpResult::kAnswered;
}

bool ServeSubmissionConnection(std::unique_ptr<SmtpConnection> record,
                               ReverseLookupFunction reverseLookup) {
    CSubmissionSession session(std::move(record), reverseLookup);
    return session.Run();
}

void StartSubmissionThread(std::unique_ptr<SmtpConnection> record) {
    // Copied before the record is moved, as the handler below has no record left to read it from.
    // Once the thread has started, the socket is the session's.
    platform::SocketHandle handle = record->socket;
    try {
        std::thread(ServeSubmissionConnection, std::move(record), platform::ReverseLookup).detach();
    } catch (const std::system_error&) {
        // No thread: the record went with the failed start; close its socket.
        platform::Socket orphan(handle);
    }
}
