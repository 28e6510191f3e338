// Message intake against hostile texts: where the text ends (never inside
// a line, so nothing after it runs as commands), the size limit and the
// count of trace fields, and what a refused text leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "smtp_testutil.h"

namespace {

using smtptest::CSmtpFixture;

// Each SmtpHostileIntake test plays a scripted client through the fixture's Talk, or through
// Connect when it must look at the spool in mid-session, and compares the exact reply stream with
// what is left in the spool. The expected streams are joined from the constants below, so a
// command wrongly run out of a text shows as extra replies. A session's first message takes number
// 42, so loops that queue under it delete the pair before their next case. The last test needs no
// session: it loads the size limit from a config file.
const std::string kGreeting = "220 Harbor Gate Version 2.6 (R.K) Ready\r\n";
const std::string kTransaction =
    "MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.com>\r\nDATA\r\n";
const std::string kOpened = "250 OK\r\n250 OK\r\n354 OK\r\n";
// Built from kOpened, which must stay above it: constants of one file are initialised from top to
// bottom.
const std::string kAccepted = kOpened + "250 Message received OK\r\n";
const std::string kEnvelope =
    "Message-ID: <B0000000042@mx.example.com>\r\nReturn-path: a@example.org\r\n"
    "Recipient: bob@example.com\r\n";
// What a smuggler hides in the text: a second transaction with a forged
// sender, which runs as commands if the text is taken to end before it.
const std::string kForged =
    "MAIL FROM:<boss@example.com>\r\nRCPT TO:<carol@example.com>\r\nDATA\r\n"
    "Subject: forged\r\n\r\nforged\r\n";

// Polls until `condition` holds; fails after a bound far above any wait.
void WaitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        // ASSERT_LT leaves this function alone, not the calling test, which runs on after a
        // time-out and still reaches its clean-up.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class SmtpHostileIntake : public ::testing::Test, public CSmtpFixture {
  protected:
    void Limit(uint64_t bytes) {
        // Changes a copy and swaps the pointer, so a holder of the old settings object sees no
        // change.
        auto settings = std::make_shared<MailSettings>(*site->settings);
        settings->maxMessageSize = bytes;
        site->settings = settings;
    }
    void ExpectNothingQueued() { EXPECT_EQ(SpoolNames(), std::vector<std::string>{}); }
};

