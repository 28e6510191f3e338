// The home-directory rule shared by delivery, notices and POP3.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/mailbox.h"
#include "delivery_testutil.h"

namespace {

// The part before the first @ becomes the directory name, so carol@x@y gives carol. A dot inside a
// name is fine, but names of dots alone, separators, a colon and a NUL are refused. The length
// limit lies between 255 and 256 characters.
TEST(DeliveryMailbox, HomeDirectoryRefusesWhatCouldLeaveTheHomeBase) {
    struct Case {
        // A std::string with an explicit length, as one case carries a NUL that would otherwise
        // end the text after "a".
        std::string text;
        int result;
        // A null pointer stands for a home named exactly like the text, which spares the table a
        // second run of 255 letters.
        const char* home;  // relative to the home base
    } cases[] = {
        {"carol@example.com", 1, "carol"},
        {"carol", 1, "carol"},
        {"carol@x@y", 1, "carol"},
        {"c.d@example.com", 1, "c.d"},
        {"@example.com", 0, ""},
        {"", 0, ""},
        {".@example.com", 0, ""},
        {"...", 0, ""},
        {"../x@example.com", 0, ""},
        {"a..\\..\\x@example.com", 0, ""},
        {"c:x", 0, ""},
        {std::string("a\0b@example.com", 15), 0, ""},
        {std::string(255, 'k'), 1, nullptr},
        {std::string(256, 'k'), 0, ""},
        {"config.ini@example.com", 0, ""},  // a file, not a directory
    };
    for (const Case& c : cases) {
        // A fresh world for each case, so that a directory made by an earlier one cannot hide in
        // the listing.
        CDeliveryWorld world;
        WriteTextFile(world.Path("config.ini"), "[config]\n");
        // A marker value: a refusal must leave the caller's string as it was.
        std::string home = "unchanged";
        EXPECT_EQ(MakeHomeDirectory(c.text, world.root, home) ? 1 : 0, c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(home, "unchanged") << c.text;
            EXPECT_EQ(world.Entries(),
                      (std::set<std::string>{"Mail/", "Mail/incoming/", "config.ini"}))
                << c.text;
        } else {
            std::string expected = world.root + (c.home != nullptr ? c.home : c.text);
            EXPECT_EQ(home, expected);
            EXPECT_TRUE(std::filesystem::is_directory(expected));
            EXPECT_EQ(CDeliveryWorld::Mode(expected), 0700u);
        }
    }
}

TEST(DeliveryMailbox, MailboxDirectoryReplacesTheFirstPlaceholder) {
    EXPECT_EQ(MailboxDirectory("%HOME%/MAILBOX", "/srv/carol"), "/srv/carol/MAILBOX");
    EXPECT_EQ(MailboxDirectory("%HOME%/%HOME%", "/h"), "/h/%HOME%");
    EXPECT_EQ(MailboxDirectory("/fixed", "/h"), "/fixed");
}

// POP3 and delivery find the same mailbox; only delivery makes it, and only
// for an account.
TEST(DeliveryMailbox, LoginAndDeliveryFindOneMailboxWhichOnlyDeliveryMakes) {
    struct Case {
        const char* name;
        bool login;     // MailboxForLogin
        bool delivery;  // PrepareMailbox
    } cases[] = {
        {"bob", true, true},
        {"stranger", true, false},
        {"../bob", false, false},
    };
    for (const Case& c : cases) {
        CDeliveryWorld world;
        std::string forLogin, forDelivery;
        // Login runs before delivery, while the mailbox cannot exist yet. It only works out the
        // path and does not ask for an account, so stranger succeeds here and is refused by
        // PrepareMailbox.
        EXPECT_EQ(MailboxForLogin(*world.site, c.name, forLogin), c.login) << c.name;
        if (c.login) {
            EXPECT_EQ(forLogin, world.root + c.name + "/MAILBOX") << c.name;
            EXPECT_FALSE(std::filesystem::exists(forLogin)) << c.name;
        }
        const std::string address = std::string(c.name) + "@example.com";
        EXPECT_EQ(PrepareMailbox(*world.site, address, forDelivery), c.delivery) << c.name;
        if (c.delivery) {
            // Each case that delivers also logs in, so forLogin is filled by now.
            EXPECT_EQ(forDelivery, forLogin) << c.name;
            EXPECT_EQ(CDeliveryWorld::Mode(forDelivery), 0700u) << c.name;
        } else if (!c.login) {
            EXPECT_EQ(world.Entries(), (std::set<std::string>{"Mail/", "Mail/incoming/"}))
                << c.name;
        }
    }
}

}  // namespace
