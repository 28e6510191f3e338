// The relay rule against hostile paths, through the real connection: each
// path has one reading, and that reading decides, is stored, logged and
// routed. Also one log line per message, and addresses outside printable
// ASCII.
#include <gtest/gtest.h>

#include "smtp_testutil.h"

namespace {

using smtptest::CSmtpFixture;

const std::string kGreeting = "220 Harbor Gate Version 2.6 (R.K) Ready\r\n";
const std::string kMailBob = "MAIL FROM:<bob@example.com>\r\n";
const std::string kNoRelay = "500 NG example.com\r\n";
const std::string kText = "DATA\r\nSubject: x\r\n\r\nx\r\n.\r\nQUIT\r\n";
const char* const kStranger = "192.0.2.7";  // outside every relay network

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        lines.push_back(text.substr(start, end - start + 2));
    }
    return lines;
}

class SmtpRelay : public ::testing::Test, public CSmtpFixture {};

// A local sender on an untrusted client tries to reach elsewhere.test. Every
// attempt is refused and the connection ends, so the text that follows is
// never taken and nothing is queued.
TEST_F(SmtpRelay, HostilePathsFromAStrangerAreRefused) {
    struct Attempt {
        const char* label;
        std::string line;
        std::string reply;
        int code;
    } attempts[] = {
        {"path glued to a second path", "RCPT TO:@example.com><bob@elsewhere.test>", "501 NG\r\n",
         -3},
        {"second path in brackets", "RCPT TO:<bob@example.com><bob@elsewhere.test>", "501 NG\r\n",
         -3},
        {"second path after a blank", "RCPT TO:<bob@example.com> <user@elsewhere.test>",
         "501 NG\r\n", -3},
        {"text glued to the closing bracket", "RCPT TO:<bob@example.com>user@elsewhere.test",
         "501 NG\r\n", -3},
        {"nested brackets", "RCPT TO:<<user@elsewhere.test>>", "501 NG\r\n", -3},
        {"no closing bracket", "RCPT TO:<user@elsewhere.test", "501 NG\r\n", -3},
        {"two @, remote first", "RCPT TO:<user@elsewhere.test@example.com>", "501 NG\r\n", -3},
        {"two @, local first", "RCPT TO:<bob@example.com@elsewhere.test>", "501 NG\r\n", -3},
        {"quoted local part holding an @", "RCPT TO:<\"user@elsewhere.test\"@example.com>",
         "501 NG\r\n", -3},
        {"escaped @", "RCPT TO:<user\\@elsewhere.test@example.com>", "501 NG\r\n", -3},
        {"a list of addresses", "RCPT TO:<bob@example.com,user@elsewhere.test>", "501 NG\r\n", -3},
        {"blank inside the path", "RCPT TO:<bob@example.com user@elsewhere.test>", "501 NG\r\n",
         -3},
        {"bracket inside a parameter", "RCPT TO:<bob@example.com> ORCPT=<user@elsewhere.test>",
         "501 NG\r\n", -3},
        {"no brackets, a second path behind", "RCPT TO:bob@example.com<user@elsewhere.test>",
         "501 NG\r\n", -3},
        {"source route that is no route", "RCPT TO:<@example.com user@elsewhere.test>",
         "501 NG\r\n", -3},
        {"address literal", "RCPT TO:<user@[192.0.2.99]>", "501 NG\r\n", -3},
        {"local domain with a trailing dot", "RCPT TO:<bob@example.com.>", "501 NG\r\n", -3},
        {"line separator in the domain", "RCPT TO:<user@example.com\xe2\x80\xa8x.test>",
         "501 NG\r\n", -3},
        // Well formed, and read as remote: the relay rule refuses them.
        {"source route through us", "RCPT TO:<@example.com:user@elsewhere.test>", kNoRelay, -4},
        {"no brackets, parameters", "RCPT TO:user@elsewhere.test size=5", kNoRelay, -4},
        {"blanks around", "RCPT TO:  <user@elsewhere.test>  ", kNoRelay, -4},
        {"capitals", "RCPT TO:<USER@ELSEWHERE.TEST>", kNoRelay, -4},
        {"a subdomain of ours", "RCPT TO:<bob@mail.example.com>", kNoRelay, -4},
        // The percent hack names no account here.
        {"percent hack", "RCPT TO:<user%elsewhere.test@example.com>", "501 NG\r\n", -3},
        {"bang path", "RCPT TO:<elsewhere.test!user@example.com>", "501 NG\r\n", -3},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.label);
        smtptest::Outcome out = Talk({kMailBob + a.line + "\r\n" + kText}, kStranger);
        EXPECT_EQ(out.replies, kGreeting + "250 OK\r\n" + a.reply);
        EXPECT_EQ(out.code, a.code) << out.logLine;
        EXPECT_TRUE(SpoolNames().empty());
        EXPECT_EQ(out.logLine.find("@elsewhere.test "), std::string::npos) << out.logLine;
    }
}

