// The TCP client socket and the SMTP client against exchangers of the test's
// own on port 25 of 127.0.0.x (inside a private network namespace).
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "delivery/outboundtls.h"
#include "delivery/smtpclient.h"
#include "net/tcpclientsocket.h"
#include "platform/net.h"
#include "remote_fakes.h"

namespace {

// Every fake exchanger here listens on this one address, so each test or table row must be done
// with its exchanger before the next one starts.
const char* const kExchanger = "127.0.0.2";

// Limits small enough that the cases that wait for silence end soon. They still leave room for
// deliberate delays: the two greeting pieces sent 100 ms apart fit well inside the 2000 ms for the
// greeting.
RemoteTimeouts ShortTimeouts() {
    RemoteTimeouts t;
    t.dnsMs = 300;
    t.connectMs = 2000;
    t.greetingMs = 2000;
    t.greetingPauseMs = 0;
    t.replyMs = 2000;
    t.tlsHandshakeMs = 500;
    return t;
}

// Keeps a message body on disk for as long as the object lives. SendMail gets only the path, so
// the object has to outlive that call.
class BodyFile {
  public:
    explicit BodyFile(const std::string& content) {
        // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/harbor-body-XXXXXX";
        int fd = mkstemp(pattern);
        path = pattern;
        ::close(fd);
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // body is on disk when the constructor returns.
        std::ofstream(path, std::ios::binary) << content;
    }
    ~BodyFile() { ::unlink(path.c_str()); }
    std::string path;
};

}  // namespace

TEST(TcpClientNetns, ConnectFailsAtOnceWhenRefusedAndForBadAddresses) {
    REQUIRE_NETNS();
    CTcpClientSocket s;
    EXPECT_FALSE(s.Connect(kExchanger, 25, 20000)) << "without Create";
    // One address that refuses, then three that are not dotted IPv4 addresses: empty, a host name,
    // and one whose last part, 256, is over 255. Connect is expected to turn the name down, not to
    // look it up.
    for (const char* address : {"127.0.0.9", "", "mx.example.net", "127.0.0.256"}) {
        // A failed Connect leaves the socket closed, as the last check of the loop demands, so
        // each round needs a Create of its own.
        s.Create();
        // Nothing listens on 127.0.0.9: the refusal ends the wait at once.
        EXPECT_FALSE(s.Connect(address, 25, 20000)) << address;
        EXPECT_FALSE(s.IsOpen()) << address;
    }
}

