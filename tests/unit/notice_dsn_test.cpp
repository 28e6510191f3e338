// The delivery report (notice=dsn): its bytes, its place in the spool, its
// bounds; and the empty return path, which never gets a notice.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "core/spool.h"
#include "delivery/notice.h"
#include "delivery/spoolwatcher.h"
#include "delivery_testutil.h"
#include "platform/files.h"

namespace {

// 2026-12-19 03:12:45 UTC, and five days and two hours before it.
constexpr time_t kNow = 1797649965;
// The gap to kNow is 439842 seconds: 432000 for the five days and 7842 for 2:10:42. It shows up
// only as the Arrival-Date line; the "gave up after" wording follows lifetimeSeconds instead.
constexpr time_t kArrival = 1797210123;

// RecordEvent is a plain function with no fixture to write to, so the log lives at namespace
// scope. SetUp empties it, and tests that count events per round clear it again themselves.
std::vector<std::pair<std::string, bool>> gEvents;

void RecordEvent(const std::string& text, bool isError) {
    gEvents.emplace_back(text, isError);
}

// Gives each test a world of its own with the DSN form switched on and an empty event log. A test
// that wants the classic form calls UseForm again.
class NoticeDsn : public ::testing::Test {
  protected:
    void SetUp() override {
        gEvents.clear();
        world.context.logEvent = RecordEvent;
        UseForm(MailSettings::NoticeForm::kDsn);
    }

    // Swaps in a whole new settings object rather than changing the current one, so every setting
    // except the notice form goes back to its default.
    void UseForm(MailSettings::NoticeForm form) {
        auto settings = std::make_shared<MailSettings>();
        settings->notice = form;
        world.site->settings = settings;
    }

