#include "smtpd/session.h"

#include <utility>

#include "core/address.h"
#include "smtpd/denylists.h"
#include "smtpd/inlog.h"
#include "smtpd/smtpmetrics.h"
#include "smtpd/trace.h"

CSmtpSession::CSmtpSession(std::unique_ptr<SmtpConnection> ownRecord, ReverseLookupFunction lookup)
    : record(std::move(ownRecord)), reverseLookup(lookup), channel(record->socket) {
    // The socket object owns the descriptor now.
    record->socket = platform::kInvalidSocket;
    line.reserve(CLineReader::kMaxLine);
}

void CSmtpSession::SendReply(std::string_view text) {
    // A failed send is not acted on: the next read sees the broken connection.
    channel.Send(text, record->waitMs);
}

SmtpResult CSmtpSession::StartTls() {
    if (!channel.StartTls(*record->site->tls, record->waitMs)) {
        return SmtpResult::kNoInput;
    }
    record->tlsActive = true;
    // Nothing said before the handshake holds after it.
    EndSpentEnvelope();
    envelope.Reset();
    return SmtpResult::kAnswered;
}

bool CSmtpSession::Run() {
    if (!channel.Open(record->sessionMs)) {
        return false;
    }
    TakeConnectionNumber(*record);
    CountSmtpConnection(SmtpListener::kSmtp);
    SendReply(kReplyGreeting);

    SmtpResult code = ScreenClient(channel.Socket(), *record, reverseLookup, lookupFailed);
    if (code == SmtpResult::kAnswered) {
        code = CommandLoop();
    }
    EndSession(*record, envelope, body, code);
    channel.CloseGracefully();
    return true;
}

SmtpResult CSmtpSession::CommandLoop() {
    for (;;) {
        CommandLine received = ReceiveCommandLine();
        if (received == CommandLine::kNone) {
            return SmtpResult::kNoInput;
        }
        SmtpResult code = SmtpResult::kAnswered;
        if (received == CommandLine::kTooLong) {
            SendReply(kReplyLineTooLong);
        } else {
            code = ExecuteCommand();
        }
        if (code == SmtpResult::kData) {
            code = ReceiveMessageBody();
        } else if (code == SmtpResult::kStartTls) {
            code = StartTls();
        }
        if (EndsConnection(code)) {
            return code;
        }
    }
}

CSmtpSession::CommandLine CSmtpSession::ReceiveCommandLine() {
    switch (channel.Reader().ReadLine(line, record->waitMs)) {
        case CLineReader::Status::kLine:
            return CommandLine::kLine;
        case CLineReader::Status::kTooLong:
            return CommandLine::kTooLong;
        default:
            return CommandLine::kNone;
    }
}

void CSmtpSession::EndSpentEnvelope() {
    EndSpentTransaction(*record, envelope, envelopeSpent);
}

SmtpResult CSmtpSession::ExecuteCommand() {
    line.resize(line.size() - 2);  // the CR LF
    NoteHello(*record, line);      // for the trace field
    SmtpResult code = InterpretCommand(line, reply, *record, Transaction(), scratch);
    switch (code) {
        case SmtpResult::kMailAccepted:
        case SmtpResult::kMailRefused:
            EndSpentEnvelope();
            // MAIL FROM begins a transaction (RFC 5321, 3.3): recipients taken
            // for an earlier sender never travel with this one.
            envelope.Reset();
            if (code == SmtpResult::kMailAccepted && numberSpent) {
                record->messageNumber = NextTransactionNumber(*record);
                numberSpent = false;
            }
            // A refused sender is kept too, so the log shows who tried; an
            // accepted "<>" is the empty return path.
            if (scratch.hasAddress || code == SmtpResult::kMailAccepted) {
                envelope.SetReversePath(scratch.path.address);
            }
            break;
        case SmtpResult::kRcptAccepted:
            // The final accounts or addresses: the spool and the delivery
            // never see an alias.
            for (const std::string& target : scratch.targets) {
                envelope.AddRecipient(target);
            }
            break;
        case SmtpResult::kNoSuchUser:
            // Kept for the log line only: the connection ends.
            if (scratch.hasAddress) {
                envelope.AddRecipient(scratch.path.address);
            }
            break;
        case SmtpResult::kReset:
            EndSpentEnvelope();
            envelope.Reset();
            break;
        case SmtpResult::kData:
            // DATA without a new MAIL FROM: a transaction with an empty envelope.
            EndSpentEnvelope();
            break;
        default:
            break;
    }
    SendReply(reply);
    return code;
}

void CSmtpSession::StartMessage() {
    if (numberSpent) {
        record->messageNumber = NextTransactionNumber(*record);
    }
    numberSpent = true;
}

SmtpResult CSmtpSession::ReceiveMessageBody() {
    StartMessage();
    int64_t endOfDataUs = 0;
    TextOutcome outcome = ReceiveMessageText(
        channel.Reader(), *record, envelope, body, lookupFailed, &endOfDataUs,
        WantsTraceField(*record) ? TraceField::kUnauthenticated : TraceField::kNone);
    if (outcome == TextOutcome::kNoInput) {
        return SmtpResult::kNoInput;
    }
    // Accepted or not, the transaction is over: a further one starts afresh.
    envelopeSpent = true;
    switch (outcome) {
        case TextOutcome::kQueued:
            SendReply(kReplyMessageStored);
            CountTextOutcome(SmtpListener::kSmtp, outcome, endOfDataUs);
            return SmtpResult::kData;
        case TextOutcome::kTooLarge:
            SendReply(kReplyMessageTooLarge);
            break;
        case TextOutcome::kLooping:
            SendReply(kReplyMessageLoops);
            break;
        case TextOutcome::kNotStored:
        case TextOutcome::kNoInput:
            SendReply(kReplyMessageNotStored);
            break;
    }
    CountTextOutcome(SmtpListener::kSmtp, outcome, endOfDataUs);
    return SmtpResult::kAnswered;
}

bool ServeSmtpConnection(std::unique_ptr<SmtpConnection> record,
                         ReverseLookupFunction reverseLookup) {
    CSmtpSession session(std::move(record), reverseLookup);
    return session.Run();
}
