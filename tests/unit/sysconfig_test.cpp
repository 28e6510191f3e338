/*
 * Checks two pieces of system configuration: resolver settings parsed from text, and an event log
 * kept in a file. The parser takes its text as an argument, so the machine's own settings play no
 * part. The log's place follows the HARBOR_SYSTEM_DIR environment variable, so that test points it
 * at a temporary directory, writes, reads back and then restores it.
 */
#include "platform/sysconfig.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "foundation_testutil.h"
#include "platform/eventlog.h"

TEST(ResolverConfig, DomainAndTheFirstTwoIpv4NameServers) {
    struct Case {
        const char* label;
        const char* text;
        bool hasDomain;
        const char* domain;
        std::vector<std::string> servers;
    } cases[] = {
        {"empty", "", false, "", {}},
        {"domain line",
         "domain corp.example\nnameserver 10.0.0.1\n",
         true,
         "corp.example",
         {"10.0.0.1"}},
        {"domain beats search, wherever it stands",
         "search a.example b.example\ndomain d.example\n",
         true,
         "d.example",
         {}},
        {"first search entry", "search a.example b.example\n", true, "a.example", {}},
        {"only IPv4, only two, comments skipped",
         "# nameserver 9.9.9.9\n; nameserver 8.8.4.4\nnameserver ::1\nnameserver 192.0.2.1\n"
         "nameserver\tbad.host\nnameserver 192.0.2.2 \r\nnameserver 192.0.2.3\n",
         false,
         "",
         {"192.0.2.1", "192.0.2.2"}},
        {"no final line break", "nameserver 127.0.0.53", false, "", {"127.0.0.53"}},
    };
    for (const Case& c : cases) {
        platform::ResolverConfig config = platform::ParseResolverConfig(c.text);
        EXPECT_EQ(config.hasDomain, c.hasDomain) << c.label;
        EXPECT_EQ(config.domain, c.domain) << c.label;
        EXPECT_EQ(config.nameServers, c.servers) << c.label;
    }
}

TEST(EventLog, OneLinePerEntryUnderTheSystemDirectory) {
    CTempDir dir;
    const char* old = ::getenv("HARBOR_SYSTEM_DIR");
    // Copied because setenv may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("HARBOR_SYSTEM_DIR", (dir.Path() + "/system").c_str(), 1);

    EXPECT_EQ(platform::SystemDirectory(), dir.Path() + "/system");
    platform::ReportEvent("Harbor Test", "StartService failed: Access is denied.\r\n", true);
    platform::ReportEvent("Harbor Test", "two\r\nlines", false);
    // Read before the variable is restored, since the path follows it.
    const std::string log = ReadTextFile(platform::EventLogPath());

    if (old) {
        ::setenv("HARBOR_SYSTEM_DIR", saved.c_str(), 1);
    } else {
        ::unsetenv("HARBOR_SYSTEM_DIR");
    }
    EXPECT_EQ(platform::EventLogPath(), platform::SystemDirectory() + "/eventlog/Application.log");
    // "YYYY-MM-DD HH:MM:SS " then source, kind and text.
    const size_t stamp = 20;
    ASSERT_GT(log.size(), stamp);
    size_t second = log.find('\n') + 1;
    EXPECT_EQ(log.substr(stamp, second - stamp),
              "Harbor Test ERROR StartService failed: Access is denied.\n");
    // CR and LF each become a blank, hence two between the words; the line break ending the first
    // text is dropped.
    EXPECT_EQ(log.substr(second + stamp), "Harbor Test INFO two  lines\n");
}
