#include "smtpd/inlog.h"

#include <cstdio>

#include "core/dailylog.h"
#include "core/spool.h"
#include "platform/clock.h"
#include "smtpd/commands.h"

int IsDeniedAddress(const platform::Socket& socket, const CStrArray* denyIpList) {
    std::optional<platform::Ipv4Address> peer = socket.PeerAddress();
    if (!peer || denyIpList == nullptr) {
        return 1;
    }
    std::string text = peer->ToString();
    for (int i = 0; i < denyIpList->count; ++i) {
        if (denyIpList->GetAt(i) == text) {
            return kSmtpAddressDenied;
        }
    }
    return 1;
}

int IsDeniedHost(const std::optional<std::string>& peerHost, const CStrArray* denyHostList) {
    if (!peerHost || denyHostList == nullptr) {
        return 1;
    }
    for (int i = 0; i < denyHostList->count; ++i) {
        if (peerHost->find(denyHostList->GetAt(i)) != std::string::npos) {
            return kSmtpHostDenied;
        }
    }
    return 1;
}

std::string FormatInboundLogLine(const SmtpConnection& record, const SmtpEnvelope& envelope,
                                 int lastCode, const struct tm& when) {
    char piece[32];
    std::string line;
    line.reserve(256);
    line += MessageId(record.messageNumber, record.site->hostName);
    line += " ";
    line += platform::FormatTime("[%d/%b/%Y:%H:%M:%S] ", when);
    line += record.peerAddress.ToString();
    if (lastCode == kSmtpQuit || lastCode == kSmtpData) {
        line += " ";
    } else {
        std::snprintf(piece, sizeof piece, " err=%d ", lastCode);
        line += piece;
    }
    if (record.peerHost) {
        line += *record.peerHost;
    } else if (!IsPrivateAddress(record.peerAddress.address)) {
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

void WriteInboundLogLine(const SmtpConnection& record, const SmtpEnvelope& envelope, int lastCode) {
    struct tm now = platform::LocalTime(platform::Now());
    AppendDailyLogLine(record.site->mailRoot + "/inlog", now,
                       FormatInboundLogLine(record, envelope, lastCode, now));
}
