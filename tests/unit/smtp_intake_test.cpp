// Message intake: the body file's bytes, the envelope file's bytes, when a
// message is queued and when nothing is, and the inbound log line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "smtp_testutil.h"
#include "smtpd/inlog.h"

namespace {

using smtptest::CSmtpFixture;

// Runs whole SMTP sessions against the fixture's site and compares replies, spool files and log
// lines with exact expected text. Talk sends a script and returns the outcome, while Connect keeps
// the session open for a look at the spool before QUIT. A message is two files sharing one number,
// .MSG for the body and .RCP for the envelope, and a refused or broken-off message must leave
// neither. The SmtpIntakeFiles tests repeat for each way of writing these files, and the last two
// tests call the log functions directly, without a session.
const std::string kGreeting = "220 Harbor Gate Version 2.6 (R.K) Ready\r\n";
const std::string kTransaction =
    "MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.com>\r\nDATA\r\n";
const std::string kAccepted = "250 OK\r\n250 OK\r\n354 OK\r\n250 Message received OK\r\n";

// gtest builds a new object for each test, so the fixture's members start afresh there, while the
// cases looped over inside one test share them.
class SmtpIntake : public ::testing::Test, public CSmtpFixture {};

TEST_F(SmtpIntake, BodyFileBytes) {
    // 1024 + 1024 + 952 bytes with the CR LF: three pieces, of which only
    // the first begins a line.
    std::string longLine = ".." + std::string(1022, 'a') + "subject:" + std::string(1016, 'b') +
                           ".." + std::string(948, 'c') + "\r\n";
    // The first piece loses one of its two dots. The second starts with subject: but gets no mark
    // although no name was found, and the third keeps both dots, since neither begins a line.
    std::string longStored = longLine.substr(1);
    // Bare LF text is one long line cut every 1024 bytes; here the second
    // piece starts with "..", but no line.
    std::string bareLf = std::string(1023, 'x') + "\n" + "..y\n";
    struct Case {
        const char* label;
        const char* peer;
        // What the lookup of the client's address yields; nullopt means that no name was found.
        std::optional<std::string> name;
        std::string text;
        // Includes the end-of-data line, which is stored too. Two dots at the start of a line
        // become one, while a single dot before other text stays, so ..abc and .abc both end as
        // .abc. The spam mark goes after the colon and its blanks, and a subject: line in the body
        // gets it as well.
        std::string stored;
    } cases[] = {
        {"dots", "192.0.2.7", "c.example", "..\r\n..abc\r\n.abc\r\n.\r\n",
         ".\r\n.abc\r\n.abc\r\n.\r\n"},
        {"spam marks when the name was not found", "192.0.2.7", std::nullopt,
         "Subject: Hi\r\nsubject:    x\r\nSubject:\r\nSUBJECT:Hi\r\nX-Subject: y\r\n"
         "Subject\r\n\r\nsubject: z\r\n.\r\n",
         "Subject: (spam)Hi\r\nsubject:    (spam)x\r\nSubject:(spam)\r\nSUBJECT:(spam)Hi\r\n"
         "X-Subject: y\r\nSubject\r\n\r\nsubject: (spam)z\r\n.\r\n"},
        {"no marks when the name was found", "192.0.2.7", "c.example",
         "Subject: Hi\r\n\r\nsubject: z\r\n.\r\n", "Subject: Hi\r\n\r\nsubject: z\r\n.\r\n"},
        {"no marks for a private client", "10.0.0.5", std::nullopt, "Subject: Hi\r\n.\r\n",
         "Subject: Hi\r\n.\r\n"},
        {"a long line in three pieces", "192.0.2.7", std::nullopt, longLine + ".\r\n",
         longStored + ".\r\n"},
        {"bare LF line endings", "192.0.2.7", "c.example", bareLf + "\r\n.\r\n",
         bareLf + "\r\n.\r\n"},
        {"empty text", "192.0.2.7", "c.example", ".\r\n", ".\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        smtptest::fakeName = c.name;
        auto out = Talk({kTransaction + c.text + "QUIT\r\n"}, c.peer);
        EXPECT_EQ(out.replies, kGreeting + kAccepted + "221 OK\r\n");
        EXPECT_EQ(File("B0000000042.MSG"), c.stored);
        // Frees number 42, which the next session uses again.
        std::filesystem::remove(spool + "/B0000000042.MSG");
        std::filesystem::remove(spool + "/B0000000042.RCP");
    }
}

// The sender is stored in lower case, and the recipients follow in the order of their commands.
TEST_F(SmtpIntake, EnvelopeFileBytes) {
    auto out =
        Talk({"MAIL FROM:<A@Example.ORG>\r\nRCPT TO:<bob@example.com>\r\n"
              "RCPT TO:<carol@example.com>\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n"});
    EXPECT_EQ(out.code, 9);
    EXPECT_EQ(File("B0000000042.RCP"),
              "Message-ID: <B0000000042@mx.example.com>\r\n"
              "Return-path: a@example.org\r\n"
              "Recipient: bob@example.com\r\n"
              "Recipient: carol@example.com\r\n");
    EXPECT_EQ(SpoolNames(), (std::vector<std::string>{"B0000000042.MSG", "B0000000042.RCP"}));
}

// DATA needs no MAIL FROM or RCPT TO before it: the message is accepted, and its envelope has an
// empty Return-path and no Recipient line.
TEST_F(SmtpIntake, DataInAnyStateQueuesAnEmptyEnvelope) {
    auto out = Talk({"DATA\r\nhi\r\n.\r\nQUIT\r\n"});
    EXPECT_EQ(out.replies, kGreeting + "354 OK\r\n250 Message received OK\r\n221 OK\r\n");
    EXPECT_EQ(File("B0000000042.RCP"),
              "Message-ID: <B0000000042@mx.example.com>\r\nReturn-path: \r\n");
}

TEST_F(SmtpIntake, MessageIsQueuedBeforeTheReply) {
    auto client = Connect();
    client->Send(kTransaction + "hello\r\n.\r\n");
    // Reading stops at the final reply and QUIT is not sent yet, so the files checked next cannot
    // be the work of the session's end.
    client->ReadUntil("250 Message received OK\r\n");
    // The connection is still open, and the pair is complete in the spool.
    EXPECT_EQ(SpoolNames(), (std::vector<std::string>{"B0000000042.MSG", "B0000000042.RCP"}));
    EXPECT_EQ(File("B0000000042.MSG"), "hello\r\n.\r\n");
    client->Send("QUIT\r\n");
    auto out = client->Finish();
    EXPECT_EQ(out.replies, kGreeting + kAccepted + "221 OK\r\n");
    EXPECT_EQ(out.code, 9);
}

TEST_F(SmtpIntake, PipelinedQuitAfterTheText) {
    // QUIT travels in the same segment as the text, so bytes read past the end-of-data line must
    // be kept for the command reader. If they were lost, the 221 would be missing.
    auto out = Talk({kTransaction + "x\r\n.\r\nQUIT\r\n"});
    EXPECT_EQ(out.replies, kGreeting + kAccepted + "221 OK\r\n");
    EXPECT_EQ(out.code, 9);
}

TEST_F(SmtpIntake, DisconnectMidTextLeavesNothing) {
    auto out = Talk({kTransaction + "Subject: cut\r\npartial"}, {}, "127.0.0.1", true);
    EXPECT_EQ(out.replies, kGreeting + "250 OK\r\n250 OK\r\n354 OK\r\n");
    // The same -1 that kNoInput puts in the log as err=-1: the session ended without QUIT, inside
    // a line of the text.
    EXPECT_EQ(out.code, -1);
    EXPECT_TRUE(SpoolNames().empty());
}

TEST_F(SmtpIntake, SecondTransactionTakesItsOwnNumber) {
    auto out = Talk({kTransaction + "first\r\n.\r\n" +
                     "MAIL FROM:<c@example.org>\r\nRCPT TO:<carol@example.com>\r\nDATA\r\n"
                     "second\r\n.\r\nQUIT\r\n"});
    EXPECT_EQ(out.replies, kGreeting + kAccepted + kAccepted + "221 OK\r\n");
    EXPECT_EQ(File("B0000000042.MSG"), "first\r\n.\r\n");
    EXPECT_EQ(File("B0000000043.MSG"), "second\r\n.\r\n");
    EXPECT_EQ(File("B0000000042.RCP"),
              "Message-ID: <B0000000042@mx.example.com>\r\nReturn-path: a@example.org\r\n"
              "Recipient: bob@example.com\r\n");
    EXPECT_EQ(File("B0000000043.RCP"),
              "Message-ID: <B0000000043@mx.example.com>\r\nReturn-path: c@example.org\r\n"
              "Recipient: carol@example.com\r\n");
    // Each message has its own log line; the connection's end writes the last.
    size_t second = out.logLine.find("\r\n") + 2;
    EXPECT_EQ(out.logLine.substr(0, 29), "<B0000000042@mx.example.com> ");
    EXPECT_EQ(out.logLine.substr(second, 29), "<B0000000043@mx.example.com> ");
    // Just the second transaction's addresses stand here, and the last one too is followed by a
    // blank.
    EXPECT_TRUE(out.logLine.ends_with(" c@example.org carol@example.com \r\n")) << out.logLine;
}

TEST_F(SmtpIntake, SecondTransactionTakesTheCountersNumber) {
    static int32_t counter;
    // Set here and not at the definition, because a static is initialised once, and a repeated run
    // of the test must start at 70 again.
    counter = 70;
    // The first message keeps 42, the number the connection came with. The counter supplies the
    // second message's number, 70.
    site->nextMessageNumber = [] { return counter++; };
    Talk({kTransaction + "first\r\n.\r\n" + kTransaction + "second\r\n.\r\nQUIT\r\n"});
    EXPECT_EQ(File("B0000000042.MSG"), "first\r\n.\r\n");
    EXPECT_EQ(File("B0000000070.MSG"), "second\r\n.\r\n");
}

// Every way of writing the spool files.
class SmtpIntakeFiles : public ::testing::TestWithParam<smtptest::IntakeWay>, public CSmtpFixture {
  protected:
    // The base classes are built before this body, so site exists, and both settings are in place
    // before the test opens a session.
    SmtpIntakeFiles() {
        platform::AllowUnnamedFiles(GetParam().unnamed);
        site->spoolCommitsInOrder = GetParam().inOrder;
    }
    // The unnamed-files setting is not part of the fixture and would carry over into later tests.
    ~SmtpIntakeFiles() override { platform::AllowUnnamedFiles(true); }
};

// Runs each TEST_P below once for each entry of kIntakeWays and lets IntakeWayName form the name
// of the run.
INSTANTIATE_TEST_SUITE_P(Ways, SmtpIntakeFiles, ::testing::ValuesIn(smtptest::kIntakeWays),
                         smtptest::IntakeWayName);

TEST_P(SmtpIntakeFiles, ExistingSpoolFilesAreNeverReplaced) {
    // A number is usable only if both its names are free: 42 has a body in the way and 43 an
    // envelope, so the new message goes to 44.
    WriteTextFile(spool + "/B0000000042.MSG", "old body");
    WriteTextFile(spool + "/B0000000043.RCP", "old envelope");
    auto out = Talk({kTransaction + "new\r\n.\r\nQUIT\r\n"});
    EXPECT_EQ(out.replies, kGreeting + kAccepted + "221 OK\r\n");
    EXPECT_EQ(File("B0000000042.MSG"), "old body");
    EXPECT_EQ(File("B0000000043.RCP"), "old envelope");
    EXPECT_EQ(File("B0000000044.MSG"), "new\r\n.\r\n");
    EXPECT_TRUE(Exists("B0000000044.RCP"));
    // The log names the number used in the end, not the 42 the session began with.
    EXPECT_EQ(out.logLine.substr(0, 14), "<B0000000044@m");
    // Counts each entry in the spool, the two old files and the new pair. A left-over temporary
    // file, or a body written under 43 and abandoned, would make it more.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spool),
                            std::filesystem::directory_iterator()),
              4);
}

