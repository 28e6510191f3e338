// The failure notice, byte for byte.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "core/recipients.h"
#include "delivery/notice.h"
#include "delivery_testutil.h"

namespace {

TEST(DeliveryNotice, ExactBytes) {
    // The fields are set by hand and nothing derives one from another, so the weekday has to match
    // the date. Years count from 1900 and months from 0: 126 and 11 are December 2026, shown as
    // "Dec 26".
    struct tm utc = {};
    utc.tm_year = 126;  // 2026-12-19 03:12:45, a Saturday
    utc.tm_mon = 11;
    utc.tm_mday = 19;
    utc.tm_hour = 3;
    utc.tm_min = 12;
    utc.tm_sec = 45;
    utc.tm_wday = 6;
    utc.tm_yday = 352;
    // Bytes of "配信エラー" and "への配信は、失敗しました。" in code page 932.
    const std::string expected =
        "Date: Sat, 19 Dec 26 03:12:45 Tokyo Standard Time \r\n"
        "From: sender@example.com\r\n"
        "To: a@example.org\r\n"
        "Subject: \x94\x7A\x90\x4D\x83\x47\x83\x89\x81\x5B\r\n"
        "\r\n"
        "b@example.net"
        "\x82\xD6\x82\xCC\x94\x7A\x90\x4D\x82\xCD\x81\x41\x8E\xB8\x94\x73\x82\xB5\x82\xDC\x82\xB5"
        "\x82\xBD\x81\x42\r\n"
        ".\r\n";
    EXPECT_EQ(FormatFailureNotice(utc, "Tokyo Standard Time", "example.com", "a@example.org",
                                  "b@example.net"),
              expected);
    // An empty local domain leaves "sender@" bare.
    EXPECT_NE(FormatFailureNotice(utc, "UTC", "", "a@x", "b@y").find("\r\nFrom: sender@\r\n"),
              std::string::npos);
}

TEST(DeliveryNotice, WrittenFileShowsUtcWithTheLocalStandardZoneName) {
    const char* saved = getenv("TZ");
    // Copied before setenv, which may invalidate the string getenv returned. The pointer is still
    // used afterwards, but only to tell an unset TZ from an empty one.
    std::string savedValue = saved != nullptr ? saved : "";
    // Nine hours east; "JST" is what the C library reports as its name.
    setenv("TZ", "JST-9", 1);
    CDeliveryWorld world;
    // The notice takes its own time somewhere between the two readings. Should a second tick over
    // meanwhile, the loop below tries every second from before to after and accepts whichever
    // fits.
    time_t before = time(nullptr);
    EXPECT_EQ(
        WriteFailureNotice(&world.context, "a@example.com", "b@example.net", "B0000000042_002.msg"),
        1);
    time_t after = time(nullptr);
    // The zone is a setting of the whole process, so it is restored before the checks; tzset makes
    // the C library read it again.
    if (saved != nullptr) {
        setenv("TZ", savedValue.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    const std::string path = world.Path("a/MAILBOX/B0000000042_002.msg");
    std::string text = ReadTextFile(path);
    size_t firstLineEnd = text.find("\r\n") + 2;
    // The hour shown is UTC's, two-digit year, the zone's name, a blank.
    bool matched = false;
    for (time_t t = before; t <= after; ++t) {
        struct tm utc;
        gmtime_r(&t, &utc);
        char expected[64];
        strftime(expected, sizeof expected, "Date: %a, %d %b %y %H:%M:%S JST \r\n", &utc);
        matched = matched || text.substr(0, firstLineEnd) == expected;
    }
    EXPECT_TRUE(matched) << text;
    // Twenty-six bytes for the From line, nineteen for the To line and nine for "Subject: " make
    // 54, stopping just short of the encoded subject text.
    EXPECT_EQ(text.substr(firstLineEnd, 54),
              "From: sender@example.com\r\nTo: a@example.com\r\nSubject: ");
    EXPECT_EQ(CDeliveryWorld::Mode(path), 0600u);
    EXPECT_EQ(CDeliveryWorld::Mode(world.Path("a/MAILBOX")), 0700u);
}

TEST(DeliveryNotice, OnlyLocalAccountsGetOne) {
    // In turn: a foreign domain, a local domain without such an account, an empty sender as
    // bounces have, a name without a domain, and a domain without a name. None may leave even a
    // directory behind.
    for (const char* sender : {"x@example.org", "dave@example.com", "", "a", "@example.com"}) {
        CDeliveryWorld world;
        EXPECT_EQ(WriteFailureNotice(&world.context, sender, "b@example.net", "B1_001.msg"), 0)
            << sender;
        EXPECT_EQ(world.Entries(), (std::set<std::string>{"Mail/", "Mail/incoming/"})) << sender;
    }
    CDeliveryWorld world;
    world.site->domainName = "";  // every domain is local
    // The directory takes the sender's spelling, so the notice lands under Bob.
    EXPECT_EQ(WriteFailureNotice(&world.context, "Bob@elsewhere.org", "b@x", "B1_001.msg"), 1);
    EXPECT_TRUE(std::filesystem::exists(world.Path("Bob/MAILBOX/B1_001.msg")));
}

TEST(DeliveryNotice, ASenderInAFurtherLocalDomainGetsOne) {
    CDeliveryWorld world;
    RecipientRules rules;
    rules.domainName = "example.com";
    rules.extraDomains = {"family.example"};
    rules.accounts = world.site->userList;
    // Installed before the call, because these rules are what makes family.example local; the
    // accounts remain those of the world.
    world.site->recipients =
        std::make_shared<CRecipientDirectory>(std::make_shared<const CRecipientResolver>(rules));
    // The domain is matched without regard to case, Family against family.
    EXPECT_EQ(WriteFailureNotice(&world.context, "bob@Family.example", "b@x", "B1_001.msg"), 1);
    EXPECT_TRUE(std::filesystem::exists(world.Path("bob/MAILBOX/B1_001.msg")));
    // A further local domain does not widen the accounts: dave has none, so he gets nothing here
    // either.
    EXPECT_EQ(WriteFailureNotice(&world.context, "dave@family.example", "b@x", "B1_002.msg"), 0);
}

}  // namespace
