// CSmtpClient: one outbound SMTP transaction for one recipient, over a
// CTcpClientSocket to port 25 of a mail exchanger.
//
// Thread safety: an object belongs to one thread (the spool watcher).
// Errors: false from Connect, SendMail and GetResponse on any failure: no
// connection, no reply within its time-out, a reply with another code, a
// send the peer did not take within the reply time-out, a body file that
// cannot be read whole (nothing is sent when it cannot be opened). No RSET or QUIT is
// sent; Close ends the connection.
// Limits: a reply is read whole (every line of a multi-line reply, however
// it is split into packets) up to kMaxReplyBytes; addresses up to
// kMaxAddressText bytes without CR, LF or NUL; the body is read and sent in
// pieces of kBodyPieceSize bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "net/tcpclientsocket.h"
#include "platform/files.h"

// The waits of one remote delivery; tests shorten them.
struct RemoteTimeouts {
    int dnsMs = 30000;          // for the name server's answer
    int connectMs = 20000;      // for the exchanger to accept
    int greetingMs = 30000;     // for its greeting
    int greetingPauseMs = 500;  // before the rest of the greeting is discarded
    int replyMs = 60000;        // for each reply, and each wait to send
};

class CSmtpClient {
  public:
    // RFC 5321 4.5.3.1.5 allows 512 bytes per reply line; a reply of many
    // lines gets room for about a hundred of them.
    static constexpr size_t kMaxReplyBytes = 64 * 1024;
    static constexpr size_t kBodyPieceSize = 1024;
    // RFC 5321 4.5.3.1.3: 256 bytes for a path with its angle brackets.
    static constexpr size_t kMaxAddressText = 255;

    explicit CSmtpClient(const RemoteTimeouts& timeouts = RemoteTimeouts());
    virtual ~CSmtpClient();
    CSmtpClient(const CSmtpClient&) = delete;
    CSmtpClient& operator=(const CSmtpClient&) = delete;

    // Connects to port 25 of `address`, takes the greeting whatever its
    // code, sends "HELO <host name>": true when that was answered 250.
    bool Connect(const std::string& address);
    // MAIL, RCPT, DATA, the body file with dots doubled at line starts (its
    // stored end line "." CR LF unchanged), then "\r\n.\r\n": true when the
    // message was accepted with 250.
    bool SendMail(const std::string& returnPath, const std::string& recipient,
                  const std::string& bodyPath);
    // Reads the next whole reply: true when its code is `expected`.
    bool GetResponse(int expected);
    void Close();

  private:
    // The next whole reply's code (0 for a greeting that is not SMTP, which
    // `anyText` accepts); nothing on a time-out, a close or a reply that is
    // not SMTP.
    std::optional<int> ReadReply(int timeoutMs, bool anyText);
    bool SendText(const std::string& text);
    bool SendBody(platform::File& body);

    std::unique_ptr<CTcpClientSocket> transport;
    const RemoteTimeouts timeouts;
    // Bytes received after the end of the last reply.
    std::string pending;
};