TEST_P(SmtpIntakeFiles, StorageFailureIsRefusedAndLeavesNothing) {
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas below cannot capture the fixture and get the
        // spool path as their argument.
        void (*breakSpool)(const std::string& spool);
        // Marks a case that works by blocking a temporary name; it is skipped where unnamed files
        // are allowed.
        bool namedOnly;
    } cases[] = {
        {"no spool directory", [](const std::string& s) { std::filesystem::remove_all(s); }, false},
        // The body fits under the limit, the envelope does not.
        {"envelope cannot be written",
         [](const std::string&) {
             // The soft limit is 40 bytes. The body takes 9, six for the text line and three for
             // the dot line, while the envelope's Message-ID line alone takes 42. The hard limit
             // stays unlimited, so the soft one can be raised again after the session.
             struct rlimit small = {40, RLIM_INFINITY};
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         false},
        {"envelope's temporary name is taken",
         [](const std::string& s) { std::filesystem::create_directory(s + "/B0000000042.tmp"); },
         true},
    };
    ::signal(SIGXFSZ, SIG_IGN);
    // Kept to undo the 40-byte limit, which applies to the whole process. With SIGXFSZ ignored, a
    // write past that limit fails with an error and does not kill the test run.
    struct rlimit unlimited;
    ::getrlimit(RLIMIT_FSIZE, &unlimited);
    for (const Case& c : cases) {
        if (c.namedOnly && GetParam().unnamed) {
            continue;
        }
        SCOPED_TRACE(c.label);
        c.breakSpool(spool);
        auto out = Talk({kTransaction + "text\r\n.\r\nQUIT\r\n"});
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
        // A storage failure answers 451 in place of the final 250, and the session goes on to take
        // QUIT.
        EXPECT_EQ(out.replies, kGreeting + "250 OK\r\n250 OK\r\n354 OK\r\n451 NG\r\n221 OK\r\n");
        EXPECT_FALSE(Exists("B0000000042.MSG"));
        EXPECT_FALSE(Exists("B0000000042.RCP"));
        // A failure is not treated like a taken name: the message is not tried again under the
        // next number.
        EXPECT_FALSE(Exists("B0000000043.MSG"));
        // Clears what the case broke, then gives the next one an empty spool directory.
        std::filesystem::remove_all(spool);
        std::filesystem::create_directories(spool);
    }
    ::signal(SIGXFSZ, SIG_DFL);
}