    // Files in the spool, by name.
    std::set<std::string> SpoolNames() const {
        // A set, so the names come out sorted: for one stem, ".MSG" stands before ".RCP". Tests
        // compare snapshots taken before and after a call to see exactly what was added or left
        // behind.
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(world.Spool(""))) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    CDeliveryWorld world;
};

// Fixed inputs make the report repeatable down to the byte. The ID carries 43, the report's own
// number, while the failed message in these tests is 42; the two must not be mixed up in the
// output.
DsnFrame Frame() {
    DsnFrame frame;
    frame.messageId = "<B0000000043@mx.example.com>";
    frame.now = kNow;
    frame.arrival = kArrival;
    frame.domainName = "example.com";
    frame.hostName = "mx.example.com";
    return frame;
}

TEST_F(NoticeDsn, ReportShape) {
    // The arrival time here is 0, yet the expected report has an Arrival-Date: the formatter takes
    // it from the frame. The lifetime of 5 * 86400 seconds is what becomes "5 days" in carol's
    // line.
    FailedMessage message{"B0000000042.RCP", "a@example.org", "", 0, 5 * 86400};
    std::vector<FailedRecipient> failed = {
        {1, "bob@example.net", "550 5.1.1 <bob@example.net>: no such user", "mx1.example.net"},
        {3, "carol@example.net", "no answer from any name server", "", true},
    };
    const std::string headers =
        "Received: from client.example.org\r\n\tby mx.example.com\r\n"
        "Subject: lunch\r\nMessage-ID: <x1@example.org>\r\n";
    // Built from the frame's now and the number in the failed envelope's name, B0000000042 giving
    // 42 without its leading zeros. Nothing random goes in, so the test can write it down.
    const std::string boundary = "=_report_1797649965_42";
    // The whole report is compared, so a change in header order, spacing or line ends fails here.
    // Bob has a reply code and a host, which yields Remote-MTA and an smtp diagnostic; carol has
    // neither, so hers is marked X-Harbor and her status comes from having expired. The last line
    // is the lone dot that ends a body in the spool.
    const std::string expected =
        "Date: Sat, 19 Dec 2026 03:12:45 +0000\r\n"
        "From: MAILER-DAEMON@example.com\r\n"
        "To: a@example.org\r\n"
        "Subject: Mail delivery failed\r\n"
        "Message-ID: <B0000000043@mx.example.com>\r\n"
        "Auto-Submitted: auto-replied\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=delivery-status;\r\n"
        "\tboundary=\"" +
        boundary +
        "\"\r\n"
        "\r\n"
        "This is a MIME-encapsulated delivery status notification.\r\n"
        "\r\n--" +
        boundary +
        "\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n"
        "Content-Description: Notification\r\n"
        "\r\n"
        "This is the mail system at mx.example.com.\r\n"
        "\r\n"
        "Your message could not be delivered to these recipients:\r\n"
        "\r\n"
        "<bob@example.net>\r\n"
        "    mx1.example.net replied: 550 5.1.1 <bob@example.net>: no such user\r\n"
        "\r\n"
        "<carol@example.net>\r\n"
        "    gave up after 5 days; the last attempt: no answer from any name server\r\n"
        "\r\n"
        "The headers of your message follow this notice.\r\n"
        "\r\n--" +
        boundary +
        "\r\n"
        "Content-Type: message/delivery-status\r\n"
        "Content-Description: Delivery report\r\n"
        "\r\n"
        "Reporting-MTA: dns; mx.example.com\r\n"
        "Arrival-Date: Mon, 14 Dec 2026 01:02:03 +0000\r\n"
        "\r\n"
        "Final-Recipient: rfc822; bob@example.net\r\n"
        "Action: failed\r\n"
        "Status: 5.1.1\r\n"
        "Remote-MTA: dns; mx1.example.net\r\n"
        "Diagnostic-Code: smtp; 550 5.1.1 <bob@example.net>: no such user\r\n"
        "\r\n"
        "Final-Recipient: rfc822; carol@example.net\r\n"
        "Action: failed\r\n"
        "Status: 4.4.7\r\n"
        "Diagnostic-Code: X-Harbor; no answer from any name server\r\n"
        "\r\n--" +
        boundary +
        "\r\n"
        "Content-Type: text/rfc822-headers\r\n"
        "Content-Description: Undelivered message headers\r\n"
        "\r\n" +
        headers + "\r\n--" + boundary + "--\r\n.\r\n";
    EXPECT_EQ(FormatDeliveryReport(Frame(), message, failed, headers), expected);

    // One recipient, a short lifetime, no reply at all; no arrival known.
    DsnFrame frame = Frame();
    // Zero stands for an unknown arrival, and the report then leaves the Arrival-Date line out
    // rather than printing a date from 1970.
    frame.arrival = 0;
    frame.domainName = "";  // every domain local: the host's name signs it
    // Lifetimes round down to a whole unit: 90 seconds reads as "1 minute", in the singular.
    message.lifetimeSeconds = 90;
    const std::string one =
        FormatDeliveryReport(frame, message, {{2, "d@x.net", "", "", true}}, "");
    EXPECT_NE(one.find("\r\nFrom: MAILER-DAEMON@mx.example.com\r\n"), std::string::npos);
    EXPECT_NE(one.find("delivered to this recipient:\r\n\r\n<d@x.net>\r\n"
                       "    gave up after 1 minute of trying\r\n"),
              std::string::npos)
        << one;
    EXPECT_EQ(one.find("Arrival-Date"), std::string::npos);
    // An empty reply and an empty host drop their lines altogether; a field with no value after it
    // never appears. The status is still given, since expiry alone decides it.
    EXPECT_EQ(one.find("Diagnostic-Code"), std::string::npos);
    EXPECT_EQ(one.find("Remote-MTA"), std::string::npos);
    EXPECT_NE(one.find("Status: 4.4.7\r\n"), std::string::npos);
}

// Three things pick the wording: whether the recipient expired, whether the reply starts with an
// SMTP code, and whether a host is known. Expiry comes first, so "451 4.7.1 later" is told as the
// last attempt and not as a plain refusal. Text without a code came from no server and is
// introduced by "failed:" instead of "replied".
TEST(NoticeDsnText, EachRecipientsLineSaysWhatHappened) {
    struct Case {
        const char* reply;
        const char* mta;
        bool expired;
        const char* line;
    } cases[] = {
        {"550 5.1.1 no such user", "mx.x.net", false, "mx.x.net replied: 550 5.1.1 no such user"},
        {"554 go away", "", false, "the exchanger replied: 554 go away"},
        {"domain does not exist", "", false, "failed: domain does not exist"},
        {"", "", false, "failed (no reason is known)"},
        {"451 4.7.1 later", "mx.x.net", true,
         "gave up after 2 hours; the last attempt (mx.x.net): 451 4.7.1 later"},
        {"connection refused", "", true,
         "gave up after 2 hours; the last attempt: connection refused"},
        {"", "", true, "gave up after 2 hours of trying"},
    };
    for (const Case& c : cases) {
        // 7259 seconds must read as "2 hours"; the odd 59 seconds are dropped.
        FailedMessage message{"B0000000042.RCP", "a@example.org", "", 0, 2 * 3600 + 59};
        const std::string text =
            FormatDeliveryReport(Frame(), message, {{1, "b@x.net", c.reply, c.mta, c.expired}}, "");
        // The address line before and the empty line after are part of the search, so the reason
        // has to fill exactly one line under its own recipient.
        EXPECT_NE(text.find("\r\n<b@x.net>\r\n    " + std::string(c.line) + "\r\n\r\n"),
                  std::string::npos)
            << c.line << "\n"
            << text;
    }
}

// An enhanced code counts only if it follows a three-digit 4xx or 5xx code, has the same class and
// has parts of at most three digits. "556 5.1.10" passes; "550 4.1.1" disagrees in class and falls
// back to the reply's first digit, 5.0.0. A usable reply code outranks expiry, so "421 closing"
// gives 4.0.0. Without one, expiry gives 4.4.7 and everything else 5.0.0, even after a 250,
// because a failed recipient cannot carry a success status.
TEST(NoticeDsnStatus, FromTheReplyOrTheOutcome) {
    struct Case {
        const char* reply;
        bool expired;
        const char* status;
    } cases[] = {
        {"550 5.1.1 no such user", false, "5.1.1"},
        {"451 4.7.1 greylisted, try again", true, "4.7.1"},
        {"556 5.1.10 null MX", false, "5.1.10"},
        {"554-5.7.1 first line 554 5.7.1 second", false, "5.7.1"},
        {"550 no enhanced code", false, "5.0.0"},
        {"421 closing", true, "4.0.0"},
        {"550 4.1.1 class disagrees", false, "5.0.0"},
        {"550 5.1.1234 too long a part", false, "5.0.0"},
        {"550 5.1.1x glued", false, "5.0.0"},
        {"550", false, "5.0.0"},
        {"250 ok (refused later)", false, "5.0.0"},
        {"5500 not a code", false, "5.0.0"},
        {"no answer from any name server", true, "4.4.7"},
        {"domain does not exist", false, "5.0.0"},
        {"", false, "5.0.0"},
        {"", true, "4.4.7"},
    };
    for (const Case& c : cases) {
        FailedRecipient recipient{1, "b@x", c.reply, "", c.expired};
        EXPECT_EQ(DsnStatusOf(recipient), c.status) << c.reply << " expired=" << c.expired;
    }
}

// Return path, reply, host name and quoted headers all come from outside, and here each tries to
// break the report's structure: by starting a new header, by overlong or unprintable text, or by
// containing the boundary.
TEST(NoticeDsnBounds, HostileRepliesAddressesAndHeadersStayInBounds) {
    FailedMessage message{"B0000000042.RCP", "a@example.org\r\nBcc: x@y", "", 0, 0};
    // CR and LF each turn into one space, hence the two spaces before "Injected" further down, and
    // the bytes 0x01 and 0xff each turn into a question mark.
    std::string reply = "550 5.7.1 bad\r\nInjected: yes\x01\xff";
    reply += std::string(2000, 'z');
    // The first boundary the report would take, inside the quoted headers.
    const std::string headers =
        "Subject: caf\xc3\xa9\r\nX-Trap: --=_report_1797649965_42\r\n"
        "X-Trap2: --=_report_1797649965_42.1\r\n";
    const std::string text =
        FormatDeliveryReport(Frame(), message, {{1, "b@x\r\n.", reply, "mx\r\n"}}, headers);

    // The plain boundary and the one ending in ".1" both occur in the quoted headers, so the
    // search for a free one moves on to ".2". A boundary found inside a part would end that part
    // early.
    EXPECT_NE(text.find("boundary=\"=_report_1797649965_42.2\""), std::string::npos);
    // Every line the report makes is printable ASCII and short; only the
    // quoted headers carry 8-bit bytes, and say so.
    const std::string ours = text.substr(0, text.find("X-Trap"));
    // The checked stretch ends at X-Trap and so still takes in the quoted Subject line. The byte
    // check stops where that line begins, which is why its two 8-bit bytes are not reported; the
    // line-end and length checks run on.
    size_t lineStart = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(ours[i]);
        if (c == '\n') {
            // A line feed at index 0 would make the look at the byte before it wrap around, so the
            // test stops first.
            ASSERT_GT(i, 0u);
            ASSERT_EQ(ours[i - 1], '\r') << i;
            // 998 is the mail format's limit for a line without its CRLF. The difference counts
            // the CR as well, so this is one byte stricter.
            EXPECT_LE(i - lineStart, 998u);
            lineStart = i + 1;
        } else if (c != '\r' && c != '\t' && !(c >= 0x20 && c < 0x7f) &&
                   i < text.find("Subject: caf")) {
            ADD_FAILURE() << "byte " << int(c) << " at " << i;
        }
    }
    EXPECT_EQ(text.find("\r\nInjected"), std::string::npos);
    EXPECT_EQ(text.find("\r\nBcc"), std::string::npos);
    EXPECT_NE(text.find("Diagnostic-Code: smtp; 550 5.7.1 bad  Injected: yes??zzz"),
              std::string::npos);
    const size_t diag = text.find("Diagnostic-Code: smtp; ");
    // "Diagnostic-Code: smtp; " is 23 characters long, so the reply fills exactly the allowed
    // length: the text is cut at the limit and nothing is added to mark the cut.
    EXPECT_EQ(text.find("\r\n", diag) - diag, 23 + kMaxNoticeReplyText);
    // A report names at most kMaxNoticeRecipients and counts the rest.
    std::vector<FailedRecipient> many;
    for (size_t i = 0; i < kMaxNoticeRecipients + 5; ++i) {
        many.push_back({static_cast<int>(i + 1), "r" + std::to_string(i) + "@x.net", "550 no"});
    }
    const std::string crowd = FormatDeliveryReport(Frame(), message, many, "");
    size_t named = 0;
    // Each search starts one character past the last hit; without the step the loop would find the
    // same recipient for ever.
    for (size_t at = 0; (at = crowd.find("\r\nFinal-Recipient: ", at)) != std::string::npos; ++at) {
        ++named;
    }
    EXPECT_EQ(named, kMaxNoticeRecipients);
    EXPECT_NE(crowd.find("\r\n... and 5 more.\r\n"), std::string::npos);
    // 8-bit bytes in the quoted headers: the report declares 8bit.
    EXPECT_NE(text.find("\r\nContent-Transfer-Encoding: 8bit\r\n\r\nThis is a MIME"),
              std::string::npos);
    EXPECT_NE(text.find("Content-Type: text/rfc822-headers\r\nContent-Description: Undelivered "
                        "message headers\r\nContent-Transfer-Encoding: 8bit\r\n"),
              std::string::npos);
}

