// Relaying through a relay host ([config] relayhost): every domain goes
// there, AUTH PLAIN or LOGIN is made only over TLS, and every way it can
// fail leaves the recipient deferred; the EHLO name is [config] hostname.
// A scripted exchanger (TLS through OpenSSL's own server) inside a private
// network namespace.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/settings.h"
#include "delivery/remote.h"
#include "dns_fixtures.h"
#include "remote_fakes.h"

namespace {

using dnsfixture::Bytes;

// Sends one message through DeliverRemote to a scripted relay host on a loopback address and
// checks the recipient's outcome and the commands the relay received. The fixture writes the
// message body and a resolver file to a temporary directory and fills in the settings that the
// delivery reads. Each test then adjusts those settings, starts the fake servers it needs and
// delivers. The fakes answer on threads of their own, so what they record is read under a lock.
constexpr const char* kTlsAuthEhlo = "250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n";

// Settings and site are shared objects, so a change a test makes after SetUp is still seen by the
// delivery.
class Smarthost : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be an array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/harbor-smarthost-XXXXXX";
        root = mkdtemp(pattern);
        std::filesystem::create_directory(root + "/outlog");
        site->domainName = "example.test";
        site->mailRoot = root;
        site->spoolDirectory = root;
        // The port this instance itself takes mail on. It matters to the loop check, which
        // compares the relay host's address and port with it.
        settings->smtpPort = 2525;
        settings->hostname = "mail.example.test";
        settings->relayUser = "alice";
        settings->relayPassword = "pw";
        // In brackets the address is used as it stands, without an MX lookup, so tests that keep
        // this value need no name server.
        ASSERT_TRUE(ParseRelayHost("[127.0.0.4]", *settings));
        site->settings = settings;
        body = root + "/B0000000042.MSG";
        // The body ends with its own "." line. The stream is a temporary, so the file is closed
        // and complete when the statement ends.
        std::ofstream(body, std::ios::binary) << "Subject: hi\r\n\r\nhello\r\n.\r\n";
        std::string resolv = root + "/resolv.conf";
        // The address where the MX test runs its fake name server.
        std::ofstream(resolv) << "nameserver 127.0.0.2\n";
        ::setenv("HARBOR_RESOLV_CONF", resolv.c_str(), 1);
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
        ::unsetenv("HARBOR_RESOLV_CONF");
    }
    // Short limits keep a test that goes wrong from hanging: 300 ms for DNS and 2 seconds for each
    // step with the relay.
    std::vector<RecipientOutcome> Deliver(const std::string& recipient) {
        RemoteTimeouts t;
        t.dnsMs = 300;
        t.connectMs = t.greetingMs = t.replyMs = t.tlsHandshakeMs = t.quitMs = 2000;
        return DeliverRemote(&context, "a@example.test", {recipient}, body, t);
    }

    std::string root;
    std::string body;
    // Members are built in the order written, so site has to stand before the context that takes
    // it.
    std::shared_ptr<MailSettings> settings = std::make_shared<MailSettings>();
    std::shared_ptr<SiteContext> site = std::make_shared<SiteContext>();
    SpoolWatcherContext context{site};
};

