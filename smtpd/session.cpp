#include "smtpd/session.h"

#include <utility>

#include "smtpd/denylists.h"
#include "smtpd/inlog.h"

CSmtpSession::CSmtpSession(std::unique_ptr<SmtpConnection> ownRecord, ReverseLookupFunction lookup)
    : record(std::move(ownRecord)),
      reverseLookup(lookup),
      socket(record->socket),
      plainStream(socket),
      stream(&plainStream),
      reader(plainStream) {
    // The socket object owns the descriptor now.
    record->socket = platform::kInvalidSocket;
    line.reserve(CLineReader::kMaxLine);
}

void CSmtpSession::SendReply(std::string_view text) {
    // A failed send is not acted on: the next read sees the broken connection.
    stream->SendAll(text, record->waitMs);
}

SmtpResult CSmtpSession::StartTls() {
    auto next = std::make_unique<CTlsConnection>(socket, *record->site->tls);
    // Commands pipelined behind STARTTLS came in the clear: never run
    // under TLS.
    reader.SwitchStream(*next);
    tls = std::move(next);
    stream = tls.get();
    if (tls->Handshake(record->waitMs) != CTlsConnection::HandshakeResult::kDone) {
        return SmtpResult::kNoInput;
    }
    record->tlsActive = true;
    // Nothing said before the handshake holds after it.
    EndSpentEnvelope();
    envelope.Reset();
    return SmtpResult::kAnswered;
}

bool CSmtpSession::Run() {
    if (!socket.Valid()) {
        return false;
    }
    socket.SetNoDelay();
    // However the client paces its bytes, the connection ends here.
    socket.SetDeadline(platform::MonotonicMs() + record->sessionMs);
    if (record->messageNumber == 0 && record->site->nextMessageNumber != nullptr) {
        // The service leaves the counter's file work to this thread, so
        // that accepting the next connection never waits for it.
        record->messageNumber = record->site->nextMessageNumber();
    }
    SendReply(kReplyGreeting);

    record->peerHost.reset();
    if (!IsPrivateAddress(record->peerAddress.address)) {
        record->peerHost = reverseLookup(record->peerAddress.address);
        lookupFailed = !record->peerHost.has_value();
    }

    SmtpResult code = SmtpResult::kAddressDenied;
    if (!IsDeniedAddress(socket, record->denyIpList.get())) {
        code = IsDeniedHost(record->peerHost, record->denyHostList.get()) ? SmtpResult::kHostDenied
                                                                          : CommandLoop();
    }
    if (body.HasFile()) {
        // A text cut off by the client can never be delivered.
        body.Discard();
    }
    WriteInboundLogLine(*record, envelope, code);
    stream->CloseGracefully();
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
    switch (reader.ReadLine(line, record->waitMs)) {
        case CLineReader::Status::kLine:
            return CommandLine::kLine;
        case CLineReader::Status::kTooLong:
            return CommandLine::kTooLong;
        default:
            return CommandLine::kNone;
    }
}

void CSmtpSession::EndSpentEnvelope() {
    if (!envelopeSpent) {
        return;
    }
    // Each queued message gets its own log line; the connection's end
    // writes the line of the last one.
    WriteInboundLogLine(*record, envelope, SmtpResult::kData);
    envelope.Reset();
    envelopeSpent = false;
}

SmtpResult CSmtpSession::ExecuteCommand() {
    line.resize(line.size() - 2);  // the CR LF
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
    // Without a body file the text is still read to its end, then refused.
    CreateBodyFile(*record, body);
}

SmtpResult CSmtpSession::ReceiveMessageBody() {
    StartMessage();
    const uint64_t maxSize = record->site->settings ? record->site->settings->maxMessageSize
                                                    : MailSettings::kDefaultMaxMessageSize;
    CMessageText text(maxSize, lookupFailed);
    std::string& piece = line;
    for (;;) {
        if (reader.ReadPiece(piece, record->waitMs) != CLineReader::Status::kLine) {
            return SmtpResult::kNoInput;
        }
        if (text.Take(piece, body)) {
            return FinishMessage(text.GetVerdict());
        }
    }
}

SmtpResult CSmtpSession::FinishMessage(CMessageText::Verdict verdict) {
    std::string_view refusal = kReplyMessageNotStored;
    bool stored = false;
    if (verdict == CMessageText::Verdict::kTooLarge) {
        refusal = kReplyMessageTooLarge;
    } else if (verdict == CMessageText::Verdict::kLooping) {
        refusal = kReplyMessageLoops;
    } else {
        // The end-of-data line is kept as the file's last line.
        body.Write(".\r\n");
        // The counter need not be on disk yet: a restart counts past the
        // names in the spool, and the envelope leaves it only once the
        // counter is.
        stored = CommitBodyFile(*record, body) && WriteEnvelopeFile(*record, envelope);
    }
    // Accepted or not, the transaction is over: a further one starts afresh.
    envelopeSpent = true;
    if (!stored) {
        body.Discard();
        SendReply(refusal);
        return SmtpResult::kAnswered;
    }
    body.Keep();
    SendReply(kReplyMessageStored);
    return SmtpResult::kData;
}

bool ServeSmtpConnection(std::unique_ptr<SmtpConnection> record,
                         ReverseLookupFunction reverseLookup) {
    CSmtpSession session(std::move(record), reverseLookup);
    return session.Run();
}