TEST_F(NoticeDsn, QueuedInTheSpoolFromTheNullSenderToAnySender) {
    WriteTextFile(world.Spool("B0000000042.MSG"),
                  "Received: from c\r\n\tby mx\r\nSubject: hello\r\n\r\nbody text\r\n.\r\n");
    // A remote sender and a local one: both get the report by the spool.
    for (const char* sender : {"x@example.org", "a@example.com"}) {
        // Taken anew for each sender, because the first sender's report stays in the spool and
        // would otherwise count as added in the second round.
        std::set<std::string> before = SpoolNames();
        FailedMessage message{"B0000000042.RCP", sender, world.Spool("B0000000042.MSG"), kArrival};
        EXPECT_TRUE(MakeFailureNotice(&world.context, message, {{1, "b@example.net", "550 no"}}));
        std::set<std::string> added;
        for (const std::string& name : SpoolNames()) {
            if (before.count(name) == 0) {
                added.insert(name);
            }
        }
        ASSERT_EQ(added.size(), 2u) << sender;
        // A stem is "B" and ten digits, 11 characters. Both new names must share it, since body
        // and envelope are paired by name.
        const std::string stem = added.begin()->substr(0, 11);
        EXPECT_EQ(added, (std::set<std::string>{stem + ".MSG", stem + ".RCP"}));
        // The Return-path line is there but empty. That is what keeps a report that fails in its
        // turn from causing another one. The ID uses the same stem as the file names and appears
        // again in the body.
        EXPECT_EQ(ReadTextFile(world.Spool(stem + ".RCP")),
                  "Message-ID: <" + stem +
                      "@mx.example.com>\r\nReturn-path: \r\nRecipient: " + sender + "\r\n");
        const std::string body = ReadTextFile(world.Spool(stem + ".MSG"));
        EXPECT_NE(
            body.find("\r\nFrom: MAILER-DAEMON@example.com\r\nTo: " + std::string(sender) + "\r\n"),
            std::string::npos);
        EXPECT_NE(body.find("\r\nMessage-ID: <" + stem + "@mx.example.com>\r\n"),
                  std::string::npos);
        EXPECT_NE(body.find("Arrival-Date: Mon, 14 Dec 2026 01:02:03 +0000\r\n"),
                  std::string::npos);
        // The header block, not the text after it.
        EXPECT_NE(body.find("\r\n\r\nReceived: from c\r\n\tby mx\r\nSubject: hello\r\n\r\n--"),
                  std::string::npos);
        EXPECT_EQ(body.find("body text"), std::string::npos);
        EXPECT_TRUE(body.ends_with("--\r\n.\r\n"));
        // Both files hold parts of private mail, so only their owner may read or write them.
        EXPECT_EQ(CDeliveryWorld::Mode(world.Spool(stem + ".MSG")), 0600u);
        EXPECT_EQ(CDeliveryWorld::Mode(world.Spool(stem + ".RCP")), 0600u);
    }
    EXPECT_EQ(SpoolNames(),
              (std::set<std::string>{"B0000000042.MSG", "B0000000043.MSG", "B0000000043.RCP",
                                     "B0000000044.MSG", "B0000000044.RCP"}));
    EXPECT_TRUE(gEvents.empty());
}