// Walks through the results Receive can give: a byte count, kTimeoutOrError while the peer is
// silent, and kClosed once the peer has closed.
TEST(TcpClientNetns, ReceiveGivesDataThenTimeoutThenClose) {
    REQUIRE_NETNS();
    fake::Exchanger ex(kExchanger, [&](fake::Connection& c) {
        c.Send("hello");
        // Holds back "more" until the client has sent its line. Without this wait the second text
        // could arrive during the 50 ms Receive, which is meant to time out.
        c.ReadLine();  // the client's go-ahead
        c.Send("more");
    });
    CTcpClientSocket s;
    s.Create();
    ASSERT_TRUE(s.Connect(kExchanger, 25, 2000));
    char buffer[100];
    ASSERT_EQ(s.Receive(buffer, sizeof buffer, 2000), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // A timeout must leave the connection usable: the Send and the Receive calls that follow go
    // over the same socket.
    EXPECT_EQ(s.Receive(buffer, sizeof buffer, 50), CTcpClientSocket::kTimeoutOrError);
    ASSERT_EQ(s.Send("go\r\n", 4), 4);
    std::string rest;
    // TCP may deliver the text in several pieces, so they are joined until a result that is not
    // positive. The close is then asked for once more below, which shows that kClosed is repeated
    // and not given just once.
    for (long n; (n = s.Receive(buffer, sizeof buffer, 2000)) > 0;) {
        rest.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(rest, "more");
    EXPECT_EQ(s.Receive(buffer, sizeof buffer, 2000), CTcpClientSocket::kClosed);
    EXPECT_TRUE(s.Close());
    EXPECT_FALSE(s.Close()) << "nothing is closed twice";
    // After the socket's own Close the answer is kTimeoutOrError and no longer kClosed, which is
    // kept for a close by the peer.
    EXPECT_EQ(s.Receive(buffer, sizeof buffer, 50), CTcpClientSocket::kTimeoutOrError);
    EXPECT_EQ(s.Send("x", 1), -1);
}

TEST(TcpClientNetns, SendOfABigBufferReturnsItsLengthAndCloseDiscardsInput) {
    REQUIRE_NETNS();
    // The exchanger's callback writes both variables, so they are declared before it and destroyed
    // after it. The callback sets done after got, and the test reads got only once it has seen
    // done.
    std::string got;
    std::atomic<bool> done{false};
    fake::Exchanger ex(
        kExchanger,
        [&](fake::Connection& c) {
            // The client never reads these 10000 bytes. Closing a TCP socket with unread input can
            // reset the connection and cost the peer data still on its way, so the full count in
            // got shows that Close dealt with the input first.
            c.Send(std::string(10000, 'z'));
            got = c.ReadToClose();
            done = true;
        },
        4096);
    // 4 << 20 is 4194304 bytes, too much for one pass into the socket buffer, so Send has to carry
    // on after partial writes to return the full length.
    const std::string big(4 << 20, 'b');
    CTcpClientSocket s;
    s.Create();
    ASSERT_TRUE(s.Connect(kExchanger, 25, 2000));
    EXPECT_EQ(s.Send(big.data(), big.size()), static_cast<long>(big.size()));
    EXPECT_TRUE(s.Close());
    ASSERT_TRUE(fake::WaitUntil([&] { return done.load(); }));
    EXPECT_EQ(got.size(), big.size());
}

namespace {

using Use = OutboundTls::Use;

using Verdict = SmtpReply::Verdict;

// One row of the dialogue table: how to script the exchanger, then what the client must report and
// send. The members with defaults come last, so a row can stop after commands. Rows with
// designated initializers must name members in this order.
struct SmtpCase {
    const char* label;
    std::function<void(fake::Dialogue&)> setUp;
    // What Connect must return. It also decides where the verdict is looked for: in the single
    // reply of SendMail, or in ConnectFailure.
    bool connect;
    // The recipient's verdict, or the connection's when it failed.
    Verdict verdict;
    // The command lines the exchanger got, in order, over every connection.
    std::vector<std::string> commands;
    std::string returnPath = "a@example.org";
    int connections = 1;
    Use use = Use::kNotOffered;
    // False hands the client a null context, and then it must not send STARTTLS even when that is
    // offered.
    bool withTlsContext = true;
};

const char* const kExchangerName = "mx.example.net";
// The keyword stands after the first line on purpose: the first line of an EHLO reply holds the
// server's name, and a row below checks that STARTTLS there counts for nothing.
const char* const kOffersTls = "250-mx\r\n250-PIPELINING\r\n250 STARTTLS\r\n";

// The fake records a command that came through TLS with this prefix, so the expected lists show
// which commands were encrypted and which went in the clear.
std::string OverTls(const std::string& line) {
    return "tls: " + line;
}

}  // namespace

TEST(SmtpClientNetns, DialoguesWithExchangers) {
    REQUIRE_NETNS();
    const std::string ehlo = "EHLO " + platform::GetHostName() + "\r\n";
    const std::string helo = "HELO " + platform::GetHostName() + "\r\n";
    const std::string startTls = "STARTTLS\r\n";
    const std::string mail = "MAIL From: <a@example.org>\r\n";
    const std::string rcpt = "RCPT TO: <b@example.net>\r\n";
    const std::string data = "DATA\r\n";
    const std::string quit = "QUIT\r\n";
    // EHLO comes twice because what was learned before the handshake no longer counts once TLS is
    // on.
    const std::vector<std::string> overTls = {
        ehlo, startTls, OverTls(ehlo), OverTls(mail), OverTls(rcpt), OverTls(data), OverTls(quit)};
    // The lists run on over both connections: the first ends after STARTTLS, the second starts
    // with the second EHLO. The exchanger offers STARTTLS there again, and the client must not
    // take it up, or it would fail the same way again.
    const std::vector<std::string> againInTheClear = {ehlo, startTls, ehlo, mail, rcpt, data, quit};
    const Verdict ok = Verdict::kAccepted;
    const Verdict later = Verdict::kTemporary;
    const Verdict never = Verdict::kPermanent;
    const SmtpCase cases[] = {
        {"all accepted", [](fake::Dialogue&) {}, true, ok, {ehlo, mail, rcpt, data, quit}},
        {"a 554 greeting gets QUIT, no EHLO",
         [](fake::Dialogue& d) { d.greeting = {"554 not now\r\n"}; },
         false,
         never,
         {quit}},
        {"a 421 greeting gets QUIT, no EHLO",
         [](fake::Dialogue& d) { d.greeting = {"421 busy\r\n"}; },
         false,
         later,
         {quit}},
        {"a greeting that is not SMTP: nothing sent",
         [](fake::Dialogue& d) { d.greeting = {"hello there\r\n"}; },
         false,
         later,
         {}},
        {"a multi-line greeting",
         [](fake::Dialogue& d) { d.greeting = {"220-one\r\n220-two\r\n220 three\r\n"}; },
         true,
         ok,
         {ehlo, mail, rcpt, data, quit}},
        {"a greeting whose last line comes later",
         [](fake::Dialogue& d) {
             // "220-" announces more lines and "220 " ends the reply. The client has to wait
             // through the gap for the second piece before it sends EHLO.
             d.greeting = {"220-one\r\n", "220 two\r\n"};
             d.pieceGapMs = 100;
         },
         true,
         ok,
         {ehlo, mail, rcpt, data, quit}},
        {"an EHLO reply split in two packets",
         [](fake::Dialogue& d) { d.ehlo = "25|0 hello\r\n"; },
         true,
         ok,
         {ehlo, mail, rcpt, data, quit}},
        {"a multi-line EHLO reply in two packets",
         [](fake::Dialogue& d) { d.ehlo = "250-mx\r\n|250 SIZE 1000\r\n"; },
         true,
         ok,
         {ehlo, mail, rcpt, data, quit}},
        {"EHLO unknown (5xx): HELO instead",
         [](fake::Dialogue& d) { d.ehlo = "502 what\r\n"; },
         true,
         ok,
         {ehlo, helo, mail, rcpt, data, quit}},
        {"EHLO and HELO refused",
         [](fake::Dialogue& d) {
             // Any 5xx to EHLO leads to HELO, so this reply alone does not fail the connection.
             // The 550 to HELO does, and makes the verdict permanent.
             d.ehlo = "500 no\r\n";
             d.helo = "550 go away\r\n";
         },
         false,
         never,
         {ehlo, helo, quit}},
        {"EHLO answered 421: no HELO",
         [](fake::Dialogue& d) { d.ehlo = "421 busy\r\n"; },
         false,
         later,
         {ehlo, quit}},
        {"MAIL refused for now",
         [](fake::Dialogue& d) { d.mail = "451 later\r\n"; },
         true,
         later,
         {ehlo, mail, quit}},
        {"251 to RCPT TO is an acceptance",
         [](fake::Dialogue& d) { d.rcpt = "251 forwarded\r\n"; },
         true,
         ok,
         {ehlo, mail, rcpt, data, quit}},
        {"DATA answered 250 instead of 354",
         [](fake::Dialogue& d) { d.data = "250 what\r\n"; },
         true,
         later,
         {ehlo, mail, rcpt, data, quit}},
        {"the message refused",
         [](fake::Dialogue& d) { d.endOfData = "554 spam\r\n"; },
         true,
         never,
         {ehlo, mail, rcpt, data, quit}},
        {"a reply that is not SMTP: the session is lost, no QUIT",
         [](fake::Dialogue& d) { d.mail = "hello there\r\n"; },
         true,
         later,
         {ehlo, mail}},
        {"the empty return path",
         [](fake::Dialogue&) {},
         true,
         ok,
         {ehlo, "MAIL From: <>\r\n", rcpt, data, quit},
         ""},
        {.label = "STARTTLS offered: the session goes on over TLS, greeted again",
         .setUp = [](fake::Dialogue& d) { d.ehlo = kOffersTls; },
         .connect = true,
         .verdict = ok,
         .commands = overTls,
         .use = Use::kUsed},
        {.label = "the keyword in small letters, with a parameter",
         .setUp =
             [](fake::Dialogue& d) { d.ehlo = "250-mx\r\n250-starttls x\r\n250 8BITMIME\r\n"; },
         .connect = true,
         .verdict = ok,
         .commands = overTls,
         .use = Use::kUsed},
        {"STARTTLS in the first line names the exchanger, offers nothing",
         [](fake::Dialogue& d) { d.ehlo = "250 STARTTLS\r\n"; },
         true,
         ok,
         {ehlo, mail, rcpt, data, quit}},
        {.label = "STARTTLS offered to a client without TLS",
         .setUp = [](fake::Dialogue& d) { d.ehlo = kOffersTls; },
         .connect = true,
         .verdict = ok,
         .commands = {ehlo, mail, rcpt, data, quit},
         .withTlsContext = false},
        {.label = "STARTTLS refused: on in the clear on the same connection",
         .setUp =
             [](fake::Dialogue& d) {
                 d.ehlo = kOffersTls;
                 // A refusal leaves the connection in a known state, so it is kept: one
                 // connection, no second EHLO, and kRefused rather than kFellBack.
                 d.startTls = "454 not now\r\n";
             },
         .connect = true,
         .verdict = ok,
         .commands = {ehlo, startTls, mail, rcpt, data, quit},
         .use = Use::kRefused},
        {.label = "garbage instead of a handshake: a new connection in the clear",
         .setUp =
             [](fake::Dialogue& d) {
                 d.ehlo = kOffersTls;
                 // Once a handshake has failed, the stream cannot go back to plain SMTP, so the
                 // message goes out over a second connection.
                 d.insteadOfHandshake = "this is not TLS\r\n";
             },
         .connect = true,
         .verdict = ok,
         .commands = againInTheClear,
         .connections = 2,
         .use = Use::kFellBack},
        {.label = "a handshake that never comes: in the clear after its deadline",
         .setUp =
             [](fake::Dialogue& d) {
                 d.ehlo = kOffersTls;
                 // The 500 ms of tlsHandshakeMs end this wait.
                 d.insteadOfHandshake = "";
             },
         .connect = true,
         .verdict = ok,
         .commands = againInTheClear,
         .connections = 2,
         .use = Use::kFellBack},
        {.label = "no reply to STARTTLS: a new connection in the clear",
         .setUp =
             [](fake::Dialogue& d) {
                 d.ehlo = kOffersTls;
                 d.startTls = "";
             },
         .connect = true,
         .verdict = ok,
         .commands = againInTheClear,
         .connections = 2,
         .use = Use::kFellBack},
        {.label = "a reply forged into the clear text after the 220 is never read",
         .setUp =
             [](fake::Dialogue& d) {
                 d.ehlo = kOffersTls;
                 // Both lines leave in the clear as one text. A client that kept the 554 in its
                 // buffer would take it for the answer to its EHLO over TLS; accepting the mail
                 // shows it was dropped.
                 d.startTls = "220 go ahead\r\n554 forged\r\n";
             },
         .connect = true,
         .verdict = ok,
         .commands = overTls,
         .use = Use::kUsed},
        {.label = "a refusal over TLS is a refusal, not a reason to try in the clear",
         .setUp =
             [](fake::Dialogue& d) {
                 d.ehlo = kOffersTls;
                 // The connection count stays at 1 here: falling back is for a failed TLS start,
                 // not for an answer the exchanger gave.
                 d.mail = "550 not from you\r\n";
             },
         .connect = true,
         .verdict = never,
         .commands = {ehlo, startTls, OverTls(ehlo), OverTls(mail), OverTls(quit)},
         .use = Use::kUsed},
    };
    BodyFile body("Subject: hi\r\n\r\nhello\r\n.\r\n");
    for (const SmtpCase& c : cases) {
        fake::Dialogue dialogue;
        c.setUp(dialogue);
        // Every connection of a row runs the same dialogue object, so commands gathers them all.
        // The callback holds a reference to it, which is why it is declared before the exchanger.
        fake::Exchanger ex(kExchanger, [&](fake::Connection& conn) { dialogue.Run(conn); });
        CSmtpClient client(ShortTimeouts(), c.withTlsContext ? OutboundTlsContext() : nullptr);
        bool connected = client.Connect(kExchanger, kExchangerName);
        EXPECT_EQ(connected, c.connect) << c.label;
        EXPECT_EQ(client.Tls().use, c.use) << c.label << ": " << client.Tls().failure;
        if (connected) {
            // SendMail answers with one reply per recipient, so a refusal of MAIL, DATA or the
            // message itself also shows up as the recipient's verdict.
            std::vector<SmtpReply> replies =
                client.SendMail(c.returnPath, {"b@example.net"}, body.path);
            ASSERT_EQ(replies.size(), 1u) << c.label;
            EXPECT_EQ(replies[0].verdict, c.verdict) << c.label << ": " << replies[0].text;
        } else {
            EXPECT_EQ(client.ConnectFailure().verdict, c.verdict)
                << c.label << ": " << client.ConnectFailure().text;
        }
        client.Close();
        // The exchanger works apart from the test, so its record is compared only after the
        // expected connections have come and it is idle again. An earlier look could miss the
        // QUIT.
        ASSERT_TRUE(fake::WaitUntil([&] { return ex.Connections() == c.connections && ex.Idle(); }))
            << c.label;
        std::lock_guard<std::mutex> guard(dialogue.lock);
        EXPECT_EQ(dialogue.commands, c.commands) << c.label;
        if (c.use == Use::kUsed) {
            EXPECT_EQ(client.Tls().version, "TLSv1.3") << c.label;
            // Exactly one entry: a single handshake took place, and it named the host given to
            // Connect, not its address.
            EXPECT_EQ(dialogue.serverNames, std::vector<std::string>{kExchangerName}) << c.label;
            if (c.verdict == ok) {
                EXPECT_EQ(dialogue.mailData, "Subject: hi\r\n\r\nhello\r\n.\r\n") << c.label;
            }
        }
    }
}

// A line that starts with a dot goes out with a second one, so that it cannot end the data early.
// The rows set this against the places where it is hard to see that a line starts or that the body
// ends.
TEST(SmtpClientNetns, BodyLinesGoOutWithTheirDotsDoubledAndOneEndOfData) {
    REQUIRE_NETNS();
    // 1022 + 2 bytes fill the first piece exactly, so the dot that follows is the first byte of
    // the second. The client must remember from one piece to the next that a new line has begun.
    const std::string first = std::string(1022, 'a') + "\r\n";   // the first piece, 1024 bytes
    // 1021 + 2 bytes leave one byte in the piece, which the dot takes, while its CR LF falls into
    // the next. Whether it is the end line can only be told from what follows.
    const std::string almost = std::string(1021, 'a') + "\r\n";  // 1023 bytes
    // Only a last line "." with its CR LF, after a CR LF, is the stored end line and stays single.
    // After a bare LF a dot is doubled but never taken as the end: "a\n.\r\n" goes out as
    // "a\n..\r\n" plus an end line of its own.
    struct Case {
        const char* label;
        std::string body;
        std::string sent;  // up to the line "." that ended the data
    } cases[] = {
        {"'.' and '.x' lines, the stored end line ending the data", "a\r\n.\r\n.x\r\nb\r\n.\r\n",
         "a\r\n..\r\n..x\r\nb\r\n.\r\n"},
        {"a body without the end line gets one", "a\r\n.x\r\n", "a\r\n..x\r\n.\r\n"},
        {"an empty body", "", ".\r\n"},
        {"a dot at the start of the second piece", first + ".x\r\n.\r\n", first + "..x\r\n.\r\n"},
        {"a '.' line across the pieces", almost + ".\r\nz\r\n.\r\n", almost + "..\r\nz\r\n.\r\n"},
        {"a last line '.' without its line end", "a\r\n.", "a\r\n..\r\n.\r\n"},
        {"a line after a bare LF", "a\n.\r\nb\r\n.\r\n", "a\n..\r\nb\r\n.\r\n"},
        {"a last '.' line after a bare LF", "a\n.\r\n", "a\n..\r\n.\r\n"},
        {"a bare LF ending the first piece", std::string(1023, 'a') + "\n.\r\nz\r\n.\r\n",
         std::string(1023, 'a') + "\n..\r\nz\r\n.\r\n"},
        {"dots inside lines stay", "a.b\r\n..\r\n.\r\n", "a.b\r\n...\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        BodyFile body(c.body);
        fake::Dialogue dialogue;
        fake::Exchanger ex(kExchanger, [&](fake::Connection& conn) { dialogue.Run(conn); });
        CSmtpClient client(ShortTimeouts());
        ASSERT_TRUE(client.Connect(kExchanger)) << c.label;
        std::vector<SmtpReply> replies =
            client.SendMail("a@example.org", {"b@example.net"}, body.path);
        EXPECT_EQ(replies.at(0).verdict, SmtpReply::Verdict::kAccepted) << c.label;
        client.Close();
        ASSERT_TRUE(fake::WaitUntil([&] { return ex.Connections() == 1 && ex.Idle(); }));
        std::lock_guard<std::mutex> guard(dialogue.lock);
        EXPECT_EQ(dialogue.mailData, c.sent) << c.label;
        // After the end of the data: QUIT, and nothing else.
        EXPECT_EQ(dialogue.commands.back(), "QUIT\r\n") << c.label;
        // Had the client ended the data too soon, the rest of the body would have reached the
        // exchanger as commands.
        EXPECT_EQ(dialogue.afterQuit, "") << c.label;
    }
}

// These inputs must be caught before MAIL: the exchanger sees only EHLO and QUIT.
TEST(SmtpClientNetns, MissingBodyOrUnsafeAddressSendsNoTransactionButQuit) {
    REQUIRE_NETNS();
    const std::string ehlo = "EHLO " + platform::GetHostName() + "\r\n";
    BodyFile body("x\r\n.\r\n");
    // The recipient with CR LF would put RSET on a line of its own, as a second command. The long
    // return path has 250 + 12 = 262 characters.
    struct Case {
        const char* label;
        std::string returnPath;
        std::string recipient;
        std::string bodyPath;
    } cases[] = {
        {"no body file", "a@example.org", "b@example.net", body.path + ".gone"},
        {"CR LF in the recipient", "a@example.org", "b@example.net>\r\nRSET", body.path},
        {"an over-long return path", std::string(250, 'a') + "@example.org", "b@example.net",
         body.path},
    };
    for (const Case& c : cases) {
        fake::Dialogue dialogue;
        fake::Exchanger ex(kExchanger, [&](fake::Connection& conn) { dialogue.Run(conn); });
        CSmtpClient client(ShortTimeouts());
        ASSERT_TRUE(client.Connect(kExchanger)) << c.label;
        std::vector<SmtpReply> replies = client.SendMail(c.returnPath, {c.recipient}, c.bodyPath);
        // Code 0 marks a result that came from no reply of the exchanger.
        EXPECT_EQ(replies.at(0).code, 0) << c.label;
        client.Close();
        ASSERT_TRUE(fake::WaitUntil([&] { return ex.Connections() == 1 && ex.Idle(); }));
        std::lock_guard<std::mutex> guard(dialogue.lock);
        EXPECT_EQ(dialogue.commands, (std::vector<std::string>{ehlo, "QUIT\r\n"})) << c.label;
    }
}

TEST(SmtpClientNetns, AnExchangerThatStopsReadingFailsTheRecipient) {
    REQUIRE_NETNS();
    std::atomic<bool> release{false};
    fake::Exchanger ex(
        kExchanger,
        [&](fake::Connection& c) {
            c.Send("220 mx\r\n");
            // Answers to EHLO, MAIL, RCPT and DATA in turn. After the 354 the callback reads
            // nothing more but keeps the connection open, so the client meets a stall and not a
            // close.
            for (const char* reply : {"250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
                c.ReadLine();
                c.Send(reply);
            }
            fake::WaitUntil([&] { return release.load(); });
        },
        4096);
    // Far more than the socket buffers of both sides hold.
    std::string content;
    // 160000 lines of 100 bytes make 16000000 bytes.
    for (int i = 0; i < 160000; ++i) {
        content += std::string(98, 'm') + "\r\n";
    }
    BodyFile body(content);
    RemoteTimeouts t = ShortTimeouts();
    // Lowered from 2000 so that the client soon gives up on the stalled body.
    t.replyMs = 300;
    CSmtpClient client(t);
    ASSERT_TRUE(client.Connect(kExchanger));
    std::vector<SmtpReply> replies = client.SendMail("a@example.org", {"b@example.net"}, body.path);
    // A stall says nothing about the recipient, so the verdict is temporary and not permanent.
    EXPECT_EQ(replies.at(0).verdict, SmtpReply::Verdict::kTemporary);
    // Lets the exchanger's callback leave its wait before the exchanger is destroyed at the end of
    // the test.
    release = true;
    client.Close();
}
