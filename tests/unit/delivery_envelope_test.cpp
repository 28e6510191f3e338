// What one envelope leaves behind: ProcessEnvelope on a real spool and real
// mailbox directories.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "delivery/notice.h"
#include "delivery/spoolwatcher.h"
#include "delivery_testutil.h"

namespace {

// The closing line with a single dot belongs to the stored body, and delivered copies are compared
// with it included.
const std::string kBody = "Subject: hi\r\n\r\nhello\r\n.\r\n";
const std::string kMessageId = "Message-ID: <B0000000042@example.com>\r\n";

// An empty returnPath still writes a "Return-path: " line with no value. That is a different case
// from an envelope without the line, which Cases() spells out by hand.
std::string Envelope(const std::string& returnPath, const std::vector<std::string>& recipients) {
    std::string text = kMessageId + "Return-path: " + returnPath + "\r\n";
    for (const std::string& r : recipients) {
        text += "Recipient: " + r + "\r\n";
    }
    return text;
}

// The notice's body line for a recipient: the part after the empty line.
std::string NoticeTail(const std::string& recipient) {
    // The empty line in front ties the match to the start of the recipient's line, so a notice for
    // "xx" would not pass as one for "x".
    return "\r\n\r\n" + recipient +
           "\x82\xD6\x82\xCC\x94\x7A\x90\x4D\x82\xCD\x81\x41\x8E\xB8\x94\x73\x82\xB5\x82\xDC\x82"
           "\xB5\x82\xBD\x81\x42\r\n.\r\n";
}

// One envelope and the complete state it should leave. Two further values in the map mark files
// that stay in the spool: "body" for an untouched body and "empty" for an envelope of no bytes.
struct Case {
    const char* label;
    std::string envelope;
    // When false, the envelope is queued without its body file.
    bool withBody;
    // Entries left besides "Mail/" and "Mail/incoming/": delivered copies
    // map to "", notices to the recipient they name.
    std::map<std::string, std::string> files;
    std::set<std::string> directories;
};

// 300 characters, above the limit of 255 for a field's value.
const std::string kLong(300, 'x');

// The three digits in a notice's name are the recipient's place in the envelope, not a count of
// notices: when the first and third of three fail, the notices are 001 and 003. A name without a
// domain, such as "carol", fails. The sender's home appears only in rows where a notice is
// written. With the body missing, bob's mailbox directory is still made, because the copy fails
// after that step.
std::vector<Case> Cases() {
    return {
        {"one local recipient",
         Envelope("a@example.com", {"bob@example.com"}),
         true,
         {{"bob/MAILBOX/B0000000042.msg", ""}},
         {"bob/", "bob/MAILBOX/"}},
        {"two local users",
         Envelope("a@example.com", {"bob@example.com", "carol@example.com"}),
         true,
         {{"bob/MAILBOX/B0000000042.msg", ""}, {"carol/MAILBOX/B0000000042.msg", ""}},
         {"bob/", "bob/MAILBOX/", "carol/", "carol/MAILBOX/"}},
        {"the same user twice ends with one file",
         Envelope("a@example.com", {"bob@example.com", "bob@example.com"}),
         true,
         {{"bob/MAILBOX/B0000000042.msg", ""}},
         {"bob/", "bob/MAILBOX/"}},
        {"domain case is ignored",
         Envelope("a@example.com", {"bob@EXAMPLE.com"}),
         true,
         {{"bob/MAILBOX/B0000000042.msg", ""}},
         {"bob/", "bob/MAILBOX/"}},
        {"second of three fails: one notice, numbered 002",
         Envelope("a@example.com", {"bob@example.com", "carol", "carol@example.com"}),
         true,
         {{"bob/MAILBOX/B0000000042.msg", ""},
          {"carol/MAILBOX/B0000000042.msg", ""},
          {"a/MAILBOX/B0000000042_002.msg", "carol"}},
         {"a/", "a/MAILBOX/", "bob/", "bob/MAILBOX/", "carol/", "carol/MAILBOX/"}},
        {"first and third fail",
         Envelope("a@example.com", {"x", "bob@example.com", "y"}),
         true,
         {{"bob/MAILBOX/B0000000042.msg", ""},
          {"a/MAILBOX/B0000000042_001.msg", "x"},
          {"a/MAILBOX/B0000000042_003.msg", "y"}},
         {"a/", "a/MAILBOX/", "bob/", "bob/MAILBOX/"}},
        {"empty local part is refused",
         Envelope("a@example.com", {"@example.com"}),
         true,
         {{"a/MAILBOX/B0000000042_001.msg", "@example.com"}},
         {"a/", "a/MAILBOX/"}},
        {"traversal attempts create nothing",
         Envelope("a@example.com", {"a..\\..\\x@example.com", "../x@example.com", "..@example.com",
                                    "c:x@example.com"}),
         true,
         {{"a/MAILBOX/B0000000042_001.msg", "a..\\..\\x@example.com"},
          {"a/MAILBOX/B0000000042_002.msg", "../x@example.com"},
          {"a/MAILBOX/B0000000042_003.msg", "..@example.com"},
          {"a/MAILBOX/B0000000042_004.msg", "c:x@example.com"}},
         {"a/", "a/MAILBOX/"}},
        {"local parts that are no account (\"Mail\", \"incoming\") fail, no home made",
         Envelope("a@example.com", {"Mail@example.com", "incoming@example.com"}),
         true,
         {{"a/MAILBOX/B0000000042_001.msg", "Mail@example.com"},
          {"a/MAILBOX/B0000000042_002.msg", "incoming@example.com"}},
         {"a/", "a/MAILBOX/"}},
        {"missing body file is a failure with a notice",
         Envelope("a@example.com", {"bob@example.com"}),
         false,
         {{"a/MAILBOX/B0000000042_001.msg", "bob@example.com"}},
         {"a/", "a/MAILBOX/", "bob/", "bob/MAILBOX/"}},
        {"no notice for a sender who is not a local account",
         Envelope("x@example.org", {"carol", "dave@example.com", "bob@example.com"}),
         true,
         {{"bob/MAILBOX/B0000000042.msg", ""}},
         {"bob/", "bob/MAILBOX/"}},
        {"no notice for an empty return path", Envelope("", {"carol"}), true, {}, {}},
        {"a value over 255 characters fails its recipient",
         Envelope("a@example.com", {kLong + "@example.com", "bob@example.com"}),
         true,
         {{"a/MAILBOX/B0000000042_001.msg", kLong + "@example.com"},
          {"bob/MAILBOX/B0000000042.msg", ""}},
         {"a/", "a/MAILBOX/", "bob/", "bob/MAILBOX/"}},
        {"no Return-path line: envelope goes, body stays",
         kMessageId + "Recipient: bob@example.com\r\n",
         true,
         {{"Mail/incoming/B0000000042.MSG", "body"}},
         {}},
        {"no Recipient line: both go", Envelope("a@example.com", {}), true, {}, {}},
        {"last recipient line without CR LF is delivered once",
         kMessageId + "Return-path: a@example.com\r\nRecipient: bob@example.com",
         true,
         {{"bob/MAILBOX/B0000000042.msg", ""}},
         {"bob/", "bob/MAILBOX/"}},
        {"empty envelope stays untouched",
         "",
         true,
         {{"Mail/incoming/B0000000042.RCP", "empty"}, {"Mail/incoming/B0000000042.MSG", "body"}},
         {}},
    };
}

// Each case gets a new world, so files from one cannot satisfy or upset the next.
TEST(DeliveryEnvelope, WhatEachEnvelopeLeavesBehind) {
    for (const Case& c : Cases()) {
        CDeliveryWorld world;
        world.Queue("B0000000042.RCP", c.envelope, c.withBody ? "B0000000042.MSG" : "", kBody);

        // The result is 1 also when recipients fail or the envelope is empty; it says that the
        // envelope was read, not that mail was delivered.
        EXPECT_EQ(ProcessEnvelope(&world.context, world.site->spoolDirectory, "B0000000042.RCP"), 1)
            << c.label;

        std::set<std::string> expected{"Mail/", "Mail/incoming/"};
        expected.insert(c.directories.begin(), c.directories.end());
        for (const auto& [path, content] : c.files) {
            expected.insert(path);
        }
        // The whole tree is compared, so a forgotten temporary file or a home made for a refused
        // recipient fails the case just as a missing copy does.
        EXPECT_EQ(world.Entries(), expected) << c.label;

        for (const auto& [path, content] : c.files) {
            std::string text = ReadTextFile(world.Path(path));
            // The two marker words are tested first, because any other text that is not empty is
            // taken as the recipient named in a notice.
            if (content == "body") {
                EXPECT_EQ(text, kBody) << c.label << ": " << path;
            } else if (content == "empty") {
                EXPECT_EQ(text, "") << c.label << ": " << path;
            } else if (content.empty()) {
                EXPECT_EQ(text, kBody) << c.label << ": " << path;
                EXPECT_EQ(CDeliveryWorld::Mode(world.Path(path)), 0600u) << c.label << ": " << path;
            } else {
                // Guards the subtraction below: with a shorter text the unsigned difference would
                // wrap and substr would throw. The assertion stops the test before that.
                ASSERT_GE(text.size(), NoticeTail(content).size()) << c.label;
                EXPECT_EQ(text.substr(text.size() - NoticeTail(content).size()),
                          NoticeTail(content))
                    << c.label << ": " << path;
                EXPECT_NE(text.find("\r\nTo: a@example.com\r\n"), std::string::npos) << c.label;
                EXPECT_EQ(CDeliveryWorld::Mode(world.Path(path)), 0600u) << c.label << ": " << path;
            }
        }
        for (const std::string& dir : c.directories) {
            // Homes and mailboxes are open to their owner alone, as the files in them are with
            // 0600.
            EXPECT_EQ(CDeliveryWorld::Mode(world.Path(dir)), 0700u) << c.label << ": " << dir;
        }
    }
}

TEST(DeliveryEnvelope, UnreadableEnvelopeStaysForTheNextScan) {
    CDeliveryWorld world;
    // No such envelope was queued, so it cannot be opened. The 0 sets this apart from an envelope
    // that was read, which gives 1 even when it is empty.
    EXPECT_EQ(ProcessEnvelope(&world.context, world.site->spoolDirectory, "B0000000007.RCP"), 0);
}

TEST(DeliveryEnvelope, ScanFindsUpperCaseNamesAndLeavesBodiesAlone) {
    CDeliveryWorld world;
    // An empty spool gives 0.
    EXPECT_EQ(ScanSpool(&world.context), 0);
    WriteTextFile(world.Spool("B0000000009.MSG"), kBody);  // a body without its envelope
    world.Queue("B0000000042.RCP", Envelope("a@example.com", {"bob@example.com"}),
                "B0000000042.MSG", kBody);
    world.Queue("B0000000043.rcp", Envelope("a@example.com", {"carol@example.com"}),
                "B0000000043.msg", kBody);
    // Two envelopes are processed and the result is still 1, so it is not a count of envelopes.
    EXPECT_EQ(ScanSpool(&world.context), 1);
    // Both spellings of the extension are found, and the copies get the lower-case .msg either
    // way. The body numbered 9 has no envelope and stays where it is.
    EXPECT_EQ(world.Entries(),
              (std::set<std::string>{"Mail/", "Mail/incoming/", "Mail/incoming/B0000000009.MSG",
                                     "bob/", "bob/MAILBOX/", "bob/MAILBOX/B0000000042.msg",
                                     "carol/", "carol/MAILBOX/", "carol/MAILBOX/B0000000043.msg"}));
}

// A restart counts past the spool's names only, so an envelope stays until
// the counter is durable past its number; delivering it again then adds no
// second copy.
TEST(DeliveryEnvelope, AnEnvelopeLeavesOnlyOnceTheCounterIsDurablePastIt) {
    // Static variables can be used in the lambda below without a capture. They outlive the test,
    // so they are reset before use in case it runs again in the same process.
    static std::vector<int32_t> asked;
    static bool durable;
    asked.clear();
    durable = false;
    CDeliveryWorld world;
    world.site->syncMessageNumber = [](int32_t n) {
        asked.push_back(n);
        return durable;
    };
    world.Queue("B0000000005.RCP", Envelope("a@example.com", {"bob@example.com"}),
                "B0000000005.MSG", kBody);
    world.Queue("B0000000009.rcp", Envelope("a@example.com", {"bob@example.com"}),
                "B0000000009.msg", kBody);
    const std::set<std::string> delivered{"Mail/",
                                          "Mail/incoming/",
                                          "bob/",
                                          "bob/MAILBOX/",
                                          "bob/MAILBOX/B0000000005.msg",
                                          "bob/MAILBOX/B0000000009.msg"};
    // The mail is delivered in either state of the counter; what differs is whether the four spool
    // files are still there.
    std::set<std::string> held = delivered;
    held.insert({"Mail/incoming/B0000000005.RCP", "Mail/incoming/B0000000005.MSG",
                 "Mail/incoming/B0000000009.rcp", "Mail/incoming/B0000000009.msg"});

    // The counter is not durable yet: both messages reach the mailbox, but envelopes and bodies
    // stay for another scan.
    EXPECT_EQ(ScanSpool(&world.context), 1);
    EXPECT_EQ(world.Entries(), held);
    // One question covers the batch, since a counter durable past 9 is also past 5.
    EXPECT_EQ(asked, std::vector<int32_t>{9});  // the highest number of the batch

    durable = true;
    // The held envelopes are delivered a second time. A copy is named after its message, so it
    // lands on the same name and the mailbox still holds two files.
    EXPECT_EQ(ScanSpool(&world.context), 1);
    EXPECT_EQ(world.Entries(), delivered);
    EXPECT_EQ(ReadTextFile(world.Path("bob/MAILBOX/B0000000005.msg")), kBody);
}

TEST(DeliveryEnvelope, HighestNumberInReadsEveryNumberedName) {
    // A name counts when it is a B of either case, ten digits and an extension. In the last row
    // "Bxyz0000099.RCP" has letters among the digits, ".B0000000050.tmp" starts with a dot and
    // "B00000001" has eight digits and no extension, so 2 remains the highest.
    struct Case {
        const char* label;
        std::vector<std::string> names;
        int32_t highest;
    } cases[] = {
        {"empty spool", {}, 0},
        {"envelopes, bodies and temporaries of either case",
         {"B0000000007.MSG", "b0000000012.rcp", "B0000000010.tmp", "B0000000003.RCP"},
         12},
        {"other names do not count",
         {"B0000000002.MSG", "notes.txt", "Bxyz0000099.RCP", ".B0000000050.tmp", "B00000001"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CDeliveryWorld world;
        for (const std::string& name : c.names) {
            WriteTextFile(world.Spool(name), "x");
        }
        EXPECT_EQ(HighestNumberIn(world.site->spoolDirectory), c.highest);
    }
}

// A stop between recipients (as a crash would) leaves the envelope with the
// recipients not yet done; going on later delivers the rest, and a failure
// among them keeps its original ordinal.
TEST(DeliveryEnvelope, ProgressSurvivesAnInterruptionAndKeepsOrdinals) {
    CDeliveryWorld world;
    // The event is set before processing starts and, being manual, stays set. The first recipient
    // is delivered all the same, so the stop takes effect between recipients and each run moves on
    // by at least one.
    platform::Event stop(platform::Event::Reset::kManual, true);
    world.context.stopEvent = &stop;
    const std::string original =
        Envelope("a@example.com", {"bob@example.com", "carol@example.com", "nobody"});
    world.Queue("B0000000042.RCP", original, "B0000000042.MSG", kBody);

    EXPECT_EQ(ProcessEnvelope(&world.context, world.site->spoolDirectory, "B0000000042.RCP"), 1);
    // Progress is a line put in front of the envelope. The text behind it is unchanged, so
    // recipients can still be counted from the first.
    EXPECT_EQ(ReadTextFile(world.Spool("B0000000042.RCP")), "Done: 1\r\n" + original);
    EXPECT_TRUE(std::filesystem::exists(world.Path("bob/MAILBOX/B0000000042.msg")));
    EXPECT_FALSE(std::filesystem::exists(world.Path("carol/MAILBOX")));
    // The body has to stay, as the recipients still to come are served from it.
    EXPECT_TRUE(std::filesystem::exists(world.Spool("B0000000042.MSG")));

    stop.ResetEvent();
    // A delivered copy removed meanwhile shows the first recipient is not
    // delivered again.
    std::filesystem::remove(world.Path("bob/MAILBOX/B0000000042.msg"));
    EXPECT_EQ(ProcessEnvelope(&world.context, world.site->spoolDirectory, "B0000000042.RCP"), 1);
    // The second run starts with carol. "nobody" is the second recipient of this run but the third
    // of the envelope, so its notice is 003. bob's mailbox stays empty, and the finished envelope
    // and its body are gone.
    EXPECT_EQ(world.Entries(),
              (std::set<std::string>{"Mail/", "Mail/incoming/", "a/", "a/MAILBOX/",
                                     "a/MAILBOX/B0000000042_003.msg", "bob/", "bob/MAILBOX/",
                                     "carol/", "carol/MAILBOX/", "carol/MAILBOX/B0000000042.msg"}));
}

TEST(DeliveryEnvelope, MalformedProgressLineRedeliversRatherThanSkips) {
    // No number, a negative one and a number with text behind it are each treated as no progress.
    // Reading "1junk" as 1 would skip the one recipient and lose the mail; starting over at worst
    // writes the same file again.
    for (const char* line : {"Done: x\r\n", "Done: -3\r\n", "Done: 1junk\r\n"}) {
        CDeliveryWorld world;
        world.Queue("B0000000042.RCP", line + Envelope("a@example.com", {"bob@example.com"}),
                    "B0000000042.MSG", kBody);
        EXPECT_EQ(ProcessEnvelope(&world.context, world.site->spoolDirectory, "B0000000042.RCP"),
                  1);
        EXPECT_TRUE(std::filesystem::exists(world.Path("bob/MAILBOX/B0000000042.msg"))) << line;
        // The bad line does not keep the envelope in the spool once its recipient is done.
        EXPECT_FALSE(std::filesystem::exists(world.Spool("B0000000042.RCP"))) << line;
    }
}

TEST(DeliveryEnvelope, GetFieldValueWalksTheLines) {
    const std::string text = "Return-path: a@b\r\nRecipient: c@d\r\nRecipient: e@f";
    std::string value;
    std::optional<size_t> next = GetFieldValue(text, "Return-path: ", value);
    ASSERT_TRUE(next);
    EXPECT_EQ(value, "a@b");
    // The returned offset counts from the start of the text passed in, so the caller cuts that
    // much off before asking for the next field. Without the cut the same first Recipient line
    // would be found again.
    std::string_view rest = std::string_view(text).substr(*next);
    next = GetFieldValue(rest, "Recipient: ", value);
    ASSERT_TRUE(next);
    EXPECT_EQ(value, "c@d");
    rest.remove_prefix(*next);
    next = GetFieldValue(rest, "Recipient: ", value);
    ASSERT_TRUE(next);
    EXPECT_EQ(value, "e@f");
    // The last line has no CR LF. Its value runs to the end of the text and the offset equals the
    // size, which leaves nothing to search and ends a loop over the recipients.
    EXPECT_EQ(*next, rest.size());
    rest.remove_prefix(*next);
    EXPECT_FALSE(GetFieldValue(rest, "Recipient: ", value));
    // Field names must match in case, unlike the domain of a recipient.
    EXPECT_FALSE(GetFieldValue(text, "recipient: ", value));
}

}  // namespace