// The cases put the dot line where a reader of 1024-byte pieces could lose track of line starts.
// After 1023 bytes of y the CR fills the piece and the LF opens the next one, yet the dot behind
// it must still end the text. A dot with a bare CR or LF on either side is ordinary text.
TEST_F(SmtpHostileIntake, TheTextEndsOnlyAtALineOfOneDot) {
    // Fills one piece exactly, so what follows it starts a new piece without starting a line.
    const std::string kilo(1024, 'x');
    struct Case {
        const char* label;
        std::vector<std::string> segments;  // after DATA; QUIT follows the last
        // Set where the stored bytes differ from those sent: at the start of a line ..z loses a
        // dot and becomes .z, while ..z after 1024 bytes of the same line keeps both.
        std::string stored;                 // empty: the text as sent
        bool nameFound = true;
    } cases[] = {
        {"a forged message after a dot line that begins no line",
         {"Subject: real\r\n\r\n" + kilo + ".\r\n" + kForged + ".\r\n"}},
        {"a dot line at the second piece boundary", {kilo + kilo + ".\r\nmore\r\n.\r\n"}},
        {"a bare LF ending a full piece, then a dot line",
         {std::string(1023, 'x') + "\n.\r\n" + kForged + ".\r\n"}},
        {"a bare CR ending a full piece, then a dot line",
         {std::string(1023, 'x') + "\r.\r\n" + kForged + ".\r\n"}},
        {"a last line of 1023 bytes", {std::string(1023, 'y') + "\r\n.\r\n"}},
        {"a last line of 1023 + 1024 bytes", {std::string(2047, 'y') + "\r\n.\r\n"}},
        {"a 1023-byte line whose CR and LF arrive apart",
         {std::string(1023, 'y') + "\r", "\n.\r\n"}},
        {"the line after a 1023-byte line begins a line",
         {std::string(1023, 'y') + "\r\n..z\r\n.\r\n"},
         std::string(1023, 'y') + "\r\n.z\r\n.\r\n"},
        {"a piece inside a line keeps its dots", {kilo + "..z\r\n.\r\n"}},
        {"a piece inside a line is no subject", {kilo + "subject: z\r\n.\r\n"}, "", false},
        {"LF dot LF", {"hi\n.\n" + kForged + ".\r\n"}},
        {"LF dot CR LF", {"hi\n.\r\n" + kForged + ".\r\n"}},
        {"CR LF dot LF", {"hi\r\n.\n" + kForged + ".\r\n"}},
        {"CR dot CR LF", {"hi\r.\r\n" + kForged + ".\r\n"}},
        {"CR dot CR", {"hi\r.\r" + kForged + ".\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // With no name found, a line that starts with subject: is stored with a (spam) mark. The
        // one case that clears the name shows that a piece inside a line gets none.
        smtptest::fakeName = c.nameFound ? std::optional<std::string>("c.example") : std::nullopt;
        std::vector<std::string> segments = c.segments;
        std::string sent;
        for (const std::string& s : segments) {
            sent += s;
        }
        // Added after the text was summed into sent, so the commands stay out of the expected
        // file. With a single segment, front and back are the same string, which takes both
        // additions.
        segments.front() = kTransaction + segments.front();
        segments.back() += "QUIT\r\n";
        // The address is not a private one: private clients get no marks even without a name, and
        // the subject case would then prove nothing.
        auto out = Talk(segments, "192.0.2.7");
        // One acceptance, then the answer to QUIT: had the text ended early, the forged commands
        // would have added replies of their own.
        EXPECT_EQ(out.replies, kGreeting + kAccepted + "221 OK\r\n");
        EXPECT_EQ(SpoolNames(), (std::vector<std::string>{"B0000000042.MSG", "B0000000042.RCP"}));
        EXPECT_EQ(File("B0000000042.MSG"), c.stored.empty() ? sent : c.stored);
        EXPECT_EQ(File("B0000000042.RCP"), kEnvelope);
        // A pair left here would make the next session skip to a higher number, and the names
        // checked above would not match.
        std::filesystem::remove(spool + "/B0000000042.MSG");
        std::filesystem::remove(spool + "/B0000000042.RCP");
    }
}

TEST_F(SmtpHostileIntake, SizeLimit) {
    const std::string line = std::string(62, 'z') + "\r\n";  // 64 bytes
    const std::string text4k = [&] {
        std::string t;
        // 64 lines of 64 bytes give exactly 4096, so the text reaches the limit at the end of a
        // line.
        while (t.size() < 4096) {
            t += line;
        }
        return t;
    }();
    struct Case {
        const char* label;
        // In bytes; 0 switches the check off, as the last case shows with 1048578 bytes.
        uint64_t limit;
        std::string text;  // before the end-of-data line
        bool stored;
    } cases[] = {
        {"at the limit", 4096, text4k, true},
        {"one byte over", 4096, text4k + "z", false},
        {"far over", 4096, std::string(1 << 20, 'z') + "\r\n", false},
        {"no limit", 0, std::string(1 << 20, 'z') + "\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Limit(c.limit);
        // The end-of-data line is not counted: 4096 bytes pass although it follows them. A text
        // ending in z gets a CR LF first, as the dot would otherwise continue its line.
        auto out = Talk(
            {kTransaction + c.text + (c.text.ends_with("\n") ? "" : "\r\n") + ".\r\nQUIT\r\n"});
        if (c.stored) {
            EXPECT_EQ(out.replies, kGreeting + kAccepted + "221 OK\r\n");
            EXPECT_EQ(SpoolNames(),
                      (std::vector<std::string>{"B0000000042.MSG", "B0000000042.RCP"}));
        } else {
            // The refusal takes the place of the final 250 and QUIT is still answered, so the
            // oversize text was read to its end and none of it ran as commands.
            EXPECT_EQ(out.replies, kGreeting + kOpened + "552 NG\r\n221 OK\r\n");
            ExpectNothingQueued();
        }
        EXPECT_EQ(out.code, 9);
        // Removing a file that does not exist is no error, so this serves the refused cases too.
        std::filesystem::remove(spool + "/B0000000042.MSG");
        std::filesystem::remove(spool + "/B0000000042.RCP");
    }
}

TEST_F(SmtpHostileIntake, OversizeTextIsDroppedWhileItArrives) {
    // A named body file shows when its bytes are given back.
    platform::AllowUnnamedFiles(false);
    Limit(4096);
    // The session waits on the client while the test looks at the spool.
    record.waitMs = 10000;
    auto client = Connect();
    client->Send(kTransaction);
    client->ReadUntil("354 OK\r\n");
    // Without seeing the file first, its absence later would prove nothing.
    WaitFor([&] { return Exists("B0000000042.MSG"); });
    client->Send(std::string(3000, 'z'));
    // Brings the total from 3000 to 6000 bytes, past the limit of 4096, before any line has ended.
    client->Send(std::string(3000, 'z'));
    // Still in the middle of the text: nothing of it is on disk any more.
    WaitFor([&] { return !Exists("B0000000042.MSG"); });
    // The text ends only now, so the 552 below answers a text whose file had already gone.
    client->Send("\r\n.\r\nQUIT\r\n");
    auto out = client->Finish();
    // The setting outlives the test, so it is put back for those that follow.
    platform::AllowUnnamedFiles(true);
    EXPECT_EQ(out.replies, kGreeting + kOpened + "552 NG\r\n221 OK\r\n");
    ExpectNothingQueued();
}

// Thirty Received fields pass and the thirty-first is refused with 554. The name counts in any
// case, but only where it starts a header line: the folded case sends 90 lines and still has 30
// fields.
TEST_F(SmtpHostileIntake, TraceFieldCount) {
    auto fields = [](int n, const std::string& field) {
        std::string t;
        for (int i = 0; i < n; ++i) {
            t += field;
        }
        return t;
    };
    const std::string received = "Received: from a by b; Mon, 1 Jan 2026 00:00:00 +0000\r\n";
    struct Case {
        const char* label;
        std::string text;
        bool stored;
    } cases[] = {
        {"30 fields", fields(30, received) + "\r\nbody\r\n", true},
        {"31 fields", fields(31, received) + "\r\nbody\r\n", false},
        {"31 fields in any case and with a blank before the colon",
         fields(15, "RECEIVED: x\r\n") + fields(16, "received : x\r\n") + "\r\n", false},
        {"folded fields count once",
         fields(30, "Received: from a\r\n\tby b\r\n  with c\r\n") + "\r\n", true},
        {"the body's lines are not counted", "Subject: s\r\n\r\n" + fields(31, received), true},
        {"other names are not counted",
         fields(30, received) + fields(5, "Received-SPF: pass\r\nX-Received: x\r\n") + "\r\n",
         true},
        {"a piece inside a line is no field", fields(31, std::string(1024, 'h') + received), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto out = Talk({kTransaction + c.text + ".\r\nQUIT\r\n"});
        if (c.stored) {
            EXPECT_EQ(out.replies, kGreeting + kAccepted + "221 OK\r\n");
            // Trace fields are counted, not removed: the file holds the text as sent.
            EXPECT_EQ(File("B0000000042.MSG"), c.text + ".\r\n");
        } else {
            EXPECT_EQ(out.replies, kGreeting + kOpened + "554 NG\r\n221 OK\r\n");
            ExpectNothingQueued();
        }
        std::filesystem::remove(spool + "/B0000000042.MSG");
        std::filesystem::remove(spool + "/B0000000042.RCP");
    }
}

// The refused text has used up number 42, and its sender and recipient are gone. The first case
// therefore queues under 43 for carol alone. In the second, RCPT TO finds no sender, gets 500 and
// ends the session with -4.
TEST_F(SmtpHostileIntake, ARefusedTextEndsItsTransaction) {
    Limit(100);
    const std::string big = std::string(200, 'z') + "\r\n.\r\n";
    struct Case {
        const char* label;
        std::string after;  // what the client sends after the refusal
        std::string replies;
        int code;
    } cases[] = {
        // The next transaction has only its own recipients.
        {"a new transaction",
         "MAIL FROM:<c@example.org>\r\nRCPT TO:<carol@example.com>\r\nDATA\r\nok\r\n.\r\nQUIT\r\n",
         kAccepted + "221 OK\r\n", 9},
        {"a recipient without a new sender", "RCPT TO:<carol@example.com>\r\n", "500 NGK\r\n", -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto out = Talk({kTransaction + big + c.after});
        EXPECT_EQ(out.replies, kGreeting + kOpened + "552 NG\r\n" + c.replies);
        EXPECT_EQ(out.code, c.code);
        EXPECT_FALSE(Exists("B0000000042.MSG"));
        EXPECT_FALSE(Exists("B0000000042.RCP"));
    }
    // Written by the first case and checked after the loop, since the second queues nothing. A
    // line for bob here would mean that the refused transaction lived on.
    EXPECT_EQ(File("B0000000043.RCP"),
              "Message-ID: <B0000000043@mx.example.com>\r\nReturn-path: c@example.org\r\n"
              "Recipient: carol@example.com\r\n");
    EXPECT_EQ(File("B0000000043.MSG"), "ok\r\n.\r\n");
}

// A negative value falls back to the default, one too large is cut to 2147483647, and 0 is kept,
// since it means no limit. An empty file gives 52428800, which is 50 * 1024 * 1024.
TEST(SmtpHostileIntakeSettings, MaxMessageSize) {
    struct Case {
        const char* config;
        uint64_t expected;
    } cases[] = {
        {"", 52428800},
        {"[config]\r\nmaxmessagesize=0\r\n", 0},
        {"[config]\r\nmaxmessagesize=1048576\r\n", 1048576},
        {"[config]\r\nmaxmessagesize=-5\r\n", MailSettings::kDefaultMaxMessageSize},
        {"[config]\r\nmaxmessagesize=99999999999\r\n", 2147483647},
    };
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    for (const Case& c : cases) {
        WriteTextFile(path, c.config);
        EXPECT_EQ(LoadMailSettings(path).maxMessageSize, c.expected) << c.config;
    }
}

}  // namespace
