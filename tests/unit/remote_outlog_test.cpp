#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/dailylog.h"
#include "delivery/outlog.h"
#include "platform/clock.h"

TEST(OutboundLog, TheLineHasItsTenPiecesExactly) {
    auto site = std::make_shared<SiteContext>();
    SpoolWatcherContext context{site};
    site->domainName = "example.com";
    platform::HostEntry host{"mx1.example.net",
                             {platform::Ipv4Address::Parse("192.0.2.25")->address,
                              platform::Ipv4Address::Parse("192.0.2.26")->address}};
    struct tm local = {};
    local.tm_year = 126;
    local.tm_mon = 4;
    local.tm_mday = 4;
    local.tm_hour = 12;
    local.tm_min = 34;
    local.tm_sec = 56;
    EXPECT_EQ(
        FormatOutboundLogLine(context, "a@example.com", "b@example.net",
                              "/srv/Mail/incoming/B0000000042.msg", "mx1.example.net", host, local),
        "</srv/Mail/incoming/B0000000042.msg@example.com> sent on[04/May/2026:12:34:56] "
        "192.0.2.25 mx1.example.net from a@example.com to b@example.net\r\n");
    site->domainName = "";
    EXPECT_EQ(FormatOutboundLogLine(context, "", "b@example.net", "/B1.msg", "mx", host, local),
              "</B1.msg@> sent on[04/May/2026:12:34:56] 192.0.2.25 mx from  to b@example.net\r\n");
}

TEST(OutboundLog, LinesAreAppendedToTheDailyFileOfTheDay) {
    char pattern[] = "/tmp/harbor-outlog-XXXXXX";
    std::string root = mkdtemp(pattern);
    std::filesystem::create_directory(root + "/outlog");
    auto site = std::make_shared<SiteContext>();
    SpoolWatcherContext context{site};
    site->domainName = "example.com";
    site->mailRoot = root;
    platform::HostEntry host{"mx", {platform::Ipv4Address::Parse("192.0.2.25")->address}};
    const std::string before = DailyLogName(platform::LocalTime(platform::Now()));
    WriteOutboundLogLine(&context, "a@example.com", "b@example.net", "/B1.msg", "mx", host);
    WriteOutboundLogLine(&context, "a@example.com", "c@example.net", "/B1.msg", "mx", host);
    const std::string after = DailyLogName(platform::LocalTime(platform::Now()));
    if (before != after) {
        GTEST_SKIP() << "ran across midnight";
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/outlog")) {
        files.push_back(entry.path());
    }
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
