// CSmtpClient: one outbound SMTP transaction for one recipient, over a
// CTcpClientSocket to port 25 of a mail exchanger.
//
// The greeting is EHLO; an exchanger that refuses it with 5xx gets HELO.
// When the EHLO reply offers STARTTLS and the client has a TLS context, the
// connection is upgraded (opportunistically: any certificate will do) and
// greeted again with EHLO. A handshake that fails, or a session that breaks
// before its greeting is answered, is tried once more on a new connection
// in the clear; a STARTTLS answered with another code than 220 goes on in
// the clear on the same connection (RFC 3207 4).
//
// Thread safety: an object belongs to one thread (the spool watcher).
// Errors: false from Connect, SendMail and GetResponse on any failure: no
// connection, no reply within its time-out, a reply with another code, a
// send the peer did not take within the reply time-out, a body file that
// cannot be read whole (nothing is sent when it cannot be opened). No RSET
// or QUIT is sent; Close ends the connection (with close_notify over TLS).
// Tls() tells what the last Connect did about TLS.
// Limits: a reply is read whole (every line of a multi-line reply, however
// it is split into packets) up to kMaxReplyBytes; addresses up to
// kMaxAddressText bytes without CR, LF or NUL; the body is read and sent in
// pieces of kBodyPieceSize bytes. The TLS handshake has a deadline of its
// own (RemoteTimeouts::tlsHandshakeMs); a failed one costs a second
// connection with every wait of the first.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/tcpclientsocket.h"
#include "platform/files.h"

// The waits of one remote delivery; tests shorten them.
struct RemoteTimeouts {
    int dnsMs = 30000;          // for the name server's answer
    int connectMs = 20000;      // for the exchanger to accept
    int greetingMs = 30000;     // for its greeting
    int greetingPauseMs = 500;  // before the rest of the greeting is discarded
    int replyMs = 60000;        // for each reply, and each wait to send
    // For the whole TLS handshake: a few round trips and the exchanger's
    // key exchange, given as long as one reply.
    int tlsHandshakeMs = 60000;
};

// What the last Connect did about TLS, for the administrator.
struct OutboundTls {
    enum class Use {
        kNotOffered,  // the greeting took no EHLO, or EHLO offered no STARTTLS
        kUsed,        // the session ran over TLS
        kRefused,     // STARTTLS was answered with another code: in the clear
        kFellBack,    // the TLS attempt failed: the new connection is clear
    };
    Use use = Use::kNotOffered;
    std::string version;  // kUsed: "TLSv1.3"
    std::string cipher;   // kUsed: "TLS_AES_256_GCM_SHA384"
    int refusalCode = 0;  // kRefused: the reply's code
    std::string failure;  // kFellBack: why ("handshake: unsupported protocol")
};

class CSmtpClient {
  public:
    // RFC 5321 4.5.3.1.5 allows 512 bytes per reply line; a reply of many
    // lines gets room for about a hundred of them.
    static constexpr size_t kMaxReplyBytes = 64 * 1024;
    static constexpr size_t kBodyPieceSize = 1024;
    // RFC 5321 4.5.3.1.3: 256 bytes for a path with its angle brackets.
    static constexpr size_t kMaxAddressText = 255;

    // `tlsContext` (not owned, outliving the client) makes STARTTLS
    // possible; null keeps every connection in the clear.
    explicit CSmtpClient(const RemoteTimeouts& timeouts = RemoteTimeouts(),
                         CTlsClientContext* tlsContext = nullptr);
    virtual ~CSmtpClient();
    CSmtpClient(const CSmtpClient&) = delete;
    CSmtpClient& operator=(const CSmtpClient&) = delete;

    // Connects to port 25 of `address`, takes the greeting whatever its
    // code, sends "EHLO <host name>" (or HELO, above), with STARTTLS when
    // offered: true when the last greeting was answered 250. `serverName`
    // (the exchanger's host name) goes out as the TLS server name.
    bool Connect(const std::string& address, const std::string& serverName = "");
    const OutboundTls& Tls() const { return tls; }
    // MAIL, RCPT, DATA, the body file with dots doubled at line starts (its
    // stored end line "." CR LF unchanged), then "\r\n.\r\n": true when the
    // message was accepted with 250.
    bool SendMail(const std::string& returnPath, const std::string& recipient,
                  const std::string& bodyPath);
    // Reads the next whole reply: true when its code is `expected`.
    bool GetResponse(int expected);
    void Close();

  private:
    // How one connection attempt ended.
    enum class Attempt { kGreeted, kFailed, kTlsBroken };
    // How a greeting (EHLO, or HELO after its refusal) was answered.
    enum class Greeting { kAccepted, kRefused, kNoReply };

    Attempt ConnectOnce(const std::string& address, const std::string& serverName, bool offerTls);
    // EHLO, then HELO when EHLO is refused with 5xx; `startTls` tells
    // whether the EHLO reply offered STARTTLS.
    Greeting Greet(bool& startTls);
    // The next whole reply's code (0 for a greeting that is not SMTP, which
    // `anyText` accepts); nothing on a time-out, a close or a reply that is
    // not SMTP. `lines`, when given, gets the text of each line after its
    // code and separator.
    std::optional<int> ReadReply(int timeoutMs, bool anyText,
                                 std::vector<std::string>* lines = nullptr);
    bool SendText(const std::string& text);
    bool SendBody(platform::File& body);

    std::unique_ptr<CTcpClientSocket> transport;
    const RemoteTimeouts timeouts;
    CTlsClientContext* const tlsContext;
    OutboundTls tls;
    // Bytes received after the end of the last reply.
    std::string pending;
};