TEST_F(NoticeDsn, TakesTheCounterAndSkipsNumbersInUse) {
    // Static, so the lambda can use it without a capture. It is set in a statement of its own
    // because the initializer runs just once per process, and a repeated run would start from the
    // old value.
    static int32_t next;
    next = 7;
    world.site->nextMessageNumber = [] { return next++; };
    // Number 7 is taken by a body alone and 8 by an envelope alone. Either half blocks the number;
    // using 7 or 8 would overwrite a file or join two unrelated halves.
    WriteTextFile(world.Spool("B0000000007.MSG"), "Subject: taken\r\n\r\n.\r\n");
    WriteTextFile(world.Spool("B0000000008.RCP"), "Return-path: q@r\r\n");
    FailedMessage message{"B0000000001.RCP", "x@example.org", world.Spool("B0000000001.MSG")};
    EXPECT_TRUE(MakeFailureNotice(&world.context, message, {{1, "b@example.net", "550 no"}}));
    EXPECT_TRUE(std::filesystem::exists(world.Spool("B0000000009.RCP")));
    // Three draws, 7, 8 and 9, leave the counter at 10: a number in use is passed over with one
    // draw each.
    EXPECT_EQ(next, 10);
    // No body to quote: the report goes with an empty headers part.
    const std::string body = ReadTextFile(world.Spool("B0000000009.MSG"));
    // The first CRLF ends the description, the second is the empty line that closes the part's
    // headers, and the third belongs to the boundary after it. Nothing lies between them.
    EXPECT_NE(body.find("Content-Type: text/rfc822-headers\r\nContent-Description: Undelivered "
                        "message headers\r\n\r\n\r\n--"),
              std::string::npos);
}

