/*
 * Turns a connection's record and envelope into one line of text and appends it to the day's log.
 * WriteInboundLogLine reads the clock and passes the line built by FormatInboundLogLine, which
 * asks InboundLogCode for the error number, to the daily-log writer. EndSpentTransaction takes the
 * same path for a finished transaction, then clears the envelope its caller shares with it.
 */
#include "smtpd/inlog.h"

#include <cstdio>

#include "core/dailylog.h"
#include "core/spool.h"
#include "platform/clock.h"

int InboundLogCode(SmtpResult result) {
    switch (result) {
        case SmtpResult::kAnswered:
            return 0;
        case SmtpResult::kData:
            return 1;
        case SmtpResult::kMailAccepted:
            return 2;
        case SmtpResult::kRcptAccepted:
            return 3;
        case SmtpResult::kReset:
            return 4;
        case SmtpResult::kStartTls:
            // Never the last result: the session goes on or ends otherwise.
            return 0;
        case SmtpResult::kQuit:
            return 9;
        case SmtpResult::kNoInput:
            return -1;
        case SmtpResult::kMailRefused:
            return -2;
        case SmtpResult::kNoSuchUser:
            return -3;
        case SmtpResult::kRcptRefused:
            return -4;
        case SmtpResult::kHostDenied:
            return -98;
        case SmtpResult::kAddressDenied:
            return -99;
    }
    return 0;
}

std::string FormatInboundLogLine(const SmtpConnection& record, const SmtpEnvelope& envelope,
                                 SmtpResult last, const struct tm& when) {
    char piece[32];
    std::string line;
    line.reserve(256);
    line += MessageId(record.messageNumber, record.site->hostName);
    line += " ";
    line += platform::FormatTime("[%d/%b/%Y:%H:%M:%S] ", when);
    line += record.peerAddress.ToString();
    // Codes 9 and 1 are therefore never printed, while kRcptRefused gives " err=-4 "; both
    // branches end in the blank before the host field.
    if (last == SmtpResult::kQuit || last == SmtpResult::kData) {
        line += " ";
    } else {
        std::snprintf(piece, sizeof piece, " err=%d ", InboundLogCode(last));
        line += piece;
    }
    // A private address without a name leaves this field empty, so two blanks stand together.
    if (record.peerHost) {
        line += *record.peerHost;
    } else if (!IsPrivateAddress(record.peerAddress)) {
        line += "gethostbyaddr:err";
    }
    line += " ";
    if (const std::string* reversePath = envelope.GetReversePath()) {
        line += *reversePath;
    }
    line += " ";
    for (int i = 0; i < envelope.GetRecipientCount(); ++i) {
        line += envelope.GetRecipient(i);
        line += " ";
    }
    line += "\r\n";
    return line;
}

void WriteInboundLogLine(const SmtpConnection& record, const SmtpEnvelope& envelope,
                         SmtpResult last) {
    // One clock reading serves both the file's day and the line's stamp, so they agree even at
    // midnight.
    struct tm now = platform::LocalTime(platform::Now());
    AppendDailyLogLine(record.site->mailRoot + "/inlog", now,
                       FormatInboundLogLine(record, envelope, last, now));
}

void EndSpentTransaction(const SmtpConnection& record, SmtpEnvelope& envelope, bool& spent) {
    if (!spent) {
        return;
    }
    // Each queued message gets its own log line; the connection's end
    // writes the line of the last one.
    WriteInboundLogLine(record, envelope, SmtpResult::kData);
    // Only after the line is written, as it is built from this envelope; the cleared flag keeps a
    // second call from logging again.
    envelope.Reset();
    spent = false;
}