// The senders' side of the same class: a reverse path read two ways would
// make a stranger look local to the relay rule.
TEST_F(SmtpRelay, HostileReversePathsAreRefused) {
    struct Attempt {
        std::string line;
        std::string reply;
    } attempts[] = {
        {"MAIL FROM:<a@elsewhere.test><bob@example.com>", "501 NG\r\n"},
        {"MAIL FROM:@elsewhere.test><bob@example.com>", "501 NG\r\n"},
        {"MAIL FROM:<bob@example.com@elsewhere.test>", "501 NG\r\n"},
        {"MAIL FROM:<\"bob\"@example.com>", "501 NG\r\n"},
        {"MAIL FROM:<bob@example.com>x", "501 NG\r\n"},
        {"MAIL FROM:<bob\x85@example.com>", "501 NG\r\n"},
        {"MAIL FROM:<bob@example.com\xe2\x80\xa8>", "501 NG\r\n"},
        {"MAIL FROM:<> <bob@example.com>", "501 NG\r\n"},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.line);
        auto out = Talk({a.line + "\r\nRCPT TO:<user@elsewhere.test>\r\n" + kText}, kStranger);
        EXPECT_EQ(out.replies, kGreeting + a.reply);
        EXPECT_EQ(out.code, -2);
        EXPECT_TRUE(SpoolNames().empty());
    }
}