// The cases fail one step each on the way to a durable report: body written, body synced, envelope
// put under its final name, directory synced. Success may be reported only after the last, since
// the caller relies on the sender having been told.
TEST_F(NoticeDsn, AReportThatCannotBeMadeDurableLeavesNothingAndIsLogged) {
    using Op = platform::testing::FaultInjector::Op;
    WriteTextFile(world.Spool("B0000000042.MSG"), "Subject: x\r\n\r\n.\r\n");
    struct Case {
        const char* label;
        Op op;
        const char* pathPart;
    } cases[] = {
        {"the body's write", Op::kWrite, "B0000000043.MSG"},
        {"the body's sync", Op::kSync, "B0000000043.MSG"},
        {"the envelope's link or rename", Op::kLink, "B0000000043.RCP"},
        {"the spool's sync", Op::kSyncDirectory, "incoming"},
    };
    for (const Case& c : cases) {
        gEvents.clear();
        platform::testing::FaultInjector faults;
        faults.FailNext(c.op, c.pathPart);
        // The envelope may get its name by a link or by a rename. With both armed the step fails
        // whichever is used, even if one serves as fallback for the other.
        if (c.op == Op::kLink) {
            faults.FailNext(Op::kRename, c.pathPart);
        }
        FailedMessage message{"B0000000042.RCP", "x@example.org", world.Spool("B0000000042.MSG")};
        EXPECT_FALSE(MakeFailureNotice(&world.context, message, {{1, "b@example.net", "550 no"}}))
            << c.label;
        // This holds for the last case too, where both files already have their names when the
        // directory's sync fails: they must be taken away again, or a report called failed would
        // still go out.
        EXPECT_EQ(SpoolNames(), std::set<std::string>{"B0000000042.MSG"}) << c.label;
        ASSERT_EQ(gEvents.size(), 1u) << c.label;
        EXPECT_TRUE(gEvents[0].second);
        EXPECT_NE(gEvents[0].first.find("to b@example.net failed, and no delivery report could be "
                                        "queued for the sender \"x@example.org\""),
                  std::string::npos)
            << gEvents[0].first;
    }
}

