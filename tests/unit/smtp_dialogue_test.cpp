// Dialogues against the SMTP connection thread over a real loopback socket:
// each row a client script, the exact replies and the code the log shows.
#include <gtest/gtest.h>

#include "smtp_testutil.h"

namespace {

using smtptest::CSmtpFixture;

// Plays scripts against the SMTP connection thread and compares the replies byte for byte, the
// result code and, in some tests, the log line. Talk carries out one session: it sends the script
// in pieces, optionally under a pretended client address or from a chosen local one, and returns
// what came back. The table covers single commands, addresses and relay rules; the tests after it
// change the local domain, the deny lists or the fake host name first. The greeting goes out
// before the deny lists take effect, so it starts the replies even of a refused client.
const std::string kGreeting = "220 Harbor Gate Version 2.6 (R.K) Ready\r\n";

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// One row of the table. A script that ends in a refused envelope command needs no QUIT, since the
// server ends that session itself.
struct Dialogue {
    const char* label;
    // Each string is sent as a piece of its own, so a command can be split over two or share one
    // with the next.
    std::vector<std::string> script;
    std::string replies;  // after the greeting
    // 9 after QUIT, -1 for a time-out, -2 for a refused sender, -3 for a refused recipient, and -4
    // for RCPT TO without a sender or a relay that is not allowed.
    int code;
    // Given in the rows about relaying, where the answer depends on the client's network or its
    // earlier login.
    std::optional<const char*> peer = {};  // the client's address as accepted
};

// Bob has an account in the local domain example.com, so relaying is open to him if the client's
// address allows it. The foreign sender below may write to local accounts only.
const std::string kMailBob = "MAIL FROM:<bob@example.com>\r\n";
const std::string kMailForeign = "MAIL FROM:<a@example.org>\r\n";
// Ends in the local domain as configured, so a test that changes the domain cannot use it.
const std::string kNoRelay = "500 NG example.com\r\n";

// Built at start-up from the strings above, which therefore have to come first in this file. The
// long addresses sit on the limit: 243 letters and the 12 characters of "@example.org" make 255,
// which passes, and 244 make 256. The long NOOP is 4 + 1018 + 2 = 1024 bytes with its CR LF.
const Dialogue kDialogues[] = {
    {"HELO in every spelling, EHLO refused",
     {"HELO\r\nhelo\r\nHeLo there\r\nHELOX\r\nEHLO x\r\nQUIT\r\n"},
     "250 OK\r\n250 OK\r\n250 OK\r\n250 OK\r\n502 NG\r\n221 OK\r\n",
     9},
    {"rset send help noop; turn vrfy expn empty unknown",
     {"RSET\r\nSEND\r\nHELP\r\nNOOP\r\nTURN\r\nVRFY bob\r\nEXPN x\r\n\r\nXYZZY\r\nQUITTING\r\n"},
     "250 OK\r\n250 OK\r\n250 OK\r\n250 OK\r\n502 NG\r\n502 NG\r\n502 NG\r\n502 NG\r\n502 NG\r\n"
     "221 OK\r\n",
     9},
    {"a command split over segments, two in one",
     {"HE", "LO x\r\nNO", "OP\r\nQUIT\r\n"},
     "250 OK\r\n250 OK\r\n221 OK\r\n",
     9},
    {"foreign sender needs no account", {kMailForeign + "QUIT\r\n"}, "250 OK\r\n221 OK\r\n", 9},
    {"local sender with an account, any case",
     {"MAIL FROM:<Bob@Example.COM>\r\nQUIT\r\n"},
     "250 OK\r\n221 OK\r\n",
     9},
    {"null reverse path, the sender of bounces",
     {"MAIL FROM:<>\r\nRCPT TO:<bob@example.com>\r\nQUIT\r\n"},
     "250 OK\r\n250 OK\r\n221 OK\r\n",
     9},
    {"an empty path without brackets is no null path", {"MAIL FROM:\r\n"}, "500 NG\r\n", -2},
    {"a local part alone is no sender", {"MAIL FROM:<bob>\r\n"}, "500 NG\r\n", -2},
    {"local sender without an account", {"MAIL FROM:<nobody@example.com>\r\n"}, "501 NG\r\n", -2},
    {"local sender without angle brackets", {"MAIL FROM:bob@example.com\r\n"}, "501 NG\r\n", -2},
    {"a domain that merely begins with the local one is foreign",
     {"MAIL FROM:<nobody@example.community>\r\nQUIT\r\n"},
     "250 OK\r\n221 OK\r\n",
     9},
    {"address of 255 characters",
     {"MAIL FROM:<" + std::string(243, 'a') + "@example.org>\r\nQUIT\r\n"},
     "250 OK\r\n221 OK\r\n",
     9},
    {"address of 256 characters",
     {"MAIL FROM:<" + std::string(244, 'a') + "@example.org>\r\n"},
     "501 NG\r\n",
     -2},
    {"local part of 256 characters in a local recipient",
     {kMailForeign + "RCPT TO:<" + std::string(256, 'b') + "@example.com>\r\n"},
     "250 OK\r\n501 NG\r\n",
     -3},
    {"a bare LF inside an address cannot forge an envelope line",
     {"MAIL FROM:<a@x.example\nRecipient: v@far.example>\r\n"},
     "501 NG\r\n",
     -2},
    {"RCPT TO before MAIL FROM", {"RCPT TO:<bob@example.com>\r\n"}, "500 NGK\r\n", -4},
    {"local recipients match whole account names",
     {kMailForeign + "RCPT TO:<bob@example.com>\r\nRCPT TO:<CAROL@EXAMPLE.COM>\r\n" +
      "RCPT TO:<bobby@example.com>\r\n"},
     "250 OK\r\n250 OK\r\n250 OK\r\n501 NG\r\n",
     -3},
    {"local recipient without angle brackets",
     {kMailForeign + "RCPT TO:bob@example.com\r\n"},
     "250 OK\r\n501 NG\r\n",
     -3},
    {"recipient without a domain",
     {kMailForeign + "RCPT TO:<bob>\r\n"},
     "250 OK\r\n501 NG\r\n",
     -3},
    {"RSET clears the envelope",
     {kMailForeign + "RCPT TO:<bob@example.com>\r\nRSET\r\nRCPT TO:<bob@example.com>\r\n"},
     "250 OK\r\n250 OK\r\n250 OK\r\n500 NGK\r\n",
     -4},
    {"foreign sender may not relay",
     {kMailForeign + "RCPT TO:<x@far.example>\r\n"},
     "250 OK\r\n" + kNoRelay,
     -4},
    {"local sender on a relay network may relay",
     {kMailBob + "RCPT TO:<x@far.example>\r\nQUIT\r\n"},
     "250 OK\r\n250 OK\r\n221 OK\r\n",
     9,
     "10.0.0.5"},
    {"local sender on an untrusted client may not relay",
     {kMailBob + "RCPT TO:<x@far.example>\r\n"},
     "250 OK\r\n" + kNoRelay,
     -4,
     "192.0.2.7"},
    {"a recent POP3 login from the client allows relaying",
     {kMailBob + "RCPT TO:<x@far.example>\r\nQUIT\r\n"},
     "250 OK\r\n250 OK\r\n221 OK\r\n",
     9,
     "192.0.2.8"},
    {"a local domain with a suffix is foreign for recipients too",
     {kMailBob + "RCPT TO:<bob@example.community>\r\n"},
     "250 OK\r\n" + kNoRelay,
     -4,
     "192.0.2.7"},
    {"the 51st recipient is refused and the session goes on",
     {kMailForeign + Repeat("RCPT TO:<bob@example.com>\r\n", 51) + "NOOP\r\nQUIT\r\n"},
     "250 OK\r\n" + Repeat("250 OK\r\n", 50) + "452 NG\r\n250 OK\r\n221 OK\r\n",
     9},
    {"an over-long line is refused and the session goes on",
     {std::string(1100, 'x') + "\r\nNOOP\r\nQUIT\r\n"},
     "500 NG\r\n250 OK\r\n221 OK\r\n",
     9},
    {"a line of 1024 bytes with its CR LF is still a command",
     {"NOOP" + std::string(1018, ' ') + "\r\nQUIT\r\n"},
     "250 OK\r\n221 OK\r\n",
     9},
    {"a client silent until the time-out", {}, "", -1},
    {"a time-out after MAIL FROM", {kMailForeign}, "250 OK\r\n", -1},
};

class SmtpDialogue : public ::testing::Test, public CSmtpFixture {};

TEST_F(SmtpDialogue, TableOfDialogues) {
    record.popBeforeSmtp->RecordLogin(Ip("192.0.2.8"));
    for (const Dialogue& d : kDialogues) {
        SCOPED_TRACE(d.label);
        smtptest::Outcome out = Talk(d.script, d.peer);
        EXPECT_EQ(out.replies, kGreeting + d.replies);
        EXPECT_EQ(out.code, d.code) << out.logLine;
    }
}

TEST_F(SmtpDialogue, EmptyLocalDomainMakesEveryDomainLocal) {
    site->domainName = "";
    // Carol and bob have accounts, so both pass under domains that are not configured anywhere.
    // The sender x has none and gets 501, where the usual local domain would have let it through
    // as foreign.
    auto out =
        Talk({"MAIL FROM:<carol@anywhere.example>\r\nRCPT TO:<bob@elsewhere.example>\r\n"
              "MAIL FROM:<x@foreign.example>\r\n"});
    EXPECT_EQ(out.replies, kGreeting + "250 OK\r\n250 OK\r\n501 NG\r\n");
    EXPECT_EQ(out.code, -2);
}

TEST_F(SmtpDialogue, LocalDomainConfiguredWithCapitals) {
    site->domainName = "Example.COM";
    // Has to be taken as local despite the different case: as a foreign sender, nobody would get
    // 250.
    auto out = Talk({"MAIL FROM:<nobody@example.com>\r\n"});
    EXPECT_EQ(out.replies, kGreeting + "501 NG\r\n");
    out = Talk({kMailForeign + "RCPT TO:<x@far.example>\r\n"});
    // The refusal repeats the domain in the configured spelling, not in lower case.
    EXPECT_EQ(out.replies, kGreeting + "250 OK\r\n500 NG Example.COM\r\n");
}

TEST_F(SmtpDialogue, RecipientsBeyondFiftyReachNeitherEnvelopeNorLog) {
    std::string script = kMailForeign;
    for (int i = 0; i < 51; ++i) {
        script += "RCPT TO:<bob@example.com>\r\n";
    }
    // Mail can still be sent after the 452 for recipient 51; the lone "." makes an empty message.
    auto out = Talk({script + "DATA\r\n.\r\nQUIT\r\n"});
    EXPECT_EQ(out.code, 9);
    std::string envelope = File("B0000000042.RCP");
    size_t lines = 0;
    // Counts the envelope's recipient lines by searching on from one character past each match.
    for (size_t at = envelope.find("Recipient: "); at != std::string::npos;
         at = envelope.find("Recipient: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 50u);
    EXPECT_NE(out.logLine.find(Repeat("bob@example.com ", 50) + "\r\n"), std::string::npos);
    // Needed beside the check above, which 51 addresses would pass as well, since their last 50
    // also stand before the CR LF.
    EXPECT_EQ(out.logLine.find(Repeat("bob@example.com ", 51)), std::string::npos);
}

TEST_F(SmtpDialogue, DeniedAddressGetsOnlyTheGreeting) {
    DenyIp("127.0.0.5");
    // The last argument is the real local address the client connects from; no pretended address
    // is given.
    auto denied = Talk({"HELO x\r\n"}, {}, "127.0.0.5");
    EXPECT_EQ(denied.replies, kGreeting);
    // -99 is a refusal by address, -98 one by host name. The HELO gets no reply.
    EXPECT_EQ(denied.code, -99);
    // Entries match whole addresses only.
    auto served = Talk({"QUIT\r\n"}, {}, "127.0.0.50");
    EXPECT_EQ(served.replies, kGreeting + "221 OK\r\n");
}

TEST_F(SmtpDialogue, DeniedHostName) {
    // The entry matches as a part of the name: "dialup" is found within ppp1.dialup.example.net.
    DenyHost("dialup");
    smtptest::fakeName = "ppp1.dialup.example.net";
    auto denied = Talk({"HELO x\r\n"}, "192.0.2.7");
    EXPECT_EQ(denied.replies, kGreeting);
    EXPECT_EQ(denied.code, -98);
    // Sender and recipients are both empty at this point, which leaves the two spaces before the
    // CR LF.
    EXPECT_NE(denied.logLine.find(" 192.0.2.7 err=-98 ppp1.dialup.example.net  \r\n"),
              std::string::npos)
        << denied.logLine;

    // Case-sensitive; a private client is never looked up, so never denied by name.
    smtptest::fakeName = "PPP1.DIALUP.EXAMPLE.NET";
    EXPECT_EQ(Talk({"QUIT\r\n"}, "192.0.2.7").code, 9);
    smtptest::fakeName = "ppp1.dialup.example.net";
    // The sessions above looked names up too, so the count has to start again here.
    smtptest::lookups = 0;
    // Includes both ends of 172.16 to 172.31. The fake name is the denied one, so a lookup would
    // end these sessions with -98 and not 9.
    for (const char* privateAddress : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1"}) {
        auto out = Talk({"QUIT\r\n"}, privateAddress);
        EXPECT_EQ(out.code, 9) << privateAddress;
        EXPECT_EQ(out.logLine.find("gethostbyaddr:err"), std::string::npos);
    }
    EXPECT_EQ(smtptest::lookups, 0);
    // Addresses outside the private ranges, such as 172.32 just past the end. These sessions are
    // denied by name, so only the number of lookups is checked: one for each of the four.
    for (const char* publicAddress : {"16.1.2.3", "172.10.0.1", "172.32.0.1", "192.169.0.1"}) {
        Talk({"QUIT\r\n"}, publicAddress);
    }
    EXPECT_EQ(smtptest::lookups, 4);
}

TEST_F(SmtpDialogue, FailedLookupIsLogged) {
    smtptest::fakeName.reset();
    // The entry would match client names under example.net, and the sender's domain contains it
    // too, but without a looked-up name nothing is compared.
    DenyHost("example");  // no name, so no host deny
    auto out = Talk({kMailForeign + "QUIT\r\n"}, "192.0.2.99");
    EXPECT_EQ(out.code, 9);
    // The marker takes the place of the host name in the log line, and the session is served as
    // usual.
    EXPECT_NE(out.logLine.find(" 192.0.2.99 gethostbyaddr:err a@example.org \r\n"),
              std::string::npos)
        << out.logLine;
}

TEST_F(SmtpDialogue, RefusedSenderIsLoggedUnlessItWouldBreakTheLine) {
    auto out = Talk({"MAIL FROM:<Nobody@example.com>\r\n"});
    // The sender was given as "Nobody" and is logged in lower case.
    EXPECT_TRUE(out.logLine.ends_with(" err=-2 client.example.net nobody@example.com \r\n"))
        << out.logLine;
    out = Talk({"MAIL FROM:<a@x.example\rRecipient: v@far.example>\r\n"});
    EXPECT_EQ(out.code, -2);
    // The first CR in the line is the one of the closing CR LF, two characters before the end, so
    // the address with its bare CR was left out.
    EXPECT_EQ(out.logLine.find('\r'), out.logLine.size() - 2) << out.logLine;
}

}  // namespace