// Forms with one plain reading keep working, and what is queued is that
// reading, not the text as sent.
TEST_F(SmtpRelay, AcceptedPathsAreStoredAsRead) {
    struct Case {
        std::string mail, rcpt;
        std::string envelope;  // after the Message-ID line
    } cases[] = {
        {"MAIL FROM:<a@example.org> SIZE=120 BODY=8BITMIME", "RCPT TO:<bob@example.com>",
         "Return-path: a@example.org\r\nRecipient: bob@example.com\r\n"},
        {"MAIL FROM: a@example.org size=5", "RCPT TO:  <Carol@Example.COM>  ",
         "Return-path: a@example.org\r\nRecipient: carol@example.com\r\n"},
        {"MAIL FROM:<@hop.example,@relay.example:a@example.org>",
         "RCPT TO:<@elsewhere.test:bob@example.com>",
         "Return-path: a@example.org\r\nRecipient: bob@example.com\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mail + " / " + c.rcpt);
        auto out = Talk({c.mail + "\r\n" + c.rcpt + "\r\n" + kText}, kStranger);
        EXPECT_EQ(out.code, 9) << out.replies;
        EXPECT_EQ(File("B0000000042.RCP"),
                  "Message-ID: <B0000000042@mx.example.com>\r\n" + c.envelope);
        std::filesystem::remove_all(spool);
        std::filesystem::create_directories(spool);
    }
}

// A new MAIL FROM begins a new transaction: a remote recipient accepted for
// a local sender does not travel with the next sender.
TEST_F(SmtpRelay, MailFromDropsTheRecipientsOfTheSenderBefore) {
    auto out = Talk({kMailBob + "RCPT TO:<user@elsewhere.test>\r\n" +
                     "MAIL FROM:<a@example.org>\r\nRCPT TO:<carol@example.com>\r\n" + kText});
    EXPECT_EQ(out.code, 9) << out.replies;
    EXPECT_EQ(File("B0000000042.RCP"),
              "Message-ID: <B0000000042@mx.example.com>\r\nReturn-path: a@example.org\r\n"
              "Recipient: carol@example.com\r\n");
}

TEST_F(SmtpRelay, EachMessageHasItsOwnLogLine) {
    // Three messages, the third cut off by a time-out: a line for each of the
    // first two when the next transaction begins (after MAIL FROM, RSET or a
    // bare DATA), and the connection's line for the third.
    auto out =
        Talk({"MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.com>\r\nDATA\r\n"
              "one\r\n.\r\n"
              "RSET\r\nMAIL FROM:<c@example.org>\r\nRCPT TO:<carol@example.com>\r\n"
              "RCPT TO:<bob@example.com>\r\nDATA\r\ntwo\r\n.\r\n"
              "DATA\r\nthree\r\n"});
    std::vector<std::string> lines = Lines(out.logLine);
    ASSERT_EQ(lines.size(), 3u) << out.logLine;
    EXPECT_TRUE(lines[0].starts_with("<B0000000042@mx.example.com> ")) << lines[0];
    EXPECT_TRUE(
        lines[0].ends_with(" 127.0.0.1 client.example.net a@example.org "
                           "bob@example.com \r\n"))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("<B0000000043@mx.example.com> ")) << lines[1];
    EXPECT_TRUE(
        lines[1].ends_with(" 127.0.0.1 client.example.net c@example.org "
                           "carol@example.com bob@example.com \r\n"))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("<B0000000044@mx.example.com> ")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(" 127.0.0.1 err=-1 client.example.net  \r\n")) << lines[2];
    EXPECT_TRUE(Exists("B0000000043.RCP"));

    // The last message's line is still the connection's, with its end.
    out =
        Talk({"MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.com>\r\nDATA\r\none\r\n"
              ".\r\nMAIL FROM:<c@example.org>\r\nRCPT TO:<bob@example.com>\r\nDATA\r\n"
              "two\r\n.\r\n"});
    lines = Lines(out.logLine);
    ASSERT_EQ(lines.size(), 2u) << out.logLine;
    EXPECT_TRUE(
        lines[1].ends_with(" err=-1 client.example.net c@example.org "
                           "bob@example.com \r\n"))
        << lines[1];
}

// Bytes outside printable ASCII never reach the envelope or the log, where
// NEL (0x85) or U+2028 would start a new line for Unicode-aware viewers.
TEST_F(SmtpRelay, AddressesOutsidePrintableAsciiAreRefused) {
    struct Case {
        std::string script;
        std::string replies;
        int code;
    } cases[] = {
        {"MAIL FROM:<a\x85@example.org>\r\n", "501 NG\r\n", -2},
        {"MAIL FROM:<a@example.org\xe2\x80\xa8>\r\n", "501 NG\r\n", -2},
        {"MAIL FROM:<\xc3\xa4@example.org>\r\n", "501 NG\r\n", -2},
        {"MAIL FROM:<a@example.org>\r\nRCPT TO:<bob\xe2\x80\xa8@example.com>\r\n",
         "250 OK\r\n501 NG\r\n", -3},
        {"MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.com> SIZE=1\x85\r\n",
         "250 OK\r\n501 NG\r\n", -3},
        {"MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.com\x01>\r\n", "250 OK\r\n501 NG\r\n",
         -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto out = Talk({c.script + kText});
        EXPECT_EQ(out.replies, kGreeting + c.replies);
        EXPECT_EQ(out.code, c.code);
        for (size_t i = 0; i + 2 < out.logLine.size(); ++i) {
            auto byte = static_cast<unsigned char>(out.logLine[i]);
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << out.logLine;
        }
        EXPECT_TRUE(SpoolNames().empty());
    }
}

}  // namespace