TEST_F(NoticeDsn, HeaderBlockIsCutAtALineEndWithinItsBound) {
    struct Case {
        const char* label;
        std::string text;
        std::string quoted;
    };
    // Valid header lines whose total passes the limit by at least 5000 bytes, so the cut has to
    // fall among them and not at the empty line.
    std::string manyLines;
    for (int i = 0; manyLines.size() < kMaxNoticeHeaderBytes + 5000; ++i) {
        manyLines += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
    }
    // Works out the expected cut separately: the longest run of whole lines that is no longer than
    // the limit. A line ending exactly on the limit is still kept. Every line here ends in CRLF,
    // so the find cannot miss.
    std::string withinBound;
    for (size_t at = 0; at < manyLines.size();) {
        const size_t end = manyLines.find("\r\n", at) + 2;
        if (end > kMaxNoticeHeaderBytes) {
            break;
        }
        withinBound = manyLines.substr(0, end);
        at = end;
    }
    // A line too long to fit is left out whole; half a header line would pass for a complete one.
    const std::string oneHugeLine = "X-Huge: " + std::string(kMaxNoticeHeaderBytes + 10, 'h');
    const Case cases[] = {
        {"ends at the empty line", "A: 1\r\n B\r\nC : 2\r\n\r\nD: 3\r\n\r\n.\r\n",
         "A: 1\r\n B\r\nC : 2\r\n"},
        {"bare LF lines gain their CR", "A: 1\nB: 2\n\nbody\n", "A: 1\r\nB: 2\r\n"},
        {"ends at a line that is no header", "A: 1\r\nnot a header\r\nB: 2\r\n\r\n", "A: 1\r\n"},
        {"a colon first is no field", "A: 1\r\n: x\r\n\r\n", "A: 1\r\n"},
        {"no header at all", "\r\nbody\r\n.\r\n", ""},
        {"cut at the last whole line within the bound", manyLines + "\r\nbody\r\n", withinBound},
        {"one line longer than the bound", "A: 1\r\n" + oneHugeLine + "\r\n\r\n", "A: 1\r\n"},
    };
    // Goes up twice per case: the failed message takes 101 and its report 102, then 103 and 104,
    // and so on. Seven cases end at 114, so the number keeps the three digits that the fixed
    // prefix needs.
    int number = 100;
    for (const Case& c : cases) {
        ++number;
        const std::string stem = "B0000000" + std::to_string(number);
        WriteTextFile(world.Spool(stem + ".MSG"), c.text);
        FailedMessage message{stem + ".RCP", "x@example.org", world.Spool(stem + ".MSG")};
        ASSERT_TRUE(MakeFailureNotice(&world.context, message, {{1, "b@example.net", "550 no"}}))
            << c.label;
        ++number;
        const std::string report =
            ReadTextFile(world.Spool("B0000000" + std::to_string(number) + ".MSG"));
        const std::string marker = "Undelivered message headers\r\n\r\n";
        const size_t start = report.find(marker) + marker.size();
        // The last boundary in the report closes the headers part, and the CRLF before it belongs
        // to the boundary, not to the quoted text. With nothing quoted, start and end are equal;
        // the check that follows keeps the subtraction from wrapping.
        const size_t end = report.rfind("\r\n--=_report_");
        ASSERT_LE(start, end) << c.label;
        EXPECT_EQ(report.substr(start, end - start), c.quoted) << c.label;
        EXPECT_LE(end - start, kMaxNoticeHeaderBytes) << c.label;
    }
    // Shows that the limit really cut something; were the two equal, the case above would prove
    // nothing.
    EXPECT_LT(withinBound.size(), manyLines.size());
}

