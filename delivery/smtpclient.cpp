#include "delivery/smtpclient.h"

#include "core/dotstuff.h"

#include "platform/ascii.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/net.h"

namespace {

// Mail exchangers take mail on this port only.
constexpr uint16_t kSmtpPort = 25;
constexpr int kCodeReady = 220;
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

CSmtpClient::CSmtpClient(const RemoteTimeouts& timeouts, CTlsClientContext* tlsContext)
    : transport(std::make_unique<CTcpClientSocket>()), timeouts(timeouts), tlsContext(tlsContext) {}

CSmtpClient::~CSmtpClient() = default;

bool CSmtpClient::Connect(const std::string& address, const std::string& serverName) {
    tls = OutboundTls();
    Attempt attempt = ConnectOnce(address, serverName, tlsContext != nullptr);
    if (attempt == Attempt::kTlsBroken) {
        // An exchanger whose TLS is broken still takes mail in the clear,
        // as it did before it offered STARTTLS.
        std::string failure = tls.failure;
        Close();
        attempt = ConnectOnce(address, serverName, false);
        tls = OutboundTls();
        tls.use = OutboundTls::Use::kFellBack;
        tls.failure = failure;
    }
    return attempt == Attempt::kGreeted;
}

CSmtpClient::Attempt CSmtpClient::ConnectOnce(const std::string& address,
                                              const std::string& serverName, bool offerTls) {
    pending.clear();
    transport->Create();
    transport->SetSendTimeout(timeouts.replyMs);
    if (!transport->Connect(address, kSmtpPort, timeouts.connectMs)) {
        return Attempt::kFailed;
    }
    // Any greeting will do, whatever its code; the EHLO or HELO reply decides.
    if (!ReadReply(timeouts.greetingMs, true)) {
        return Attempt::kFailed;
    }
    platform::SleepMs(timeouts.greetingPauseMs);
    transport->Drain();
    pending.clear();
    bool startTls = false;
    if (Greet(startTls) != Greeting::kAccepted) {
        return Attempt::kFailed;
    }
    if (!offerTls || !startTls) {
        return Attempt::kGreeted;
    }
    if (!SendText("STARTTLS\r\n")) {
        tls.failure = "STARTTLS not sent";
        return Attempt::kTlsBroken;
    }
    std::optional<int> code = ReadReply(timeouts.replyMs, false);
    if (!code) {
        tls.failure = "no reply to STARTTLS";
        return Attempt::kTlsBroken;
    }
    if (*code != kCodeReady) {
        // The session is as it was before STARTTLS (RFC 3207 4).
        tls.use = OutboundTls::Use::kRefused;
        tls.refusalCode = *code;
        return Attempt::kGreeted;
    }
    // Whatever came with the 220 was sent in the clear and may be forged:
    // it must not pass for a reply inside the session.
    pending.clear();
    std::string error;
    if (!transport->StartTls(*tlsContext, serverName, timeouts.tlsHandshakeMs, error)) {
        tls.failure = "handshake: " + error;
        return Attempt::kTlsBroken;
    }
    // The session starts over; what EHLO offered before is forgotten.
    Greeting again = Greet(startTls);
    if (again == Greeting::kNoReply) {
        tls.failure = "no reply to EHLO over TLS";
        return Attempt::kTlsBroken;
    }
    if (again == Greeting::kRefused) {
        return Attempt::kFailed;
    }
    tls.use = OutboundTls::Use::kUsed;
    tls.version = transport->TlsVersion();
    tls.cipher = transport->TlsCipher();
    return Attempt::kGreeted;
}

CSmtpClient::Greeting CSmtpClient::Greet(bool& startTls) {
    startTls = false;
    const std::string host = platform::GetHostName();
    std::vector<std::string> lines;
    if (!SendText("EHLO " + host + "\r\n")) {
        return Greeting::kNoReply;
    }
    std::optional<int> code = ReadReply(timeouts.replyMs, false, &lines);
    if (!code) {
        return Greeting::kNoReply;
    }
    if (*code == kCodeOk) {
        // The first line names the exchanger; each further one starts with
        // a keyword (RFC 5321 4.1.1.1).
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string_view keyword(lines[i]);
            keyword = keyword.substr(0, keyword.find(' '));
            startTls = startTls || platform::EqualsIgnoreCase(keyword, "STARTTLS");
        }
        return Greeting::kAccepted;
    }
    // Only an exchanger that does not know EHLO gets HELO instead; one that
    // is busy (4xx) would say the same to HELO.
    if (*code / 100 != 5) {
        return Greeting::kRefused;
    }
    if (!SendText("HELO " + host + "\r\n")) {
        return Greeting::kNoReply;
    }
    code = ReadReply(timeouts.replyMs, false);
    if (!code) {
        return Greeting::kNoReply;
    }
    return *code == kCodeOk ? Greeting::kAccepted : Greeting::kRefused;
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

std::optional<int> CSmtpClient::ReadReply(int timeoutMs, bool anyText,
                                          std::vector<std::string>* lines) {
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
            if (reply && lines != nullptr) {
                lines->push_back(line.size() > 4 ? line.substr(4) : "");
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
