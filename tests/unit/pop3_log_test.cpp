// The daily POP3 log: the five pieces of a line, which commands leave one,
// and concurrent writers.
#include <regex>
#include <vector>

#include "pop3_testutil.h"
#include "pop3d/pop3log.h"

namespace {

using pop3test::Pop3Test;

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
    record.peerAddress = *platform::Ipv4Address::Parse("192.168.1.20");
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
    };
    for (const Case& c : cases) {
        record.userName = c.user;
        EXPECT_EQ(FormatPop3LogLine(record, c.line, c.result, May4()), c.text) << c.line;
    }
}

// The log lines of one dialogue, without their time stamps.
std::vector<std::string> Lines(const std::string& log) {
    std::vector<std::string> lines;
    static const std::regex stamp(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d\] \r$)");
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        lines.push_back(std::regex_replace(line, stamp, ""));
        at = end + 1;
    }
    return lines;
}

TEST_F(Pop3Test, LogLinesOfADialogue) {
    Deliver("alice", "B0000000007.msg", pop3test::MessageOfSize(120));
    Connect();
    Send(
        "STAT\r\nQUIT\r\n\r\nUSER\r\nUSER alice\r\nPASS Secret1\r\nTOP 1 0\r\nNOOP\r\n"
        "RETR 5\r\nQUIT\r\n");
    ExpectReply(
        "-ERR \r\n-ERR \r\n-ERR \r\n-ERR \r\n+OK\r\n+OK\r\n+OK\r\nSubject: t\r\n\r\n.\r\n"
        "-ERR \r\n-ERR \r\n+OK\r\n");
    EXPECT_TRUE(Closed());
    Finish();
    Connect();
    Send("PASS x\r\n");
    ExpectReply("-ERR\r\n");
    EXPECT_TRUE(Closed());
    Finish();
    EXPECT_EQ(Lines(PopLog()), (std::vector<std::string>{
                                   "alice from 127.0.0.1 user OK",
                                   "alice from 127.0.0.1 pass OK",
                                   "alice from 127.0.0.1 top  OK",
                                   "alice from 127.0.0.1 noop NG",
                                   "alice from 127.0.0.1 retr NG",
                                   "alice from 127.0.0.1 quit OK",
                                   " from 127.0.0.1 pass NG",
                               }));
}

TEST_F(Pop3Test, ConcurrentWritersLoseNoLine) {
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 250;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t] {
            Pop3Connection record;
            record.mailRoot = (root / "Mail").string();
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
    EXPECT_EQ(lines.size(), size_t{kThreads * kLinesEach});
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(user\d from 0\.0\.0\.0 stat OK)")))
            << line;
    }
}

TEST_F(Pop3Test, RemovedLogDirectoryLosesLinesNotReplies) {
    pop3test::fs::remove_all(root / "Mail" / "pop3log");
    Connect();
    Send("USER bob\r\nPASS pw\r\nSTAT\r\n");
    ExpectReply("+OK\r\n+OK\r\n+OK 0 0\r\n");
    Finish();
    EXPECT_FALSE(pop3test::fs::exists(root / "Mail" / "pop3log"));
}

}  // namespace
