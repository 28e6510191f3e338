// The commands that TLS adds, read off the command tables: EHLO and
// STARTTLS on SMTP, CAPA, STLS and the clear-login policy on POP3, each with
// TLS configured or not and before or after the handshake. Whether a
// context is configured is all these rows look at, so it need not hold a
// certificate.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.h"
#include "foundation_testutil.h"
#include "net/tls.h"
#include "pop3_testutil.h"
#include "pop3d/connection.h"
#include "pop3d/pop3commands.h"
#include "smtpd/commands.h"

namespace {

TEST(TlsCommands, TlsSettingsAndTheirDefaults) {
    using Logins = MailSettings::PlaintextLogins;
    // Each text is a whole config file, so a key that a row leaves out shows its default: the
    // empty first row expects port 995 and kLocal.
    struct Case {
        const char* text;
        bool configured;
        // 0 is kept as a value of its own, while 99999 does not fit sixteen bits and must give the
        // default 995, not the wrapped 34463 (99999 - 65536).
        uint16_t pop3sPort;
        Logins logins;
    } cases[] = {
        {"", false, 995, Logins::kLocal},
        {"[tls]\r\ncertificate=/c.pem\r\nkey=/k.pem\r\n", true, 995, Logins::kLocal},
        // One of the two is enough to ask for TLS (and so to fail the start).
        {"[tls]\r\nkey=/k.pem\r\n", true, 995, Logins::kLocal},
        {"[config]\r\npop3sport=0\r\n[tls]\r\nplaintextlogins=YES\r\n", false, 0, Logins::kYes},
        {"[config]\r\npop3sport=99999\r\n[tls]\r\nplaintextlogins=no\r\n", false, 995, Logins::kNo},
        // A word it does not know never opens clear logins.
        {"[tls]\r\nplaintextlogins=always\r\n", false, 995, Logins::kLocal},
    };
    CTempDir dir;
    // All rows write to this one path, so each write has to replace the text before it. The fourth
    // row shows it: it expects no TLS although the two rows before it named files.
    const std::string path = dir.File("config.ini");
    for (const Case& c : cases) {
        WriteTextFile(path, c.text);
        MailSettings settings = LoadMailSettings(path);
        EXPECT_EQ(settings.TlsConfigured(), c.configured) << c.text;
        EXPECT_EQ(settings.pop3sPort, c.pop3sPort) << c.text;
        EXPECT_EQ(settings.plaintextLogins, c.logins) << c.text;
    }
}

// The two file names need not exist, because no row loads the context or starts a handshake on it.
std::shared_ptr<CTlsServerContext> Configured() {
    return std::make_shared<CTlsServerContext>("unused.crt", "unused.key");
}

// Each row gets a new site and a new connection record, so no row sees state left by another.
// kStartTls is only the answer to the caller; no handshake follows here.
TEST(TlsCommands, EhloAndStarttlsRows) {
    // A hyphen after 250 announces a further line and a space marks the last one. kAfter is the
    // same reply without the STARTTLS line, so the last line keeps its form in both.
    const std::string kOffer =
        "250-mx.example.com\r\n250-STARTTLS\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
    const std::string kAfter = "250-mx.example.com\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
    struct Case {
        bool configured;
        bool active;
        std::string line;
        std::string reply;
        SmtpResult code;
    } cases[] = {
        // Without TLS both stay the unknown commands they always were.
        {false, false, "EHLO client", "502 NG\r\n", SmtpResult::kAnswered},
        {false, false, "STARTTLS", "502 NG\r\n", SmtpResult::kAnswered},
        {true, false, "EHLO client", kOffer, SmtpResult::kAnswered},
        {true, false, "ehlo", kOffer, SmtpResult::kAnswered},
        {true, false, "HELO client", "250 OK\r\n", SmtpResult::kAnswered},
        {true, false, "StartTLS", "220 Ready to start TLS\r\n", SmtpResult::kStartTls},
        // Once under TLS: no second offer, no second handshake.
        {true, true, "EHLO client", kAfter, SmtpResult::kAnswered},
        {true, true, "STARTTLS", "502 NG\r\n", SmtpResult::kAnswered},
    };
    for (const Case& c : cases) {
        auto site = std::make_shared<SiteContext>();
        site->hostName = "mx.example.com";
        site->domainName = "example.com";
        // A row without TLS leaves site->tls as it was built, which is what "not configured" means
        // to the command code.
        if (c.configured) {
            site->tls = Configured();
        }
        SmtpConnection record;
        record.site = site;
        // Set by hand in place of a handshake, so the rows can test the state after one without
        // any keys.
        record.tlsActive = c.active;
        // The row is const, so the command is copied into a string that InterpretCommand may
        // change.
        std::string line = c.line;
        std::string reply;
        SmtpScratch scratch;
        EXPECT_EQ(InterpretCommand(line, reply, record, nullptr, scratch), c.code) << c.line;
        EXPECT_EQ(reply, c.reply) << c.line << (c.configured ? " with TLS" : "");
    }
}

// What one command line sent back.
class CRecordingStream : public CByteStream {
  public:
    // Reports a closed peer at once, so a command that tried to read further input would end
    // instead of waiting.
    long Receive(char*, size_t, int) override { return platform::kReceiveClosed; }
    // Appends, so a reply sent in several pieces compares the same as one sent in a single call.
    bool SendAll(std::string_view data, int) override {
        sent.append(data);
        return true;
    }
    void CloseGracefully() override {}
    std::string sent;
};

// Runs one command per row on a new session and compares both the step returned to the caller and
// the bytes sent. The checks are EXPECT, so a failing row does not skip the removal of the
// directory at the end.
TEST(TlsCommands, CapaStlsAndClearLogins) {
    namespace fs = std::filesystem;
    const fs::path root = pop3test::MakeTempDir("harbor-tlscmd");
    fs::create_directories(root / "pop3log");
    using Logins = MailSettings::PlaintextLogins;
    // Left without the closing dot line, because the rows add STLS before the handshake or SASL
    // PLAIN after it and then end the list themselves.
    const std::string kCapa = "+OK\r\nTOP\r\nUIDL\r\nUSER\r\n";
    const std::string kUseStls = "-ERR Logins in the clear are refused here: use STLS first\r\n";
    // Under kLocal the peer's address decides: USER from loopback is accepted, the same line from
    // the other address is refused. Under kNo loopback is refused too, and an active TLS session
    // lifts the refusal.
    constexpr const char* kLoopback = "127.0.0.1";
    constexpr const char* kStranger = "192.0.2.10";
    struct Case {
        bool configured;
        bool active;
        Logins logins;
        const char* peer;
        std::string line;
        std::string reply;
        Pop3Step step;
    } cases[] = {
        {false, false, Logins::kLocal, kStranger, "CAPA\r\n", kCapa + ".\r\n",
         Pop3Step::kNextCommand},
        {true, false, Logins::kLocal, kStranger, "capa\r\n", kCapa + "STLS\r\n.\r\n",
         Pop3Step::kNextCommand},
        {true, true, Logins::kLocal, kStranger, "CAPA\r\n", kCapa + "SASL PLAIN\r\n.\r\n",
         Pop3Step::kNextCommand},
        {false, false, Logins::kLocal, kStranger, "STLS\r\n", "-ERR \r\n", Pop3Step::kNextCommand},
        {true, false, Logins::kLocal, kStranger, "STLS\r\n", "+OK Begin TLS negotiation\r\n",
         Pop3Step::kStartTls},
        {true, true, Logins::kLocal, kStranger, "STLS\r\n", "-ERR \r\n", Pop3Step::kNextCommand},
        // Without TLS configured the policy never applies.
        {false, false, Logins::kNo, kStranger, "USER alice\r\n", "+OK\r\n", Pop3Step::kNextCommand},
        {true, false, Logins::kLocal, kStranger, "USER alice\r\n", kUseStls,
         Pop3Step::kNextCommand},
        {true, false, Logins::kLocal, kStranger, "PASS pw\r\n", kUseStls, Pop3Step::kNextCommand},
        {true, false, Logins::kLocal, kLoopback, "USER alice\r\n", "+OK\r\n",
         Pop3Step::kNextCommand},
        {true, false, Logins::kYes, kStranger, "USER alice\r\n", "+OK\r\n", Pop3Step::kNextCommand},
        {true, false, Logins::kNo, kLoopback, "USER alice\r\n", kUseStls, Pop3Step::kNextCommand},
        {true, true, Logins::kNo, kStranger, "USER alice\r\n", "+OK\r\n", Pop3Step::kNextCommand},
    };
    for (const Case& c : cases) {
        auto settings = std::make_shared<MailSettings>();
        settings->plaintextLogins = c.logins;
        auto site = std::make_shared<SiteContext>();
        site->settings = settings;
        site->mailRoot = root.string();
        // Holds the one name that the USER rows send.
        site->userList = std::make_shared<const UserList>(UserList{"alice"});
        if (c.configured) {
            site->tls = Configured();
        }
        Pop3Connection record;
        record.site = site;
        record.tlsActive = c.active;
        // The result of Parse is dereferenced unchecked, so each peer in the table must be a valid
        // address literal.
        record.peerAddress = *platform::IpAddress::Parse(c.peer);
        record.deleteList = std::make_unique<CStrArray>();
        CRecordingStream stream;
        CPop3Session session(record, stream);
        EXPECT_EQ(ExecutePop3Command(session, c.line), c.step) << c.line << c.peer;
        EXPECT_EQ(stream.sent, c.reply)
            << c.line << " from " << c.peer << (c.configured ? " with TLS" : "");
    }
    // Runs after the loop, when the sessions that might use the directory are gone.
    fs::remove_all(root);
}

}  // namespace