TEST(SmtpInboundLog, TheThreeExampleLines) {
    auto site = std::make_shared<SiteContext>();
    site->hostName = "mx.example.com";
    SmtpConnection record;
    record.site = site;
    struct tm when = {};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 4 print as 2026 and May.
    when.tm_year = 126;
    when.tm_mon = 4;
    when.tm_mday = 4;
    when.tm_hour = 13;
    when.tm_min = 5;
    when.tm_sec = 9;

    SmtpEnvelope received;
    received.SetReversePath("a@example.org");
    received.AddRecipient("bob@example.com");
    record.messageNumber = 42;
    record.peerAddress = Ip("192.0.2.7");
    record.peerHost = "mail.example.org";
    // After QUIT the line has no err field; the two other results below put theirs right after the
    // address.
    EXPECT_EQ(FormatInboundLogLine(record, received, SmtpResult::kQuit, when),
              "<B0000000042@mx.example.com> [04/May/2026:13:05:09] 192.0.2.7 mail.example.org "
              "a@example.org bob@example.com \r\n");

    SmtpEnvelope timedOut;
    timedOut.SetReversePath("a@example.org");
    record.messageNumber = 43;
    record.peerAddress = Ip("10.0.0.5");
    record.peerHost.reset();
    when.tm_min = 9;
    when.tm_sec = 51;
    EXPECT_EQ(FormatInboundLogLine(record, timedOut, SmtpResult::kNoInput, when),
              "<B0000000043@mx.example.com> [04/May/2026:13:09:51] 10.0.0.5 err=-1  "
              "a@example.org \r\n");

    record.messageNumber = 44;
    record.peerAddress = Ip("192.0.2.99");
    when.tm_min = 10;
    when.tm_sec = 2;
    // peerHost is still empty from the step before. The envelope is empty as well, which leaves
    // two blanks at the end: one after the name field and one after the empty sender.
    EXPECT_EQ(FormatInboundLogLine(record, SmtpEnvelope(), SmtpResult::kAddressDenied, when),
              "<B0000000044@mx.example.com> [04/May/2026:13:10:02] 192.0.2.99 err=-99 "
              "gethostbyaddr:err  \r\n");
}

