// CSmtpClient: outbound SMTP transactions, each for one or more recipients,
// over a CTcpClientSocket to port 25 of a mail exchanger (IPv4 or IPv6).
//
// The greeting must be a 2xx reply; then EHLO, or HELO when EHLO is refused
// with 5xx. When the EHLO reply offers STARTTLS and the client has a TLS
// context, the connection is upgraded (opportunistically: any certificate
// will do) and greeted again with EHLO. A handshake that fails, or a
// session that breaks before its greeting is answered, is tried once more
// on a new connection in the clear; a STARTTLS answered with another code
// than 220 goes on in the clear on the same connection (RFC 3207 4).
// A transaction is MAIL, one RCPT per recipient, DATA only when at least
// one was accepted, the body with dots doubled, and QUIT once the exchanger
// has answered (any reply, to any step): nothing else is sent.
//
// Thread safety: an object belongs to one thread (one delivery); objects
// share nothing but the TLS context, which is thread-safe.
// Errors: every reply is kept whole with its verdict (accepted, temporary,
// permanent); a step without a reply (time-out, close, not SMTP) is
// temporary and ends the session without QUIT. Connect gives false with
// ConnectFailure() saying why. Tls() tells what the last Connect did
// about TLS.
// Limits: a reply is read whole (every line of a multi-line reply, however
// it is split into packets) up to kMaxReplyBytes and kept as text up to
// kMaxReplyText; addresses up to kMaxAddressText bytes without CR, LF or
// NUL; the body is read and sent in pieces of kBodyPieceSize bytes. The TLS
// handshake has a deadline of its own (RemoteTimeouts::tlsHandshakeMs); a
// failed one costs a second connection with every wait of the first.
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
    int dnsMs = 30000;        // for the name server's answer
    int connectMs = 20000;    // for the exchanger to accept
    int greetingMs = 30000;   // for its greeting
    int greetingPauseMs = 0;  // before EHLO; none, as the greeting is read whole
    int replyMs = 60000;      // for each reply, and each wait to send
    // For the reply to QUIT: the outcome is known by then, so the session
    // is not held long for a courtesy.
    int quitMs = 5000;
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

// A reply of the exchanger, or the reason none came.
struct SmtpReply {
    enum class Verdict {
        kAccepted,   // the reply the step needed
        kTemporary,  // 4xx, another unexpected code, or no reply at all
        kPermanent,  // 5xx
    };
    Verdict verdict = Verdict::kTemporary;
    int code = 0;  // 0: no reply came
    // Every line of the reply as it came, joined by " ", controls replaced
    // by "?"; or why there was none ("no reply to RCPT TO").
    std::string text;
};

class CSmtpClient {
  public:
    // RFC 5321 4.5.3.1.5 allows 512 bytes per reply line; a reply of many
    // lines gets room for about a hundred of them.
    static constexpr size_t kMaxReplyBytes = 64 * 1024;
    // What is kept of a reply for the log and the notice: a few full lines.
    static constexpr size_t kMaxReplyText = 2048;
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

    // An address that may go into MAIL or RCPT as it is.
    static bool IsCommandSafe(const std::string& address);

    // Connects to port 25 of `address` (dotted quad or IPv6 text), takes a
    // 2xx greeting, sends "EHLO <host name>" (or HELO, above), with
    // STARTTLS when offered: true when the last greeting was answered 250.
    // `serverName` (the exchanger's host name) goes out as the TLS server
    // name and names the exchanger in ConnectFailure's text. A refusing
    // exchanger (4xx or 5xx to the greeting, EHLO or HELO) gets QUIT.
    bool Connect(const std::string& address, const std::string& serverName = "");
    // Why the last Connect gave false: the refusing reply, or a reason
    // ("connection to mx.example.net [192.0.2.1] refused").
    const SmtpReply& ConnectFailure() const { return failure; }
    const OutboundTls& Tls() const { return tls; }

    // One transaction for `recipients` (each IsCommandSafe, as the return
    // path): for each recipient the reply that decided it: its RCPT's when
    // that was not accepted, else DATA's when that was not 354, else the
    // end of data's. The body file goes out with dots doubled at line starts
    // and its stored end line "." CR LF as the end of the data (one of
    // Harbor's own when it has none). REQUIRES: Connect gave true.
    std::vector<SmtpReply> SendMail(const std::string& returnPath,
                                    const std::vector<std::string>& recipients,
                                    const std::string& bodyPath);
    void Close();

  private:
    // How one connection attempt ended.
    enum class Attempt { kGreeted, kFailed, kTlsBroken };
    // How a greeting (EHLO, or HELO after its refusal) was answered.
    enum class Greeting { kAccepted, kRefused, kNoReply };

    Attempt ConnectOnce(const std::string& address, const std::string& serverName, bool offerTls);
    // EHLO, then HELO when EHLO is refused with 5xx; `startTls` tells
    // whether the EHLO reply offered STARTTLS. `refusal` gets the reply
    // that ended it otherwise.
    Greeting Greet(bool& startTls, SmtpReply& refusal);
    // The next whole reply, judged against the code class `wanted` (2 for
    // 2xx; or an exact code such as 354); code 0 with the reason on a
    // time-out, a close or a reply that is not SMTP, with `step` naming
    // what it answers ("RCPT TO"). `lines`, when given, gets the text of
    // each line after its code and separator.
    SmtpReply ReadReply(int timeoutMs, int wanted, const char* step,
                        std::vector<std::string>* lines = nullptr);
    bool SendText(const std::string& text);
    // The body and the end of the data.
    bool SendBody(platform::File& body);
    // QUIT, and its reply awaited briefly; nothing follows.
    void Quit();

    std::unique_ptr<CTcpClientSocket> transport;
    const RemoteTimeouts timeouts;
    CTlsClientContext* const tlsContext;
    OutboundTls tls;
    SmtpReply failure;
    // Bytes received after the end of the last reply.
    std::string pending;
};
