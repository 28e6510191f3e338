/*
 * Speaks the client side of SMTP on one connection at a time: Connect opens it, takes the
 * greeting, negotiates TLS and logs in when a user is set, and SendMail then runs one transaction
 * and ends the session. Commands go out through SendText; answers come back through ReadReply,
 * which leaves bytes beyond a reply in pending for the next call. A reply code of 0 means that no
 * usable reply came, and callers then give the connection up without QUIT. The identity has to be
 * set before Connect, which reads the port, the EHLO name and the login from it.
 */
#include "delivery/smtpclient.h"

#include "core/dotstuff.h"
#include "net/crypto.h"

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/wipe.h"

namespace {

// Mail exchangers take mail on this port only.
constexpr uint16_t kSmtpPort = 25;
constexpr int kCodeReady = 220;
constexpr int kCodeOk = 250;
constexpr int kCodeStartInput = 354;
constexpr int kCodeAuthenticated = 235;
constexpr int kCodeAuthContinue = 334;
// ReadReply's `wanted` for any 2xx reply.
constexpr int kAnyPositive = 2;

using Verdict = SmtpReply::Verdict;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A reply line: three digits, then the end, a blank or (continued) "-".
bool IsReplyLine(const std::string& line) {
    return line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
           (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

// The verdict on `code` for a step that needs `wanted` (a class, or a code).
Verdict Judge(int code, int wanted) {
    // A `wanted` below 10 is a class: 2 takes 250 and 251 alike. A larger one must match exactly:
    // with 354 wanted, a 250 is not accepted and becomes temporary.
    bool accepted = wanted < 10 ? code / 100 == wanted : code == wanted;
    if (accepted) {
        return Verdict::kAccepted;
    }
    // Anything but a 5xx (a 4xx, a code the step does not know) may go
    // better later.
    return code / 100 == 5 ? Verdict::kPermanent : Verdict::kTemporary;
}

// Callers test the code 0 set here to tell a lost session from a refusal.
SmtpReply NoReply(std::string text) {
    return SmtpReply{Verdict::kTemporary, 0, std::move(text)};
}

// "mx.example.net [192.0.2.1]", or the address alone.
std::string Peer(const std::string& address, const std::string& serverName) {
    return serverName.empty() || serverName == address ? address
                                                       : serverName + " [" + address + "]";
}

}  // namespace

CSmtpClient::CSmtpClient(const RemoteTimeouts& timeouts, CTlsClientContext* tlsContext)
    : transport(std::make_unique<CTcpClientSocket>()), timeouts(timeouts), tlsContext(tlsContext) {}

CSmtpClient::~CSmtpClient() = default;

void CSmtpClient::SetIdentity(SmtpClientIdentity next) {
    identity = std::move(next);
}

bool CSmtpClient::IsCommandSafe(const std::string& address) {
    // A CR or LF would end the command line early and turn the rest of the address into a command
    // of its own. The length 3 is given because the literal holds a NUL, at which the string would
    // otherwise end.
    return address.size() <= kMaxAddressText &&
           address.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool CSmtpClient::Connect(const std::string& address, const std::string& serverName) {
    tls = OutboundTls();
    failure = SmtpReply();
    Attempt attempt = ConnectOnce(address, serverName, tlsContext != nullptr);
    if (attempt == Attempt::kTlsBroken) {
        // An exchanger whose TLS is broken still takes mail in the clear,
        // as it did before it offered STARTTLS.
        std::string tlsFailure = tls.failure;
        // The old connection and its unread bytes go first; the failure text was copied because
        // `tls` is reset below.
        Close();
        // `tls.use` is not kUsed during this second attempt, so with a user set Authenticate fails
        // it rather than send the password in the clear.
        attempt = ConnectOnce(address, serverName, false);
        tls = OutboundTls();
        tls.use = OutboundTls::Use::kFellBack;
        tls.failure = tlsFailure;
    }
    return attempt == Attempt::kGreeted;
}

// Gives kTlsBroken for trouble between sending STARTTLS and the answer to the second EHLO, which
// Connect answers with a clear connection. Other trouble is kFailed with `failure` filled in, and
// is not tried again here.
CSmtpClient::Attempt CSmtpClient::ConnectOnce(const std::string& address,
                                              const std::string& serverName, bool offerTls) {
    pending.clear();
    const std::string peer = Peer(address, serverName);
    transport->Create();
    transport->SetSendTimeout(timeouts.replyMs);
    if (!transport->Connect(address, identity.port == 0 ? kSmtpPort : identity.port,
                            timeouts.connectMs)) {
        // Fetched at once, before another platform call can replace it.
        uint32_t error = platform::GetLastError();
        const char* why =
            error == platform::kWsaeConnRefused ? "refused"
            : error == platform::kWsaeTimedOut  ? "timed out"
            : error == platform::kWsaeNetUnreach || error == platform::kWsaeHostUnreach
                ? "unreachable"
                : "failed";
        failure = NoReply("connection to " + peer + " " + why);
        return Attempt::kFailed;
    }
    SmtpReply greeting = ReadReply(timeouts.greetingMs, kAnyPositive, "the connection");
    // Without a reply there is no session to end, so no QUIT is sent; the text is replaced by one
    // that names the peer.
    if (greeting.code == 0) {
        failure = NoReply("no greeting from " + peer);
        return Attempt::kFailed;
    }
    if (greeting.verdict != Verdict::kAccepted) {
        // RFC 5321 3.1: a refusing server still waits for QUIT.
        failure = greeting;
        Quit();
        return Attempt::kFailed;
    }
    if (timeouts.greetingPauseMs > 0) {
        platform::SleepMs(timeouts.greetingPauseMs);
    }
    // What a server sends before it was asked is no reply to EHLO.
    transport->Drain();
    // Early bytes can wait in two places: in the socket, and in `pending`, where the read that
    // completed the greeting may have left them.
    pending.clear();
    bool startTls = false;
    SmtpReply refusal;
    Greeting greeted = Greet(startTls, refusal);
    if (greeted != Greeting::kAccepted) {
        // A refusal keeps the exchanger's own words and verdict, so a 5xx stays permanent; silence
        // is temporary and gets the peer's name added.
        failure = greeted == Greeting::kNoReply ? NoReply(refusal.text + " from " + peer) : refusal;
        if (greeted == Greeting::kRefused) {
            Quit();
        }
        return Attempt::kFailed;
    }
    if (!offerTls || !startTls) {
        return Authenticate(peer) ? Attempt::kGreeted : Attempt::kFailed;
    }
    if (!SendText("STARTTLS\r\n")) {
        tls.failure = "STARTTLS not sent";
        return Attempt::kTlsBroken;
    }
    SmtpReply reply = ReadReply(timeouts.replyMs, kCodeReady, "STARTTLS");
    // Code 0 also covers an answer that is not SMTP. Either way the state of the session is
    // unknown, so it cannot go on in the clear as it does after a proper refusal.
    if (reply.code == 0) {
        tls.failure = "no reply to STARTTLS";
        return Attempt::kTlsBroken;
    }
    if (reply.verdict != Verdict::kAccepted) {
        // The session is as it was before STARTTLS (RFC 3207 4).
        tls.use = OutboundTls::Use::kRefused;
        tls.refusalCode = reply.code;
        return Authenticate(peer) ? Attempt::kGreeted : Attempt::kFailed;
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
    Greeting again = Greet(startTls, refusal);
    // Greet has also replaced the AUTH offers, so Authenticate chooses from what was announced
    // inside the session.
    if (again == Greeting::kNoReply) {
        tls.failure = "no reply to EHLO over TLS";
        return Attempt::kTlsBroken;
    }
    // A refusal over TLS is a real answer: it stands, and no clear connection is tried.
    if (again == Greeting::kRefused) {
        failure = refusal;
        Quit();
        return Attempt::kFailed;
    }
    // Set before Authenticate runs, as that sends the password only when it finds kUsed here.
    tls.use = OutboundTls::Use::kUsed;
    tls.version = transport->TlsVersion();
    tls.cipher = transport->TlsCipher();
    return Authenticate(peer) ? Attempt::kGreeted : Attempt::kFailed;
}

// True at once when no user is set. Otherwise every failure goes through NoReply and is temporary
// with code 0, even when the server answered 535: its reply survives only in the text.
bool CSmtpClient::Authenticate(const std::string& peer) {
    if (identity.user.empty()) {
        return true;
    }
    auto fail = [&](std::string text, bool quit) {
        failure = NoReply(std::move(text));
        if (quit) {
            Quit();
        }
        return false;
    };
    if (tls.use != OutboundTls::Use::kUsed) {
        return fail(peer + " offers no TLS, so the password for AUTH is not sent", true);
    }
    if (!offersPlain && !offersLogin) {
        return fail(peer + " offers neither AUTH PLAIN nor AUTH LOGIN", true);
    }
    // The reply to the last step of the exchange decides; a lost session
    // ends it without QUIT.
    auto step = [&](std::string line, int wanted, const char* what, SmtpReply& reply) {
        bool sent = SendText(line);
        // Wiped before the result is looked at, so a failed send leaves no secret in this copy
        // either.
        platform::WipeString(line);
        if (!sent) {
            reply = NoReply(std::string(what) + " not sent");
            return false;
        }
        reply = ReadReply(timeouts.replyMs, wanted, what);
        return reply.verdict == Verdict::kAccepted;
    };
    SmtpReply reply;
    bool done;
    // Every copy of a secret is wiped once it is sent (platform/wipe.h).
    auto secret = [](std::string_view prefix, std::string text) {
        std::string encoded = Base64Of(text);
        std::string line;
        // Reserving the full length keeps the appends from moving the buffer and leaving an
        // unwiped copy behind. User "u" with password "p" makes 4 bytes, 8 in Base64, so the line
        // takes 11 + 8 + 2 = 21.
        line.reserve(prefix.size() + encoded.size() + 2);
        line.append(prefix).append(encoded).append("\r\n");
        platform::WipeString(encoded);
        platform::WipeString(text);
        return line;
    };
    if (offersPlain) {
        // PLAIN sends one message: an empty authorization identity, NUL, the user, NUL, the
        // password. The first NUL is built by count because a "\0" literal would convert to an
        // empty string.
        done = step(
            secret("AUTH PLAIN ", std::string(1, '\0') + identity.user + '\0' + identity.password),
            kCodeAuthenticated, "AUTH", reply);
    } else {
        // The && chain stops at the first step not answered as wanted, so the password is not sent
        // after a refused user, and `reply` holds the answer that decided.
        done = step("AUTH LOGIN\r\n", kCodeAuthContinue, "AUTH", reply) &&
               step(secret("", identity.user), kCodeAuthContinue, "the AUTH user", reply) &&
               step(secret("", identity.password), kCodeAuthenticated, "the AUTH password", reply);
    }
    if (done) {
        return true;
    }
    return fail("authentication at " + peer + " failed: " + reply.text, reply.code != 0);
}

CSmtpClient::Greeting CSmtpClient::Greet(bool& startTls, SmtpReply& refusal) {
    // Cleared first, so that offers from an earlier greeting do not outlive it; after HELO they
    // stay false, as its reply lists no extensions.
    startTls = false;
    offersPlain = offersLogin = false;
    const std::string host =
        identity.heloName.empty() ? platform::GetHostName() : identity.heloName;
    std::vector<std::string> lines;
    if (!SendText("EHLO " + host + "\r\n")) {
        refusal = NoReply("EHLO not sent");
        return Greeting::kNoReply;
    }
    SmtpReply reply = ReadReply(timeouts.replyMs, kCodeOk, "EHLO", &lines);
    if (reply.code == 0) {
        refusal = reply;
        return Greeting::kNoReply;
    }
    if (reply.verdict == Verdict::kAccepted) {
        // The first line names the exchanger; each further one starts with
        // a keyword (RFC 5321 4.1.1.1).
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string_view keyword(lines[i]);
            keyword = keyword.substr(0, keyword.find(' '));
            startTls = startTls || platform::EqualsIgnoreCase(keyword, "STARTTLS");
            // "AUTH PLAIN LOGIN", or the older "AUTH=PLAIN LOGIN".
            std::string_view line(lines[i]);
            // The size test asks for at least one character after the separator, so a bare "AUTH"
            // offers nothing and line[4] exists when it is read.
            if (line.size() > 5 && platform::EqualsIgnoreCase(line.substr(0, 4), "AUTH") &&
                (line[4] == ' ' || line[4] == '=')) {
                // Takes one word per round: "PLAIN LOGIN" gives "PLAIN" and drops 6 bytes, then
                // "LOGIN" drops min(5, 6) = 5 and ends the loop. A doubled blank gives an empty
                // word, which matches nothing and still drops one byte.
                for (std::string_view rest = line.substr(5); !rest.empty();) {
                    std::string_view word = rest.substr(0, rest.find(' '));
                    offersPlain = offersPlain || platform::EqualsIgnoreCase(word, "PLAIN");
                    offersLogin = offersLogin || platform::EqualsIgnoreCase(word, "LOGIN");
                    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
                }
            }
        }
        return Greeting::kAccepted;
    }
    // Only an exchanger that does not know EHLO gets HELO instead; one that
    // is busy (4xx) would say the same to HELO.
    if (reply.verdict != Verdict::kPermanent) {
        refusal = reply;
        return Greeting::kRefused;
    }
    if (!SendText("HELO " + host + "\r\n")) {
        refusal = NoReply("HELO not sent");
        return Greeting::kNoReply;
    }
    reply = ReadReply(timeouts.replyMs, kCodeOk, "HELO");
    // Filled in even when HELO is accepted; ConnectOnce reads it only after another result.
    refusal = reply;
    if (reply.code == 0) {
        return Greeting::kNoReply;
    }
    return reply.verdict == Verdict::kAccepted ? Greeting::kAccepted : Greeting::kRefused;
}

std::vector<SmtpReply> CSmtpClient::SendMail(const std::string& returnPath,
                                             const std::vector<std::string>& recipients,
                                             const std::string& bodyPath,
                                             const std::string& prefix) {
    std::vector<SmtpReply> replies(recipients.size());
    // Gives every recipient the same reply, for endings that come before the first RCPT.
    auto all = [&](const SmtpReply& reply) {
        for (SmtpReply& r : replies) {
            r = reply;
        }
        return replies;
    };
    // The return path and all recipients are checked before the first command, so one unfit
    // address stops the transaction for the whole list.
    bool safe = IsCommandSafe(returnPath);
    for (const std::string& recipient : recipients) {
        safe = safe && IsCommandSafe(recipient);
    }
    if (!safe) {
        Quit();
        return all(NoReply("an address unfit for an SMTP command"));
    }
    // No body, no transaction: an empty message must not be delivered in
    // place of one that is lost.
    platform::File body;
    if (!body.Open(bodyPath, platform::File::Mode::kRead)) {
        Quit();
        return all(NoReply("the message cannot be read"));
    }
    if (!SendText("MAIL From: <" + returnPath + ">\r\n")) {
        return all(NoReply("MAIL FROM not sent"));
    }
    SmtpReply mail = ReadReply(timeouts.replyMs, kAnyPositive, "MAIL FROM");
    if (mail.verdict != Verdict::kAccepted) {
        if (mail.code != 0) {
            Quit();
        }
        return all(mail);
    }
    // Indexes into `replies` of the recipients still to be decided by DATA. With the second of
    // three refused by 550 it holds 0 and 2; a final 250 then gives 250, 550, 250.
    std::vector<size_t> accepted;
    for (size_t i = 0; i < recipients.size(); ++i) {
        if (!SendText("RCPT TO: <" + recipients[i] + ">\r\n")) {
            replies[i] = NoReply("RCPT TO not sent");
        } else {
            replies[i] = ReadReply(timeouts.replyMs, kAnyPositive, "RCPT TO");
        }
        if (replies[i].code == 0) {
            // The session is lost: so are the recipients not yet asked for.
            for (size_t j = i + 1; j < recipients.size(); ++j) {
                replies[j] = replies[i];
            }
            // An accepted RCPT delivers nothing without DATA, so these lose their 2xx reply;
            // recipients refused earlier keep their own.
            for (size_t j : accepted) {
                replies[j] = replies[i];
            }
            return replies;
        }
        if (replies[i].verdict == Verdict::kAccepted) {
            accepted.push_back(i);
        }
    }
    if (accepted.empty()) {
        Quit();
        return replies;
    }
    auto decide = [&](const SmtpReply& reply) {
        for (size_t j : accepted) {
            replies[j] = reply;
        }
        return replies;
    };
    if (!SendText("DATA\r\n")) {
        return decide(NoReply("DATA not sent"));
    }
    SmtpReply data = ReadReply(timeouts.replyMs, kCodeStartInput, "DATA");
    if (data.verdict != Verdict::kAccepted) {
        if (data.code != 0) {
            Quit();
        }
        return decide(data);
    }
    // A body that could not be sent whole must not be accepted cut short:
    // the connection is dropped without an end of data.
    if (!SendBody(body, prefix)) {
        // No QUIT here: the exchanger is still reading message data and would take the command for
        // a line of it.
        return decide(NoReply("the message could not be sent whole"));
    }
    // This reply replaces the RCPT replies of the accepted recipients, so a 5xx now refuses them
    // after all.
    SmtpReply end = ReadReply(timeouts.replyMs, kAnyPositive, "the end of the data");
    if (end.code != 0) {
        Quit();
    }
    return decide(end);
}

bool CSmtpClient::SendBody(platform::File& body, const std::string& prefix) {
    // One stuffer serves the prefix and all pieces, as whether a dot starts a line can depend on
    // the end of the piece before.
    CDotStuffer stuffer;
    char piece[kBodyPieceSize];
    std::string out;
    // 2 * 1024 + 5 = 2053 bytes: twice a piece, and the five of CR LF "." CR LF.
    out.reserve(2 * kBodyPieceSize + 5);
    if (!prefix.empty()) {
        stuffer.Feed(prefix, out);
        if (!SendText(out)) {
            return false;
        }
    }
    for (;;) {
        long n = body.Read(piece, sizeof piece);
        // A read error must not reach the branch that ends the data, or the exchanger would accept
        // a shortened message.
        if (n < 0) {
            return false;
        }
        out.clear();
        if (n == 0) {
            // The stored end line ends the data; a body without one gets
            // an end of Harbor's own, on a line of its own.
            if (!stuffer.Finish(/*keepEndLine=*/true, out)) {
                // After "text" CR LF the dot line follows directly; after a bare "text" a CR LF
                // has to close that line first, or the dot would not stand alone.
                out += stuffer.AtCrLfLineStart() ? ".\r\n" : "\r\n.\r\n";
            }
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

void CSmtpClient::Quit() {
    if (SendText("QUIT\r\n")) {
        // The reply is dropped, so a bad or missing answer to QUIT changes neither `failure` nor
        // an outcome already decided.
        ReadReply(timeouts.quitMs, kAnyPositive, "QUIT");
    }
}

SmtpReply CSmtpClient::ReadReply(int timeoutMs, int wanted, const char* step,
                                 std::vector<std::string>* lines) {
    // One deadline covers the whole reply, so a server that sends a byte now and then cannot
    // stretch the wait. A reply already complete in `pending` is returned without looking at the
    // clock.
    int64_t deadline = platform::MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    size_t lineStart = 0;
    std::string text;
    for (;;) {
        // Parsed lines stay in `pending` until the reply ends; lineStart marks the first unparsed
        // byte. For "250-a" CR LF "250 b" CR LF it goes 0, 7, 14; then 14 bytes are erased and the
        // text is "250-a 250 b".
        for (size_t end; (end = pending.find('\n', lineStart)) != std::string::npos;) {
            std::string line = pending.substr(lineStart, end - lineStart);
            lineStart = end + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!IsReplyLine(line)) {
                pending.erase(0, lineStart);
                return NoReply(std::string("a reply to ") + step + " that is not SMTP");
            }
            if (lines != nullptr) {
                // Offset 4 skips the code and its separator; a bare "250" adds an empty entry, so
                // line numbers still match.
                lines->push_back(line.size() > 4 ? line.substr(4) : "");
            }
            // Once the text is full, further lines are still parsed, because the last one carries
            // the code that counts.
            if (text.size() < kMaxReplyText) {
                if (!text.empty()) {
                    text += ' ';
                }
                for (char c : line) {
                    unsigned char u = static_cast<unsigned char>(c);
                    // Compared as unsigned, since a plain char may be negative and bytes from 0x80
                    // up would then count as controls.
                    text += u < 0x20 || u == 0x7F ? '?' : c;
                }
                if (text.size() > kMaxReplyText) {
                    // 2045 bytes and the three dots make exactly kMaxReplyText, so the test above
                    // adds nothing more.
                    text.resize(kMaxReplyText - 3);
                    text += "...";
                }
            }
            if (line.size() > 3 && line[3] == '-') {
                continue;
            }
            pending.erase(0, lineStart);
            // IsReplyLine has made sure of three digits, so the conversion cannot throw.
            int code = std::stoi(line.substr(0, 3));
            return SmtpReply{Judge(code, wanted), code, std::move(text)};
        }
        // Lines already parsed count too, as they are still in `pending`: the limit of 65536 bytes
        // holds for the unfinished reply as a whole, not for one line.
        if (pending.size() > kMaxReplyBytes) {
            pending.clear();
            return NoReply(std::string("a reply to ") + step + " too long");
        }
        int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) {
            return NoReply(std::string("no reply to ") + step + " in time");
        }
        char buffer[512];
        // Waits only for what is left of the deadline, not for the full time-out again.
        long n = transport->Receive(buffer, sizeof buffer, static_cast<int>(left));
        if (n == CTcpClientSocket::kClosed) {
            return NoReply(std::string("connection closed before the reply to ") + step);
        }
        if (n <= 0) {
            // The clock tells a time-out from a broken connection here; both end as temporary with
            // code 0.
            if (platform::MonotonicMs() >= deadline) {
                return NoReply(std::string("no reply to ") + step + " in time");
            }
            return NoReply(std::string("connection lost before the reply to ") + step);
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}

bool CSmtpClient::SendText(const std::string& text) {
    // A partial send counts as failure: the exchanger may hold half a command, so nothing sensible
    // can follow on this connection.
    return transport->Send(text.data(), text.size()) == static_cast<long>(text.size());
}

void CSmtpClient::Close() {
    transport->Close();
    // Bytes of the closed connection must not be read as the greeting of the next.
    pending.clear();
}