// Answering a message with an empty return path could set two systems bouncing at each other, so
// the rule holds whatever form is set.
TEST_F(NoticeDsn, EmptyReturnPathGetsNoNoticeInEitherForm) {
    WriteTextFile(world.Spool("B0000000042.MSG"), "Subject: a bounce\r\n\r\n.\r\n");
    for (auto form : {MailSettings::NoticeForm::kDsn, MailSettings::NoticeForm::kClassic}) {
        UseForm(form);
        gEvents.clear();
        FailedMessage message{"B0000000042.RCP", "", world.Spool("B0000000042.MSG")};
        EXPECT_FALSE(MakeFailureNotice(
            &world.context, message,
            {{1, "b@example.net", "550 5.1.1 no such user"}, {2, "a@example.com", ""}}));
        // The listing covers the whole world, not just the spool, so a classic notice written
        // straight into a mailbox would be noticed too.
        EXPECT_EQ(world.Entries(), (std::set<std::string>{"Mail/", "Mail/incoming/",
                                                          "Mail/incoming/B0000000042.MSG"}));
        // One event per failed recipient, also for the one whose reply is empty.
        ASSERT_EQ(gEvents.size(), 2u);
        EXPECT_EQ(gEvents[0].first, "Delivery of " + world.Spool("B0000000042.MSG") +
                                        " to b@example.net failed (550 5.1.1 no such user); the "
                                        "message has the empty return path, so no failure notice "
                                        "is made");
        // Logged as information: leaving the notice out is the rule here. A notice that was due
        // but could not be made is logged as an error.
        EXPECT_FALSE(gEvents[0].second);
    }
}

