/*
 * Checks the text of an outbound delivery log line and its way into the daily file. The first test
 * hands FormatOutboundLogLine a fixed time and compares whole lines. The second calls
 * WriteOutboundLogLine, which takes no time argument, so the test derives the expected file name
 * from the clock. Both wrap a shared SiteContext in a SpoolWatcherContext first and fill in the
 * site afterwards, so the settings must be read through the shared object.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/dailylog.h"
#include "delivery/outlog.h"
#include "platform/clock.h"

TEST(OutboundLog, EachOutcomeHasItsLine) {
    auto site = std::make_shared<SiteContext>();
    SpoolWatcherContext context{site};
    site->domainName = "example.com";
    // tm_year counts from 1900 and tm_mon from zero, so 126 and 4 give May 2026, the date in stamp
    // below.
    struct tm local = {};
    local.tm_year = 126;
    local.tm_mon = 4;
    local.tm_mday = 4;
    local.tm_hour = 12;
    local.tm_min = 34;
    local.tm_sec = 56;
    // The message is named by its path, an @ and the site's domain. The row whose body ends in
    // .MSG expects this same head, so the extension has to come out in lower case.
    const std::string head = "</srv/Mail/incoming/B0000000042.msg@example.com> ";
    const std::string stamp = " on[04/May/2026:12:34:56] ";
    const std::string body = "/srv/Mail/incoming/B0000000042.msg";
    struct Case {
        const char* label;
        OutboundLogEntry entry;
        std::string line;
    } cases[] = {
        {"delivered: the ten pieces, nothing more",
         {"a@example.com", "b@example.net", body, "mx1.example.net", "192.0.2.25",
          RemoteOutcome::kDelivered, "250 queued"},
         head + "sent" + stamp +
             "192.0.2.25 mx1.example.net from a@example.com to b@example.net\r\n"},
        {"the spool's upper-case extension is logged as the queue runner names it",
         {"a@example.com", "b@example.net", "/srv/Mail/incoming/B0000000042.MSG", "mx1.example.net",
          "192.0.2.25", RemoteOutcome::kDelivered, ""},
         head + "sent" + stamp +
             "192.0.2.25 mx1.example.net from a@example.com to b@example.net\r\n"},
        {"refused, with the whole reply",
         {"a@example.com", "b@example.net", body, "mx1.example.net", "192.0.2.25",
          RemoteOutcome::kRefused, "550-5.1.1 no such user 550 5.1.1 really"},
         head + "refused" + stamp +
             "192.0.2.25 mx1.example.net from a@example.com to b@example.net "
             "(550-5.1.1 no such user 550 5.1.1 really)\r\n"},
        {"deferred over IPv6",
         {"a@example.com", "b@example.net", body, "mx1.example.net", "2001:db8::25",
          RemoteOutcome::kDeferred, "451 4.7.1 greylisted"},
         head + "deferred" + stamp +
             "2001:db8::25 mx1.example.net from a@example.com to b@example.net "
             "(451 4.7.1 greylisted)\r\n"},
        {"no exchanger reached, and the empty return path",
         {"", "b@example.net", body, "", "", RemoteOutcome::kDeferred,
          "no answer from any name server"},
         head + "deferred" + stamp +
             "- - from  to b@example.net (no answer from any name server)\r\n"},
        {"a reply cannot break the line",
         {"a@example.com", "b@example.net", body, "mx", "192.0.2.25", RemoteOutcome::kRefused,
          "554 a\r\nfake line\x7f"},
         head + "refused" + stamp +
             "192.0.2.25 mx from a@example.com to b@example.net (554 a??fake line?)\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatOutboundLogLine(context, c.entry, local), c.line) << c.label;
    }
    site->domainName = "";
    // With no domain the @ stays and nothing follows it. The empty return path leaves two blanks
    // between "from" and "to", so the fields keep their places.
    EXPECT_EQ(FormatOutboundLogLine(context,
                                    {"", "b@example.net", "/B1.msg", "mx", "192.0.2.25",
                                     RemoteOutcome::kDelivered, ""},
                                    local),
              "</B1.msg@> sent on[04/May/2026:12:34:56] 192.0.2.25 mx from  to b@example.net\r\n");
}

TEST(OutboundLog, LinesAreAppendedToTheDailyFileOfTheDay) {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/harbor-outlog-XXXXXX";
    std::string root = mkdtemp(pattern);
    std::filesystem::create_directory(root + "/outlog");
    auto site = std::make_shared<SiteContext>();
    SpoolWatcherContext context{site};
    site->domainName = "example.com";
    site->mailRoot = root;
    // The file name depends on the day. Taking it before and after both writes shows whether one
    // name holds for both; if the two differ, the expected file is unknown and the test is
    // skipped.
    const std::string before = DailyLogName(platform::LocalTime(platform::Now()));
    WriteOutboundLogLine(&context, {"a@example.com", "b@example.net", "/B1.msg", "mx", "192.0.2.25",
                                    RemoteOutcome::kDelivered, ""});
    WriteOutboundLogLine(&context, {"a@example.com", "c@example.net", "/B1.msg", "mx", "192.0.2.25",
                                    RemoteOutcome::kDelivered, ""});
    const std::string after = DailyLogName(platform::LocalTime(platform::Now()));
    if (before != after) {
        GTEST_SKIP() << "ran across midnight";
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/outlog")) {
        files.push_back(entry.path());
    }
    // This one is fatal because files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), before);
    std::ifstream in(files[0], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string lines = text.str();
    size_t firstEnd = lines.find("\r\n");
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_EQ(lines.substr(0, firstEnd).substr(firstEnd - 16), "to b@example.net") << lines;
    EXPECT_EQ(lines.substr(firstEnd + 2, 1), "<") << lines;
    EXPECT_EQ(lines.substr(lines.size() - 18), "to c@example.net\r\n") << lines;
    std::filesystem::remove_all(root);
}
