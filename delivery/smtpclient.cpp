#include "delivery/smtpclient.h"

#include "core/dotstuff.h"

#include "platform/event.h"
#include "platform/files.h"
#include "platform/net.h"

namespace {

// Mail exchangers take mail on this port only.
constexpr uint16_t kSmtpPort = 25;
constexpr int kCodeOk = 250;
constexpr int kCodeStartInput = 354;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A reply line: three digits, then the end, a blank or (continued) "-".
bool IsReplyLine(const std::string& line) {
    return line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
           (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

bool IsCommandSafe(const std::string& address) {
    return address.size() <= CSmtpClient::kMaxAddressText &&
           address.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

CSmtpClient::CSmtpClient(const RemoteTimeouts& timeouts)
    : transport(std::make_unique<CTcpClientSocket>()), timeouts(timeouts) {}

CSmtpClient::~CSmtpClient() = default;

bool CSmtpClient::Connect(const std::string& address) {
    pending.clear();
    transport->Create();
    transport->SetSendTimeout(timeouts.replyMs);
    if (!transport->Connect(address, kSmtpPort, timeouts.connectMs)) {
        return false;
    }
    // Any greeting will do, whatever its code; the HELO reply decides.
    if (!ReadReply(timeouts.greetingMs, true)) {
        return false;
    }
    platform::SleepMs(timeouts.greetingPauseMs);
    transport->Drain();
    pending.clear();
    if (!SendText("HELO " + platform::GetHostName() + "\r\n")) {
        return false;
    }
    return GetResponse(kCodeOk);
}

bool CSmtpClient::SendMail(const std::string& returnPath, const std::string& recipient,
                           const std::string& bodyPath) {
    if (!IsCommandSafe(returnPath) || !IsCommandSafe(recipient)) {
        return false;
    }
    // No body, no transaction: an empty message must not be delivered in
    // place of one that is lost.
    platform::File body;
    if (!body.Open(bodyPath, platform::File::Mode::kRead)) {
        return false;
    }
    if (!SendText("MAIL From: <" + returnPath + ">\r\n") || !GetResponse(kCodeOk)) {
        return false;
    }
    if (!SendText("RCPT TO: <" + recipient + ">\r\n") || !GetResponse(kCodeOk)) {
        return false;
    }
    if (!SendText("DATA\r\n") || !GetResponse(kCodeStartInput)) {
        return false;
    }
    // A body that could not be sent whole must not be accepted cut short.
    if (!SendBody(body)) {
        return false;
    }
    if (!SendText("\r\n.\r\n") || !GetResponse(kCodeOk)) {
        return false;
    }
    return true;
}

bool CSmtpClient::SendBody(platform::File& body) {
    CDotStuffer stuffer;
    char piece[kBodyPieceSize];
    std::string out;
    out.reserve(2 * kBodyPieceSize + 3);
    for (;;) {
        long n = body.Read(piece, sizeof piece);
        if (n < 0) {
            return false;
        }
        out.clear();
        if (n == 0) {
            stuffer.Finish(/*keepEndLine=*/true, out);
        } else {
            stuffer.Feed(std::string_view(piece, static_cast<size_t>(n)), out);
        }
        if (!out.empty() && !SendText(out)) {
            return false;
        }
        if (n == 0) {
            return true;
        }
    }
}

bool CSmtpClient::GetResponse(int expected) {
    return ReadReply(timeouts.replyMs, false) == expected;
}

std::optional<int> CSmtpClient::ReadReply(int timeoutMs, bool anyText) {
    int64_t deadline = platform::MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    size_t lineStart = 0;
    for (;;) {
        for (size_t end; (end = pending.find('\n', lineStart)) != std::string::npos;) {
            std::string line = pending.substr(lineStart, end - lineStart);
            lineStart = end + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            bool reply = IsReplyLine(line);
            if (!reply && !anyText) {
                pending.erase(0, lineStart);
                return std::nullopt;
            }
            if (reply && line.size() > 3 && line[3] == '-') {
                continue;
            }
            pending.erase(0, lineStart);
            return reply ? std::stoi(line.substr(0, 3)) : 0;
        }
        if (pending.size() > kMaxReplyBytes) {
            pending.clear();
            return std::nullopt;
        }
        int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) {
            return std::nullopt;
        }
        char buffer[512];
        long n = transport->Receive(buffer, sizeof buffer, static_cast<int>(left));
        if (n <= 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}

bool CSmtpClient::SendText(const std::string& text) {
    return transport->Send(text.data(), text.size()) == static_cast<long>(text.size());
}

void CSmtpClient::Close() {
    transport->Close();
    pending.clear();
}
