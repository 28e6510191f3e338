/*
 * Checks how keyed values are read from and written to INI-style text, first on strings in memory
 * and then through a file on disk. The lookup and update tables hand a whole text to a function
 * and compare the exact result, so blanks, quotes, line breaks and neighbouring sections all
 * count. The disk test runs one file through a chain of reads and writes in which later checks
 * rely on what earlier writes left there, so its steps must stay in order.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include "foundation_testutil.h"

using platform::ProfileLookup;
using platform::ProfileUpdate;

TEST(Profile, ReadRules) {
    const std::string text =
        "; administrator's note\r\n"
        "LastMsgID=7\r\n"  // before any section: belongs to none
        "[Config]\r\n"
        "  LastMsgID =  41  \r\n"
        "domainname=\"example.test\"\r\n"
        "quoted=\"half\r\n"
        "empty=\r\n"
        "spaced = a b \t\r\n"
        "lastmsgid=99\r\n"  // a later duplicate does not count
        "[ denyip ]\r\n"
        "IP1=10.0.0.1\r\n"
        "[config]\r\n"
        "other=second section of the same name\r\n";
    struct Case {
        const char* label;
        const char* section;
        const char* key;
        const char* defaultValue;
        // The size counts a terminating null, as with a C buffer: 8 leaves seven characters, so
        // example.test comes back as example. The default is cut by the same rule, and size 0
        // gives an empty string even for a key that exists.
        size_t size;
        const char* expected;
    } cases[] = {
        {"blanks around key and value", "config", "LastMsgID", "1", 256, "41"},
        {"section and key case", "CONFIG", "lastmsgid", "1", 256, "41"},
        {"one pair of quotes stripped", "config", "domainname", "", 256, "example.test"},
        {"unpaired quote kept", "config", "quoted", "", 256, "\"half"},
        {"empty value is not the default", "config", "empty", "dflt", 256, ""},
        {"inner blanks kept", "config", "spaced", "", 256, "a b"},
        {"missing key", "config", "nothere", "dflt", 256, "dflt"},
        {"missing section", "nosuch", "IP1", "dflt", 256, "dflt"},
        {"blanks inside the brackets", "denyip", "IP1", "", 256, "10.0.0.1"},
        {"only the first section of a name", "config", "other", "none", 256, "none"},
        {"value cut to size - 1", "config", "domainname", "", 8, "example"},
        {"default cut too", "config", "nothere", "abcdef", 4, "abc"},
        {"size 0", "config", "LastMsgID", "x", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProfileLookup(text, c.section, c.key, c.defaultValue, c.size), c.expected)
            << c.label;
    }
    EXPECT_EQ(platform::ProfileLookupInt(text, "config", "LastMsgID", 1), 41);
    EXPECT_EQ(platform::ProfileLookupInt(text, "config", "missing", 1), 1);
    // The value is "a b", so the key is found and the result is 0. The default of 1 stands in for
    // a missing key, not for one without a number.
    EXPECT_EQ(platform::ProfileLookupInt(text, "config", "spaced", 1), 0);  // no digits
    // Reading stops at the first character that is no digit, so the sign and 12 count and the x is
    // dropped.
    EXPECT_EQ(platform::ProfileLookupInt("[a]\nn=-12x\n", "a", "n", 1), -12);
    // A number too large for an int is held at the largest int instead of wrapping round.
    EXPECT_EQ(platform::ProfileLookupInt("[a]\nn=99999999999\n", "a", "n", 1), 2147483647);
}

TEST(Profile, UpdateKeepsEveryOtherLine) {
    struct Case {
        const char* label;
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        // Compared byte for byte. A replaced line is written afresh as key=value with the caller's
        // spelling, so " lastmsgid = 41" becomes "LastMsgID=42", while the section header keeps
        // its own case.
        const char* after;
    } cases[] = {
        {"empty text gets section and key", "", "config", "LastMsgID", "2",
         "[config]\r\nLastMsgID=2\r\n"},
        {"replace in place, comments and other sections kept",
         "; note\r\n[denyip]\r\nIP1=1.2.3.4\r\n[CONFIG]\r\n lastmsgid = 41\r\ndomainname=x\r\n",
         "config", "LastMsgID", "42",
         "; note\r\n[denyip]\r\nIP1=1.2.3.4\r\n[CONFIG]\r\nLastMsgID=42\r\ndomainname=x\r\n"},
        {"new key after the section's last key",
         "[config]\r\ndomainname=x\r\n\r\n[denyip]\r\nIP1=1.2.3.4\r\n", "config", "LastMsgID", "2",
         "[config]\r\ndomainname=x\r\nLastMsgID=2\r\n\r\n[denyip]\r\nIP1=1.2.3.4\r\n"},
        {"new section appended, missing final line break added", "[denyip]\r\nIP1=1.2.3.4",
         "config", "LastMsgID", "2", "[denyip]\r\nIP1=1.2.3.4\r\n[config]\r\nLastMsgID=2\r\n"},
        {"a file with LF line breaks keeps them", "[config]\nx=1\n", "config", "LastMsgID", "2",
         "[config]\nx=1\nLastMsgID=2\n"},
        {"a commented-out key is not the key", "[config]\r\n;LastMsgID=5\r\n", "config",
         "LastMsgID", "6", "[config]\r\nLastMsgID=6\r\n;LastMsgID=5\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProfileUpdate(c.before, c.section, c.key, c.value), c.after) << c.label;
    }
}

TEST(Profile, FileReadsAndWrites) {
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    // The file does not exist yet, and both kinds of read answer with the default instead of
    // failing.
    EXPECT_EQ(platform::GetPrivateProfileString("config", "domainname", "none", 256, path), "none");
    EXPECT_EQ(platform::GetPrivateProfileInt("config", "LastMsgID", 1, path), 1);

    ASSERT_TRUE(platform::WritePrivateProfileString("config", "LastMsgID", "2", path));
    EXPECT_EQ(ReadTextFile(path), "[config]\r\nLastMsgID=2\r\n");
    ASSERT_TRUE(platform::WritePrivateProfileString("denyhost", "HOST1", "spam.test", path));
    // The second write added another section; reading the first key again, in other case, shows
    // that it survived.
    EXPECT_EQ(platform::GetPrivateProfileInt("CONFIG", "lastmsgid", 1, path), 2);
    EXPECT_EQ(platform::GetPrivateProfileString("denyhost", "HOST1", "", 260, path), "spam.test");

    // A value with a line break would come back as another key.
    EXPECT_FALSE(platform::WritePrivateProfileString("config", "x", "1\r\nLastMsgID=1", path));
    // Still 2: the refused write did not slip its second line in as a key.
    EXPECT_EQ(platform::GetPrivateProfileInt("config", "LastMsgID", 1, path), 2);
    // No directory to put the file in.
    EXPECT_FALSE(
        platform::WritePrivateProfileString("config", "x", "1", dir.File("no/config.ini")));
}
