// POP3 AUTH PLAIN and refused logins, as transcripts of one session each:
// under TLS or not, with and without an initial response, cancelled,
// malformed, for another identity; the connection staying open after a
// wrong password until the last try; and the event log line of a failure.
#include <memory>
#include <string>
#include <vector>

#include "core/sasl.h"
#include "net/tls.h"
#include "pop3_testutil.h"

namespace {

using pop3test::Pop3Test;

// What the session sent back to each line.
class CRecordingStream : public CByteStream {
  public:
    // The tests hand their lines straight to ExecutePop3Command, so there is no input to offer
    // here.
    long Receive(char*, size_t, int) override { return platform::kReceiveClosed; }
    // Replies pile up in sent until the test clears it; sending succeeds each time.
    bool SendAll(std::string_view data, int) override {
        sent.append(data);
        return true;
    }
    void CloseGracefully() override {}
    std::string sent;
};

// The PLAIN message of SASL: authorization identity, NUL, user, NUL, password, all in base64. The
// NULs are added as characters, since inside a string literal they would end it. An empty authzid
// leaves the message starting with a NUL.
std::string Plain(const std::string& authzid, const std::string& user,
                  const std::string& password) {
    return EncodeBase64(authzid + '\0' + user + '\0' + password);
}

constexpr Pop3Step kOn = Pop3Step::kNextCommand;
constexpr Pop3Step kEnd = Pop3Step::kClose;

struct Line {
    std::string send;
    std::string reply;
    // Only a line that ends the connection has to name its step.
    Pop3Step step = kOn;
};

struct AuthCase {
    const char* label;
    // Whether the site has a TLS context, so that STLS could be asked for.
    bool tlsConfigured;
    // Whether this connection is already under TLS. Configured but not active is the state in
    // which AUTH is answered with the hint to use STLS.
    bool tlsActive;
    std::vector<Line> lines;
};

const std::string kUseStls = "-ERR Logins in the clear are refused here: use STLS first\r\n";
// STAT serves as the probe for the session's state: it is answered with the one message of 120
// bytes after a login and refused without one.
const Line kStatOk{"STAT\r\n", "+OK 1 120\r\n"};
const Line kStatRefused{"STAT\r\n", "-ERR \r\n"};

// Two refusals differ by a blank: "-ERR " answers a command that is malformed or not allowed now,
// a bare "-ERR" answers wrong credentials. Only the second kind counts towards the limit of three:
// the malformed case collects six refusals and stays open, while in the last case PASS toor, PASS
// wrong and the AUTH for daemon make three despite alice's login in between. The STAT after PASS
// wrong shows that a failed PASS also ends the login that was there.
std::vector<AuthCase> Cases() {
    const std::string alice = Plain("", "alice", "Secret1");
    return {
        {"initial response under TLS",
         true,
         true,
         {{"CAPA\r\n", "+OK\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN\r\n.\r\n"},
          {"AUTH PLAIN " + alice + "\r\n", "+OK\r\n"},
          kStatOk,
          {"CAPA\r\n", "+OK\r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n"},
          {"AUTH PLAIN " + alice + "\r\n", "-ERR \r\n"}}},
        {"empty challenge, then the response; mechanism in any case",
         true,
         true,
         {{"auth plain\r\n", "+ \r\n"}, {alice + "\r\n", "+OK\r\n"}, kStatOk}},
        {"the authorization identity may be the user's own, the name may carry the local domain",
         true,
         true,
         {{"AUTH PLAIN " + Plain("Alice@Example.COM", "Alice@Example.COM", "Secret1") + "\r\n",
           "+OK\r\n"},
          kStatOk}},
        {"* cancels, and the session stays before login",
         true,
         true,
         {{"AUTH PLAIN\r\n", "+ \r\n"},
          {"*\r\n", "-ERR \r\n"},
          kStatRefused,
          {"AUTH PLAIN " + alice + "\r\n", "+OK\r\n"}}},
        {"malformed responses and other mechanisms are refused",
         true,
         true,
         {{"AUTH PLAIN\r\n", "+ \r\n"},
          {"not base64!\r\n", "-ERR \r\n"},
          {"AUTH PLAIN =\r\n", "-ERR \r\n"},
          {"AUTH PLAIN " + EncodeBase64("alice") + "\r\n", "-ERR \r\n"},
          {"AUTH LOGIN\r\n", "-ERR \r\n"},
          {"AUTH CRAM-MD5\r\n", "-ERR \r\n"},
          {"AUTH\r\n", "-ERR \r\n"},
          kStatRefused}},
        {"before TLS AUTH is refused unlooked-at; without TLS it is no command",
         true,
         false,
         {{"AUTH PLAIN " + alice + "\r\n", kUseStls}, kStatRefused}},
        {"without TLS configured",
         false,
         false,
         {{"AUTH PLAIN " + alice + "\r\n", "-ERR \r\n"}, kStatRefused}},
        {"wrong credentials: the connection stays until the third refusal",
         true,
         true,
         {{"AUTH PLAIN " + Plain("", "alice", "secret1") + "\r\n", "-ERR\r\n"},
          {"AUTH PLAIN " + Plain("bob", "alice", "Secret1") + "\r\n", "-ERR\r\n"},
          kStatRefused,
          {"AUTH PLAIN " + Plain("", "alice@elsewhere.example", "Secret1") + "\r\n", "-ERR\r\n",
           kEnd}}},
        {"refused PASS and AUTH count together; a login in between does not clear the count",
         true,
         true,
         {{"USER root\r\n", "+OK\r\n"},
          {"PASS toor\r\n", "-ERR\r\n"},
          {"USER alice\r\n", "+OK\r\n"},
          {"PASS Secret1\r\n", "+OK\r\n"},
          {"PASS wrong\r\n", "-ERR\r\n"},
          kStatRefused,
          {"AUTH PLAIN " + Plain("", "daemon", "d") + "\r\n", "-ERR\r\n", kEnd}}},
    };
}

TEST_F(Pop3Test, AuthPlainDialogues) {
    // Delivered once for all cases, since none of them deletes it.
    Deliver("alice", "B0000000007.msg", pop3test::MessageOfSize(120));
    for (const AuthCase& c : Cases()) {
        SCOPED_TRACE(c.label);
        // Site, record and session are new for each case, so neither a login nor the count of
        // refusals carries over.
        auto site = std::make_shared<SiteContext>();
        site->domainName = "example.com";
        site->mailRoot = (root / "Mail").string();
        site->mailboxTemplate = "%HOME%/MAILBOX";
        site->homeBase = root.string() + "/";
        site->userList = pop3test::MailUsers();
        site->settings = std::make_shared<MailSettings>();
        if (c.tlsConfigured) {
            // Only whether a context exists matters here.
            site->tls = std::make_shared<CTlsServerContext>("unused.crt", "unused.key");
        }
        Pop3Connection record;
        record.site = site;
        record.tlsActive = c.tlsActive;
        record.peerAddress = *platform::IpAddress::Parse("192.0.2.10");
        record.deleteList = std::make_unique<CStrArray>();
        CRecordingStream stream;
        CPop3Session session(record, stream);
        for (const Line& line : c.lines) {
            // Emptied before each line, so that the comparison below sees the reply to that line
            // alone.
            stream.sent.clear();
            EXPECT_EQ(ExecutePop3Command(session, line.send), line.step) << line.send;
            EXPECT_EQ(stream.sent, line.reply) << line.send;
        }
    }
}

// The first refusal is alice's; bob then logs in, and his two wrong passwords bring the count to
// three, which closes the connection.
TEST_F(Pop3Test, WrongPasswordKeepsTheConnectionAndLogsTheUserNotThePassword) {
    Connect();
    Send("USER alice\r\nPASS not-Secret1\r\nUSER bob\r\nPASS pw\r\nSTAT\r\n");
    ExpectReply("+OK\r\n-ERR\r\n+OK\r\n+OK\r\n+OK 0 0\r\n");
    // Sent without a new USER: the name from the last one still holds, so these failures are
    // logged for bob.
    Send("PASS also-wrong\r\nPASS wrong-again\r\n");
    ExpectReply("-ERR\r\n");
    // The third refusal is the last on this connection.
    ExpectReply("-ERR\r\n");
    EXPECT_TRUE(Closed());
    Finish();
    const std::string log = EventLog();
    // The newline straight after the name shows that nothing follows it on the line, the password
    // least of all.
    EXPECT_NE(log.find("INFO authentication failed: service=pop3 address=127.0.0.1 user=alice\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("authentication failed: service=pop3 address=127.0.0.1 user=bob\n"),
              std::string::npos)
        << log;
    // Neither log may hold a password that was tried, not even a wrong one, which is often a near
    // miss of the right one.
    for (const char* password : {"not-Secret1", "also-wrong", "wrong-again"}) {
        EXPECT_EQ(log.find(password), std::string::npos) << log;
        EXPECT_EQ(PopLog().find(password), std::string::npos);
    }
    EXPECT_NE(PopLog().find("alice from 127.0.0.1 pass NG"), std::string::npos);
}

}  // namespace
