// The submission command table read off directly: each row a state (greeted,
// under TLS, logged in, a transaction open), one line, and the step and the
// reply's start. The edges the real clients do not reach: SIZE at and past
// the limit and past 64 bits, parameters, a full envelope, case, and the
// sender rule with an empty local domain.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/recipients.h"
#include "core/settings.h"
#include "smtpd/submissioncommands.h"

namespace {

using Step = SubmissionStep;

// The connection record the interpreter is called with, on a site built by hand: two accounts, a
// TLS context and a size limit. No stream is attached, so each outcome comes from the arguments
// alone.
struct Fixture {
    Fixture(std::string domain = "example.com") {
        auto site = std::make_shared<SiteContext>();
        site->domainName = domain;
        site->hostName = "mail.example.com";
        site->userList = std::make_shared<const UserList>(UserList{"alice", "bob"});
        site->userCount = 2;
        site->tls = std::make_shared<CTlsServerContext>("unused.crt", "unused.key");
        auto settings = std::make_shared<MailSettings>();
        // The SIZE rows depend on this limit: 1000 is still accepted and 1001 gets the 552.
        settings->maxMessageSize = 1000;
        site->settings = settings;
        record.site = site;
    }
    SmtpConnection record;
};

// How far the mail transaction has come when the line arrives. kNone passes a null envelope,
// kSender one with a reverse path only, kRecipient adds one recipient, and kFull adds recipients
// until the envelope refuses another.
enum class Open { kNone, kSender, kRecipient, kFull };

TEST(SubmissionCommands, TableOfLines) {
    // The fields are, in order, greeted, under TLS, and the name of the logged-in user, which is
    // empty before login.
    const SubmissionState fresh{};
    const SubmissionState greeted{true, false, ""};
    const SubmissionState secure{true, true, ""};
    const SubmissionState alice{true, true, "alice"};
    // Rows differing in one thing show which condition decides. "AUTH PLAIN" without a greeting is
    // a 503 even under TLS, while "AUTH LOGIN" after a greeting but in the clear is a 530.
    // SIZE=99999999999999999999 is beyond 2^64-1 (about 1.8e19), yet it has to be answered as too
    // large, 552, and not as a malformed parameter, 555, which is what 1e3 gets.
    struct Case {
        const char* label;
        SubmissionState state;
        Open open;
        const char* line;
        Step step;
        // Codes are given with their trailing blank, so a longer code cannot match by accident. An
        // empty start matches whatever reply there is, which leaves the step and the line ending
        // to be checked.
        const char* reply;  // its start
    } cases[] = {
        {"EHLO needs a name", fresh, Open::kNone, "EHLO", Step::kReply, "501 5.5.4 "},
        {"HELO", fresh, Open::kNone, "helo client", Step::kGreeted, "250 mail.example.com\r\n"},
        {"STARTTLS with an argument", greeted, Open::kNone, "STARTTLS now", Step::kReply,
         "501 5.5.4 "},
        {"STARTTLS", greeted, Open::kNone, "starttls", Step::kStartTls, "220 2.0.0 "},
        {"AUTH before EHLO", SubmissionState{false, true, ""}, Open::kNone, "AUTH PLAIN",
         Step::kReply, "503 5.5.1 "},
        {"AUTH in the clear", greeted, Open::kNone, "AUTH LOGIN", Step::kReply, "530 5.7.0 "},
        {"AUTH", secure, Open::kNone, "auth login", Step::kAuth, ""},
        {"AUTH with two responses", secure, Open::kNone, "AUTH PLAIN abc= def=", Step::kReply,
         "501 5.5.4 "},
        {"MAIL before EHLO", SubmissionState{false, true, "alice"}, Open::kNone,
         "MAIL FROM:<alice@example.com>", Step::kReply, "503 5.5.1 "},
        {"MAIL, sender in another case", alice, Open::kNone, "mail from: <ALICE@Example.COM>",
         Step::kMailAccepted, "250 2.1.0 "},
        {"MAIL without brackets", alice, Open::kNone, "MAIL FROM:alice@example.com",
         Step::kMailAccepted, "250 2.1.0 "},
        {"SIZE at the limit", alice, Open::kNone, "MAIL FROM:<alice@example.com> SIZE=1000",
         Step::kMailAccepted, "250 "},
        {"SIZE past the limit", alice, Open::kNone, "MAIL FROM:<alice@example.com> SIZE=1001",
         Step::kReply, "552 5.3.4 "},
        {"SIZE past 64 bits", alice, Open::kNone,
         "MAIL FROM:<alice@example.com> SIZE=99999999999999999999", Step::kReply, "552 5.3.4 "},
        {"SIZE not a number", alice, Open::kNone, "MAIL FROM:<alice@example.com> SIZE=1e3",
         Step::kReply, "555 5.5.4 "},
        {"BODY and AUTH", alice, Open::kNone, "MAIL FROM:<alice@example.com> BODY=8BITMIME AUTH=<>",
         Step::kMailAccepted, "250 "},
        {"BODY=BINARYMIME", alice, Open::kNone, "MAIL FROM:<alice@example.com> BODY=BINARYMIME",
         Step::kReply, "555 5.5.4 "},
        {"another user's address", alice, Open::kNone, "MAIL FROM:<bob@example.com>", Step::kReply,
         "553 5.7.1 "},
        {"a longer local part", alice, Open::kNone, "MAIL FROM:<alice2@example.com>", Step::kReply,
         "553 5.7.1 "},
        {"RCPT remote", alice, Open::kSender, "RCPT TO:<x@elsewhere.net>", Step::kRcptAccepted,
         "250 2.1.5 "},
        {"RCPT local", alice, Open::kSender, "RCPT TO:<BOB@example.com>", Step::kRcptAccepted,
         "250 2.1.5 "},
        {"RCPT unknown local", alice, Open::kSender, "RCPT TO:<carol@example.com>", Step::kReply,
         "550 5.1.1 "},
        {"RCPT without a domain", alice, Open::kSender, "RCPT TO:<bob>", Step::kReply,
         "501 5.1.3 "},
        {"RCPT with a parameter", alice, Open::kSender, "RCPT TO:<bob@example.com> NOTIFY=NEVER",
         Step::kReply, "555 5.5.4 "},
        {"RCPT to a full envelope", alice, Open::kFull, "RCPT TO:<bob@example.com>", Step::kReply,
         "452 4.5.3 "},
        {"AUTH in a transaction", secure, Open::kSender, "AUTH PLAIN", Step::kReply, "503 5.5.1 "},
        {"DATA with an argument", alice, Open::kRecipient, "DATA now", Step::kReply, "501 5.5.4 "},
        {"DATA", alice, Open::kRecipient, "data", Step::kData, "354 "},
        {"RSET", alice, Open::kRecipient, "RSET", Step::kReset, "250 2.0.0 "},
        {"QUIT before anything", fresh, Open::kNone, "QUIT", Step::kQuit, "221 2.0.0 "},
        {"QUIT in a transaction", alice, Open::kRecipient, "quit", Step::kQuit, "221 2.0.0 "},
        {"VRFY", alice, Open::kNone, "VRFY bob", Step::kReply, "252 2.5.0 "},
        {"empty line", fresh, Open::kNone, "", Step::kReply, "500 5.5.2 "},
        {"a verb glued to its argument", alice, Open::kNone, "MAILFROM:<alice@example.com>",
         Step::kReply, "500 5.5.2 "},
    };
    // One record serves all rows, so a row must not depend on what an earlier line did; the
    // envelope, scratch and reply are made anew for each.
    Fixture f;
    for (const Case& c : cases) {
        SmtpEnvelope envelope;
        // Every open transaction starts with the sender, including the full one.
        if (c.open != Open::kNone) {
            envelope.SetReversePath("alice@example.com");
        }
        if (c.open == Open::kRecipient) {
            envelope.AddRecipient("bob@example.com");
        }
        // The work is done in the condition: the same address is added again until AddRecipient
        // refuses it, so the test need not know the limit. For other rows the first operand is
        // false and nothing is added.
        while (c.open == Open::kFull && envelope.AddRecipient("bob@example.com")) {
        }
        SubmissionScratch scratch;
        std::string reply;
        // A null envelope is how the interpreter learns that no transaction is open. With the same
        // secure state, AUTH gives kAuth on null and a 503 once an envelope is passed.
        Step step = InterpretSubmissionCommand(
            c.line, c.state, f.record, c.open == Open::kNone ? nullptr : &envelope, scratch, reply);
        EXPECT_EQ(step, c.step) << c.label;
        EXPECT_TRUE(reply.starts_with(c.reply)) << c.label << ": " << reply;
        // A step such as kAuth may leave the reply empty, but a reply that is there must end its
        // line.
        EXPECT_TRUE(reply.empty() || reply.ends_with("\r\n")) << c.label;
    }
}

// What a kAuth step hands on through the scratch: the mechanism, matched in any case ("plain"
// here), and the initial response exactly as the client sent it, still encoded.
TEST(SubmissionCommands, AuthLeavesTheMechanismAndTheInitialResponse) {
    Fixture f;
    SubmissionScratch scratch;
    std::string reply;
    ASSERT_EQ(InterpretSubmissionCommand("AUTH plain AGFsaWNlAHB3", {true, true, ""}, f.record,
                                         nullptr, scratch, reply),
              Step::kAuth);
    EXPECT_EQ(scratch.mechanism, SaslMechanism::kPlain);
    EXPECT_EQ(scratch.initialResponse, std::optional<std::string_view>("AGFsaWNlAHB3"));
    // The scratch of the first command is used again on purpose: AUTH without a response has to
    // clear the one left there, or the old response would be taken for this login.
    ASSERT_EQ(InterpretSubmissionCommand("AUTH LOGIN", {true, true, ""}, f.record, nullptr, scratch,
                                         reply),
              Step::kAuth);
    EXPECT_FALSE(scratch.initialResponse.has_value());
}

// The same resolver as port 25: aliases, tags and further domains, for the
// sender rule and for where a recipient goes.
TEST(SubmissionCommands, SenderRuleAndLocalRecipients) {
    struct Case {
        const char* label;
        const char* domain;  // the site's local domain
        const char* path;
        // Owning a sender is stricter than receiving at it. "me" leads to alice alone and is hers;
        // "team" leads to alice and bob, so she may not send as it, though RCPT accepts it with
        // two targets.
        bool owned;           // by alice
        const char* reply;    // RCPT's reply, its start
        const char* targets;  // the envelope's recipients for it, blank-separated
    } cases[] = {
        {"own address", "example.com", "<alice@example.com>", true, "250 ", "alice@example.com"},
        {"own address, a tag", "example.com", "<Alice+lists@example.com>", true, "250 ",
         "alice@example.com"},
        {"own address, a further domain", "example.com", "<alice@family.example>", true, "250 ",
         "alice@family.example"},
        {"an alias of alice alone", "example.com", "<me@example.com>", true, "250 ",
         "alice@example.com"},
        {"an alias of two", "example.com", "<team@example.com>", false, "250 ",
         "alice@example.com bob@example.com"},
        {"an alias forwarding off site", "example.com", "<fwd@example.com>", false, "250 ",
         "carol@elsewhere.example"},
        {"another account", "example.com", "<bob@example.com>", false, "250 ", "bob@example.com"},
        {"no account", "example.com", "<zed@example.com>", false, "550 5.1.1 ", ""},
        {"foreign domain", "example.com", "<alice@example.net>", false, "250 ",
         "alice@example.net"},
        {"empty local domain: every domain local", "", "<alice@anywhere.example>", true, "250 ",
         "alice@anywhere.example"},
    };
    for (const Case& c : cases) {
        Fixture f(c.domain);
        RecipientRules rules;
        rules.domainName = c.domain;
        // With an empty local domain no further domain is listed, so that row shows the empty name
        // by itself making anywhere.example local.
        if (*c.domain != '\0') {
            rules.extraDomains = {"family.example"};
        }
        // The resolver gets the same accounts as the site, alice and bob, which is why zed is
        // refused with a 550.
        rules.accounts = f.record.site->userList;
        rules.aliasesText = "me: alice\nteam: alice, bob\nfwd: carol@elsewhere.example\n";
        // The fixture's site is copied, given the recipient directory and put back into the
        // record. This has to happen before the calls below, which look at the site through the
        // record.
        auto site = std::make_shared<SiteContext>(*f.record.site);
        site->recipients = std::make_shared<CRecipientDirectory>(
            std::make_shared<const CRecipientResolver>(rules));
        f.record.site = site;
        MailPath path;
        // The path is needed by both ownership checks, so a parse failure ends the test here.
        ASSERT_EQ(ParsePath(c.path, path), PathStatus::kAddress) << c.label;
        EXPECT_EQ(SenderBelongsTo(path, "alice", f.record), c.owned) << c.label;
        // An empty user name, a session not logged in, owns no address, not even where every
        // domain is local.
        EXPECT_FALSE(SenderBelongsTo(path, "", f.record)) << c.label;

        SmtpEnvelope envelope;
        envelope.SetReversePath("alice@example.com");
        SubmissionScratch scratch;
        std::string reply;
        // The path already has its angle brackets, so it can follow "RCPT TO:" directly. The
        // envelope holds a sender, without which no transaction would be open.
        InterpretSubmissionCommand(std::string("RCPT TO:") + c.path, {true, true, "alice"},
                                   f.record, &envelope, scratch, reply);
        EXPECT_TRUE(reply.starts_with(c.reply)) << c.label << ": " << reply;
        std::string targets;
        // The resolved addresses are read from the scratch, in the order found there; a refused
        // recipient must leave none.
        for (const std::string& target : scratch.targets) {
            targets += (targets.empty() ? "" : " ") + target;
        }
        EXPECT_EQ(targets, c.targets) << c.label;
    }
}

}  // namespace
