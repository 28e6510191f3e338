// The daily POP3 log: the five pieces of a line, which commands leave one,
// and concurrent writers.
#include <cctype>
#include <string_view>
#include <vector>

#include "pop3_testutil.h"
#include "pop3d/pop3log.h"

namespace {

using pop3test::Pop3Test;

// struct tm counts years from 1900 and months from 0, so 126 and 4 stand for May 2026. The fields
// not set here stay zero.
struct tm May4() {
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 4;
    t.tm_mday = 4;
    t.tm_hour = 10;
    t.tm_min = 20;
    t.tm_sec = 30;
    return t;
}

TEST(Pop3LogLine, FivePiecesExactly) {
    Pop3Connection record;
    record.peerAddress = *platform::IpAddress::Parse("192.168.1.20");
    // The command piece is at most the first four characters of the line, ending sooner at a NUL,
    // CR or LF. So "pass Secret" leaves "pass" without the password, "top 1 0" leaves "top " with
    // its blank and hence two blanks before the result, and "\nstat" leaves nothing. Lines with a
    // NUL are built with an explicit length, since a plain literal would end at it.
    struct Case {
        const char* user;
        std::string line;
        const char* result;
        const char* text;
    } cases[] = {
        {"carol", "stat", "OK", "carol from 192.168.1.20 stat OK[04/May/2026:10:20:30] \r\n"},
        {"", "pass Secret", "NG", " from 192.168.1.20 pass NG[04/May/2026:10:20:30] \r\n"},
        {"carol", "top 1 0", "OK", "carol from 192.168.1.20 top  OK[04/May/2026:10:20:30] \r\n"},
        {"carol", "", "NG", "carol from 192.168.1.20  NG[04/May/2026:10:20:30] \r\n"},
        {"carol", std::string("a\0bc", 4), "NG",
         "carol from 192.168.1.20 a NG[04/May/2026:10:20:30] \r\n"},
        // Found by fuzzing: a CR or LF in the command word split the line.
        {"carol", std::string("sl\rp\0a\n", 7), "NG",
         "carol from 192.168.1.20 sl NG[04/May/2026:10:20:30] \r\n"},
        {"carol", "\nstat", "NG", "carol from 192.168.1.20  NG[04/May/2026:10:20:30] \r\n"},
    };
    for (const Case& c : cases) {
        record.userName = c.user;
        EXPECT_EQ(FormatPop3LogLine(record, c.line, c.result, May4()), c.text) << c.line;
    }
}

// True when `text` is a time stamp "[04/May/2026:10:20:30] " and its CR.
bool IsStamp(std::string_view text) {
    constexpr std::string_view kShape = "[99/Aaa/9999:99:99:99] \r";
    if (text.size() != kShape.size()) {
        return false;
    }
    for (size_t i = 0; i < kShape.size(); ++i) {
        char c = text[i];
        bool ok = kShape[i] == '9'   ? c >= '0' && c <= '9'
                  : kShape[i] == 'A' ? c >= 'A' && c <= 'Z'
                  : kShape[i] == 'a' ? c >= 'a' && c <= 'z'
                                     : c == kShape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The log lines, each checked for its time stamp and given without it.
std::vector<std::string> Lines(const std::string& log) {
    // Must equal the length of kShape in IsStamp: 22 characters from bracket to bracket, a blank
    // and the CR. The LF is already gone when the line is cut.
    constexpr size_t kStampLength = 24;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        // A last line without LF gives npos; substr then takes all that is left, and `at` moves to
        // the end so that the loop stops.
        at = end == std::string::npos ? log.size() : end + 1;
        // A line shorter than a stamp is cut at 0, so the whole of it goes to IsStamp and fails
        // there instead of making the subtraction wrap around.
        size_t cut = line.size() >= kStampLength ? line.size() - kStampLength : 0;
        EXPECT_TRUE(IsStamp(std::string_view(line).substr(cut))) << line;
        lines.push_back(line.substr(0, cut));
    }
    return lines;
}

TEST_F(Pop3Test, LogLinesOfADialogue) {
    Deliver("alice", "B0000000007.msg", pop3test::MessageOfSize(120));
    Connect();
    // Ten commands but only six log lines: STAT and NOOP before the login, the empty line and USER
    // without a name are refused and leave none. APOP and RETR 5 are refused as well, yet they are
    // logged as NG.
    Send(
        "STAT\r\nNOOP\r\n\r\nUSER\r\nUSER alice\r\nPASS Secret1\r\nTOP 1 0\r\nAPOP\r\n"
        "RETR 5\r\nQUIT\r\n");
    ExpectReply(
        "-ERR \r\n-ERR \r\n-ERR \r\n-ERR \r\n+OK\r\n+OK\r\n+OK\r\nSubject: t\r\n\r\n.\r\n"
        "-ERR \r\n-ERR \r\n+OK\r\n");
    EXPECT_TRUE(Closed());
    // Waits for the connection thread, so the first session's lines are written before the second
    // one starts and the order in the log is certain.
    Finish();
    Connect();
    // No user has been named in this session, so its log lines begin with the blank that follows
    // an empty name.
    Send("PASS x\r\nQUIT\r\n");
    ExpectReply("-ERR\r\n+OK\r\n");
    EXPECT_TRUE(Closed());
    Finish();
    EXPECT_EQ(Lines(PopLog()), (std::vector<std::string>{
                                   "alice from 127.0.0.1 user OK",
                                   "alice from 127.0.0.1 pass OK",
                                   "alice from 127.0.0.1 top  OK",
                                   "alice from 127.0.0.1 apop NG",
                                   "alice from 127.0.0.1 retr NG",
                                   "alice from 127.0.0.1 quit OK",
                                   " from 127.0.0.1 pass NG",
                                   " from 127.0.0.1 quit OK",
                               }));
}

TEST_F(Pop3Test, ConcurrentWritersLoseNoLine) {
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 250;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own record and SiteContext; what they have in common is the mail
        // root, and so the log they write to.
        writers.emplace_back([this, t] {
            auto site = std::make_shared<SiteContext>();
            site->mailRoot = (root / "Mail").string();
            Pop3Connection record;
            record.site = site;
            record.userName = "user" + std::to_string(t);
            for (int i = 0; i < kLinesEach; ++i) {
                WritePop3LogLine(record, "stat", "OK");
            }
        });
    }
    for (std::thread& w : writers) {
        w.join();
    }
    std::vector<std::string> lines = Lines(PopLog());
    // 8 threads with 250 lines each make 2000. A lost line shows in this count, and one mixed with
    // another fails the stamp check in Lines or the test below.
    EXPECT_EQ(lines.size(), size_t{kThreads * kLinesEach});
    for (const std::string& line : lines) {
        // The size is tested first because line[4] and substr(5) rely on it. The user number is
        // taken to be one digit, which holds for up to ten threads. The records set no peer
        // address, hence 0.0.0.0.
        EXPECT_TRUE(line.size() > 5 && line.starts_with("user") && std::isdigit(line[4]) &&
                    line.substr(5) == " from 0.0.0.0 stat OK")
            << line;
    }
}

TEST_F(Pop3Test, RemovedLogDirectoryLosesLinesNotReplies) {
    // SetUp made this directory, so the session that follows has nowhere to put its log lines.
    pop3test::fs::remove_all(root / "Mail" / "pop3log");
    Connect();
    Send("USER bob\r\nPASS pw\r\nSTAT\r\n");
    ExpectReply("+OK\r\n+OK\r\n+OK 0 0\r\n");
    Finish();
    // Checked after Finish, when the connection thread can write no more: logging must not have
    // made the directory again.
    EXPECT_FALSE(pop3test::fs::exists(root / "Mail" / "pop3log"));
}

}  // namespace