TEST(SmtpInboundLog, ConcurrentConnectionsLoseNoLine) {
    CSmtpFixture fixture;
    constexpr int kConnections = 16;
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        // The loop changes i while threads run, so each takes a copy. The fixture is held by
        // reference, which works because the threads are joined before it is destroyed.
        threads.emplace_back([&fixture, i] {
            // A copy for each thread, so that setting the number does not race; the threads still
            // share the site and its log files.
            SmtpConnection record = fixture.record;
            record.messageNumber = 100 + i;
            SmtpEnvelope envelope;
            envelope.SetReversePath("a@example.org");
            for (int n = 0; n < 20; ++n) {
                WriteInboundLogLine(record, envelope, SmtpResult::kQuit);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::string all;
    // Joins whatever files the log directory holds, so the count does not depend on how the lines
    // are spread over them.
    for (const auto& entry : std::filesystem::directory_iterator(fixture.mailRoot + "/inlog")) {
        all += ReadTextFile(entry.path().string());
    }
    // Every line whole: its number, a time stamp, the rest as written.
    int whole = 0;
    size_t begin = 0;
    for (size_t end = all.find("\r\n"); end != std::string::npos;
         begin = end + 2, end = all.find("\r\n", begin)) {
        std::string_view line(all.data() + begin, end - begin);
        // Numbers 100 to 115 written in ten digits share the first eight, 00000001, so one prefix
        // fits all threads. The @ stands at position 12, after the bracket, the B and the ten
        // digits.
        if (line.starts_with("<B00000001") && line.find("@mx.example.com> [") == 12 &&
            line.ends_with("] 0.0.0.0 gethostbyaddr:err a@example.org ")) {
            ++whole;
        }
    }
    // begin stands just past the last CR LF, so equality means that no unfinished line follows.
    EXPECT_EQ(begin, all.size());
    // 16 connections with 20 lines each make 320; a lost or broken line lowers the count.
    EXPECT_EQ(whole, kConnections * 20);
}

}  // namespace