TEST_F(Smarthost, AuthOnlyOverTlsAndEveryFailureDefers) {
    REQUIRE_NETNS();
    // base64 of "\0alice\0pw", "alice", "pw".
    const std::string plain = "tls: AUTH PLAIN AGFsaWNlAHB3\r\n";
    struct Case {
        const char* label;
        std::string ehlo;
        std::string startTls;
        // Sent in place of a TLS handshake after the 220 reply; without a value the handshake is a
        // real one.
        std::optional<std::string> insteadOfHandshake;
        // The relay's replies in the AUTH exchange, in order: one for PLAIN, and three for LOGIN,
        // which asks for user and password separately.
        std::vector<std::string> auth;
        RemoteOutcome outcome;
        std::string reply;                  // part of the recipient's reply
        // The prefix "tls: " marks a command received after the handshake, so a password sent in
        // the clear would show up as an AUTH line without it. EHLO appears twice because the
        // client asks again once TLS is up.
        std::vector<std::string> commands;  // what the relay host got, in order
    } cases[] = {
        {"PLAIN over TLS",
         kTlsAuthEhlo,
         "220 go ahead\r\n",
         std::nullopt,
         {"235 2.7.0 ok\r\n"},
         RemoteOutcome::kDelivered,
         "250 queued",
         {"EHLO mail.example.test\r\n", "STARTTLS\r\n", "tls: EHLO mail.example.test\r\n", plain,
          "tls: MAIL From: <a@example.test>\r\n", "tls: RCPT TO: <b@example.net>\r\n",
          "tls: DATA\r\n", "tls: QUIT\r\n"}},
        {"LOGIN when only it is offered",
         "250-mx\r\n250-STARTTLS\r\n250 AUTH=LOGIN\r\n",
         "220 go ahead\r\n",
         std::nullopt,
         {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
         RemoteOutcome::kDelivered,
         "250 queued",
         {"EHLO mail.example.test\r\n", "STARTTLS\r\n", "tls: EHLO mail.example.test\r\n",
          "tls: AUTH LOGIN\r\n", "tls: YWxpY2U=\r\n", "tls: cHc=\r\n",
          "tls: MAIL From: <a@example.test>\r\n", "tls: RCPT TO: <b@example.net>\r\n",
          "tls: DATA\r\n", "tls: QUIT\r\n"}},
        {"a 535 refusal defers, as this site's settings are at fault",
         kTlsAuthEhlo,
         "220 go ahead\r\n",
         std::nullopt,
         {"535 5.7.8 bad credentials\r\n"},
         RemoteOutcome::kDeferred,
         "authentication at 127.0.0.4 failed: 535 5.7.8 bad credentials",
         {"EHLO mail.example.test\r\n", "STARTTLS\r\n", "tls: EHLO mail.example.test\r\n", plain,
          "tls: QUIT\r\n"}},
        {"no STARTTLS offered: no password",
         "250-mx\r\n250 AUTH PLAIN LOGIN\r\n",
         "220 go ahead\r\n",
         std::nullopt,
         {},
         RemoteOutcome::kDeferred,
         "127.0.0.4 offers no TLS, so the password for AUTH is not sent",
         {"EHLO mail.example.test\r\n", "QUIT\r\n"}},
        {"STARTTLS refused: no password",
         kTlsAuthEhlo,
         "454 4.7.0 TLS not available\r\n",
         std::nullopt,
         {},
         RemoteOutcome::kDeferred,
         "offers no TLS",
         {"EHLO mail.example.test\r\n", "STARTTLS\r\n", "QUIT\r\n"}},
        {"a broken handshake: the clear retry sends no password",
         kTlsAuthEhlo,
         "220 go ahead\r\n",
         "not TLS at all\r\n",
         {},
         RemoteOutcome::kDeferred,
         "offers no TLS",
         {"EHLO mail.example.test\r\n", "STARTTLS\r\n", "EHLO mail.example.test\r\n", "QUIT\r\n"}},
        {"TLS without AUTH",
         "250-mx\r\n250 STARTTLS\r\n",
         "220 go ahead\r\n",
         std::nullopt,
         {},
         RemoteOutcome::kDeferred,
         "offers neither AUTH PLAIN nor AUTH LOGIN",
         {"EHLO mail.example.test\r\n", "STARTTLS\r\n", "tls: EHLO mail.example.test\r\n",
          "tls: QUIT\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new script for each row, holding that row's commands only. It stands before the relay,
        // which refers to it and so has to be destroyed first.
        fake::Dialogue dialogue;
        dialogue.ehlo = c.ehlo;
        dialogue.startTls = c.startTls;
        // In the row that sets this, the retry meets the same offer of STARTTLS. Its commands are
        // just EHLO and QUIT, so TLS is not tried a second time.
        dialogue.insteadOfHandshake = c.insteadOfHandshake;
        dialogue.auth = c.auth;
        fake::Exchanger relay("127.0.0.4", [&](fake::Connection& conn) { dialogue.Run(conn); });
        std::vector<RecipientOutcome> outcomes = Deliver("b@example.net");
        // Ends the test if there is no outcome, since the next lines use element 0.
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].outcome, c.outcome) << outcomes[0].reply;
        EXPECT_NE(outcomes[0].reply.find(c.reply), std::string::npos) << outcomes[0].reply;
        // Deliver can return before the relay has noted the final QUIT, so the commands are
        // compared once the relay is idle.
        ASSERT_TRUE(fake::WaitUntil([&] { return relay.Idle(); }));
        std::lock_guard<std::mutex> guard(dialogue.lock);
        // Compares the complete list, so an extra command fails the row as much as a missing one.
        EXPECT_EQ(dialogue.commands, c.commands);
    }
}

TEST_F(Smarthost, AHostWithoutBracketsIsFoundThroughItsMxRecordsNotTheRecipients) {
    REQUIRE_NETNS();
    // Without brackets the name goes through an MX lookup. This replaces the address that SetUp
    // put in.
    ASSERT_TRUE(ParseRelayHost("relay.example.net", *settings));
    // With no user there is no AUTH, so the default script without TLS settings is enough.
    settings->relayUser.clear();
    std::vector<std::string> asked;
    // The name server's thread adds to the list while the test owns it. Both stand before the
    // server, so they outlive it.
    std::mutex lock;
    fake::NameServer ns("127.0.0.2", [&](const Bytes& query) {
        std::string name;
        // The question starts after the 12 bytes of the DNS header, as labels with a length byte
        // in front, ended by a 0. For relay.example.net the lengths 5, 7 and 3 lie at 12, 18 and
        // 26, and the 0 at 30.
        for (size_t at = 12; at < query.size() && query[at] != 0; at += 1 + query[at]) {
            name += (name.empty() ? "" : ".") +
                    std::string(reinterpret_cast<const char*>(&query[at + 1]), query[at]);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            asked.push_back(name);
        }
        // The exchanger's name is itself an address, so no further query for it is needed and the
        // list below can hold a single name.
        Bytes mx = dnsfixture::Mx(10, dnsfixture::Name("127.0.0.4"));
        return std::vector<fake::Reply>{
            {dnsfixture::Answer(query.data(), static_cast<int>(query.size()), 1, mx, 0)}};
    });
    fake::Dialogue dialogue;
    fake::Exchanger relay("127.0.0.4", [&](fake::Connection& conn) { dialogue.Run(conn); });
    std::vector<RecipientOutcome> outcomes = Deliver("b@example.net");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].outcome, RemoteOutcome::kDelivered) << outcomes[0].reply;
    std::lock_guard<std::mutex> guard(lock);
    // One question in all, for the relay host; the recipient's domain, example.net, was not looked
    // up.
    EXPECT_EQ(asked, std::vector<std::string>{"relay.example.net"});
}

}  // namespace

namespace {

TEST_F(Smarthost, ARelayHostThatIsThisInstanceDefers) {
    REQUIRE_NETNS();
    // Loopback, at the port this instance takes SMTP on.
    ASSERT_TRUE(ParseRelayHost("[127.0.0.4]:2525", *settings));
    // No fake relay is started: the relay host is loopback and its port 2525 equals smtpPort, so
    // the answer comes from that comparison and not from a connection.
    std::vector<RecipientOutcome> outcomes = Deliver("b@example.net");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].outcome, RemoteOutcome::kDeferred);
    // The complete text, where the table above looks only for a part.
    EXPECT_EQ(outcomes[0].reply, "mail loops back to myself");
}

}  // namespace