// The classic form skips the spool and writes one file per failed recipient into the sender's
// mailbox, named after the message and the recipient's number: 2 gives "_002", 4 gives "_004". The
// reply text is not used.
TEST_F(NoticeDsn, ClassicFormIsTheOldNoticeThroughTheNewCall) {
    UseForm(MailSettings::NoticeForm::kClassic);
    FailedMessage message{"B0000000042.RCP", "a@example.com", world.Spool("B0000000042.MSG")};
    EXPECT_TRUE(MakeFailureNotice(&world.context, message,
                                  {{2, "b@example.net", "550 ignored"}, {4, "c@example.net"}}));
    for (const char* name : {"B0000000042_002.msg", "B0000000042_004.msg"}) {
        const std::string text = ReadTextFile(world.Path(std::string("a/MAILBOX/") + name));
        // Index 14 is the last digit of the recipient number: "B" and ten digits fill 0 to 10, the
        // underscore is 11.
        const std::string recipient = name[14] == '2' ? "b@example.net" : "c@example.net";
        // The same bytes as the notice of old, apart from its Date line.
        const std::string old =
            FormatFailureNotice({}, "", "example.com", "a@example.com", recipient);
        // Date is the first line, so comparing from the first CRLF leaves out just the part that
        // depends on the clock.
        EXPECT_EQ(text.substr(text.find("\r\n")), old.substr(old.find("\r\n"))) << name;
    }
    EXPECT_TRUE(gEvents.empty());
    // A sender who is no local account: no notice, and the event log says so.
    message.returnPath = "x@example.org";
    EXPECT_FALSE(MakeFailureNotice(&world.context, message, {{1, "b@example.net"}}));
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_TRUE(gEvents[0].second);
    EXPECT_NE(gEvents[0].first.find("no failure notice could be written for the sender "
                                    "\"x@example.org\""),
              std::string::npos);
    EXPECT_EQ(SpoolNames(), std::set<std::string>{});
}

// Message 42 reaches bob and fails for ghost, so a gets a report. Message 50 fails and its report
// goes to ghost, where it fails as well and ends there. Message 60 has no return path and is only
// logged.
TEST_F(NoticeDsn, TheWatcherDeliversReportsAndNeverAnswersOne) {
    // ghost is no account: its delivery fails here, at once.
    world.Queue("B0000000042.RCP",
                "Message-ID: <B0000000042@mx.example.com>\r\nReturn-path: a@example.com\r\n"
                "Recipient: ghost@example.com\r\nRecipient: bob@example.com\r\n",
                "B0000000042.MSG", "Subject: to a ghost\r\n\r\nhi\r\n.\r\n");
    // A report's own failure, and a bounce's: no notice of either.
    world.Queue("B0000000050.RCP",
                "Message-ID: <B0000000050@mx.example.com>\r\nReturn-path: ghost@example.com\r\n"
                "Recipient: nobody@example.com\r\n",
                "B0000000050.MSG", "Subject: from a ghost\r\n\r\nhi\r\n.\r\n");
    world.Queue("B0000000060.RCP",
                "Message-ID: <B0000000060@mx.example.com>\r\nReturn-path: \r\n"
                "Recipient: nobody@example.com\r\n",
                "B0000000060.MSG", "Subject: a bounce\r\n\r\nhi\r\n.\r\n");
    // One scan is not counted on: reports are queued as spool messages themselves and have to be
    // picked up and delivered, or fail, in their turn.
    for (int scan = 0; scan < 4; ++scan) {
        ScanSpool(&world.context);
    }
    EXPECT_EQ(SpoolNames(), std::set<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(world.Path("bob/MAILBOX/B0000000042.msg")));
    // a's report came by the spool, under the next number.
    const std::string report = ReadTextFile(world.Path("a/MAILBOX/B0000000061.msg"));
    EXPECT_TRUE(report.starts_with("Date: ")) << report;
    EXPECT_NE(report.find("\r\nFinal-Recipient: rfc822; ghost@example.com\r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\nSubject: to a ghost\r\n"), std::string::npos);
    // A failed delivery must not create a directory for an account that does not exist.
    EXPECT_EQ(world.Entries().count("ghost/"), 0u);
    // Told to nobody: the bounce's failure and that of the report to ghost.
    int untold = 0;
    for (const auto& [text, isError] : gEvents) {
        // The comparison gives true or false and adds 1 or 0, so this counts the matching events.
        untold += text.find("the empty return path, so no failure notice") != std::string::npos;
    }
    EXPECT_EQ(untold, 2) << ::testing::PrintToString(gEvents);
}

}  // namespace
