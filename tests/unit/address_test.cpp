/*
 * Pins down how mail addresses are read, compared and matched to local accounts. Most cases are
 * tables of an input and its expected result, run through one loop that names the failing input.
 * The first tests cover ParsePath, which turns a command's argument into a MailPath; the later
 * ones cover the helpers that work on plain address text: the local account check, the split at
 * "@" and the ASCII case folding.
 */
#include "core/address.h"

#include <gtest/gtest.h>

// Each argument has one reading, or none: whatever could be read two ways
// is malformed.
TEST(Address, OneReadingOfEachPath) {
    // Short names keep each row of the table readable. kNone is still an accepted reading: "<bob>"
    // yields the address "bob", only without a domain.
    constexpr PathStatus kOk = PathStatus::kAddress, kNone = PathStatus::kNoDomain,
                         kBad = PathStatus::kMalformed;
    // Rows that expect kBad stop after the status, so their remaining members are zero-initialised
    // and both text pointers are null.
    struct Case {
        const char* argument;
        PathStatus status;
        const char* address;  // for kOk and kNone
        const char* domain;
        // Whether the path stood in "<" and ">". Without them it ends at the first blank, so "bob
        // size=5" gives "bob".
        bool bracketed;
    } cases[] = {
        {"<a@b.example>", kOk, "a@b.example", "b.example", true},
        {"<a@b.example> size=5 body=8bitmime", kOk, "a@b.example", "b.example", true},
        {" \t<a@b.example>\t ", kOk, "a@b.example", "b.example", true},
        {"a@b.example size=5", kOk, "a@b.example", "b.example", false},
        {"  a@b.example", kOk, "a@b.example", "b.example", false},
        {"<first.last+tag@mx-1.b.example>", kOk, "first.last+tag@mx-1.b.example", "mx-1.b.example",
         true},
        {"<@relay.example,@hop.example:a@b.example>", kOk, "a@b.example", "b.example", true},
        {"<>", kNone, "", "", true},
        {"", kNone, "", "", false},
        {"<bob>", kNone, "bob", "", true},
        {"bob size=5", kNone, "bob", "", false},
        // Two readings: a second path, or text glued to the closing ">".
        {"@example.com><user@elsewhere.test>", kBad},
        {"<@example.com><user@elsewhere.test>", kBad},
        {"<a@example.com><user@elsewhere.test>", kBad},
        {"<a@example.com> <user@elsewhere.test>", kBad},
        {"<a@example.com>user@elsewhere.test", kBad},
        {"<a@example.com>>", kBad},
        {"<<a@example.com>", kBad},
        {"<a@example.com", kBad},
        {"a@example.com>", kBad},
        {"a@example.com<x@elsewhere.test>", kBad},
        {"<a@example.com> size=<5>", kBad},
        // Several "@", "@" at an edge, source routes that are no route.
        {"<a@elsewhere.test@example.com>", kBad},
        {"<a@example.com@elsewhere.test>", kBad},
        {"<@example.com>", kBad},
        {"<a@>", kBad},
        {"<@>", kBad},
        {"<@example.com:>", kBad},
        {"<@example.com:a@>", kBad},
        {"<@,@example.com:a@b.example>", kBad},
        {"<@example.com a@b.example>", kBad},
        {"<@example.com:@hop.example:a@b.example>", kBad},
        // Quoting, escapes, blanks, specials.
        {"<\"a@elsewhere.test\"@example.com>", kBad},
        {"<\"a b\"@example.com>", kBad},
        {"<a\\@elsewhere.test@example.com>", kBad},
        {"<a b@example.com>", kBad},
        {"<a@example.com elsewhere.test>", kBad},
        {"<a(comment)@example.com>", kBad},
        {"<a@[192.0.2.1]>", kBad},
        {"<a@example..com>", kBad},
        {"<a@example.com.>", kBad},
        {"<a@.example.com>", kBad},
        {"<a@exa_mple.com>", kBad},
        {"<a@example.com,b@elsewhere.test>", kBad},
        {"<a@example.com:b@elsewhere.test>", kBad},
        {"<a%elsewhere.test@example.com>", kOk, "a%elsewhere.test@example.com", "example.com",
         true},
        // Bytes outside printable ASCII, in the path or after it.
        {"<a\x85@example.com>", kBad},
        {"<a\xe2\x80\xa8@example.com>", kBad},
        {"<a@example.com\xe2\x80\xa8>", kBad},
        {"<a@example.com> size=5\x85", kBad},
        {"<a\r@example.com>", kBad},
        {"<a@example.com>\n", kBad},
        {"<a@example.com> \x7f", kBad},
    };
    for (const Case& c : cases) {
        // A new path for each row, so nothing left by an earlier parse can satisfy the checks
        // below.
        MailPath path;
        EXPECT_EQ(ParsePath(c.argument, path), c.status) << c.argument;
        // Needed for more than brevity: a kBad row has null pointers here, and comparing a
        // std::string with a null const char* is undefined. It also leaves open what ParsePath
        // puts in path when it refuses.
        if (c.status != kBad) {
            EXPECT_EQ(path.address, c.address) << c.argument;
            EXPECT_EQ(path.domain, c.domain) << c.argument;
            EXPECT_EQ(path.bracketed, c.bracketed) << c.argument;
        }
    }
}

TEST(Address, LongestPathIsTheAddressLimit) {
    MailPath path;
    std::string domain = std::string(kMaxDomainLabel, 'd') + ".example";
    // With a label limit L and an address limit A, the domain is L + 8 characters (".example" is
    // 8) and the local part A - L - 9, so both and the "@" add up to exactly A.
    std::string local(kMaxAddressText - 1 - domain.size(), 'a');
    EXPECT_EQ(ParsePath("<" + local + "@" + domain + ">", path), PathStatus::kAddress);
    // Must directly follow the first parse, since the calls below reuse the same path.
    EXPECT_EQ(path.address.size(), kMaxAddressText);
    // One more "a" makes the address A + 1 characters long, the first length that must be refused.
    EXPECT_EQ(ParsePath("<" + local + "a@" + domain + ">", path), PathStatus::kMalformed);
    // The route does not count, the label does.
    EXPECT_EQ(ParsePath("<@hop.example:" + local + "@" + domain + ">", path), PathStatus::kAddress);
    // Here the local part is a single letter and the domain's first label is one character over
    // its limit.
    EXPECT_EQ(ParsePath("<a@" + std::string(kMaxDomainLabel + 1, 'd') + ".example>", path),
              PathStatus::kMalformed);
}

TEST(Address, LocalMeansExactDomainAndAccountIgnoringCase) {
    UserList users{"bob", "Carol"};
    struct Case {
        const char* address;
        const char* localDomain;
        // True only when both halves match in full. "bobby" and "example.community" merely begin
        // with a known name, "nobody" has the right domain but no account, and a bare "bob" is not
        // local although the account exists.
        bool local;
    } cases[] = {
        {"bob@example.com", "example.com", true},
        {"BOB@Example.COM", "example.com", true},
        {"carol@example.com", "Example.Com", true},
        {"bobby@example.com", "example.com", false},
        {"bob@example.community", "example.com", false},
        {"bob@example.com.example.net", "example.com", false},
        {"bob@anything.example", "", true},
        {"nobody@example.com", "example.com", false},
        {"bob", "example.com", false},
        {"@example.com", "example.com", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsLocalAccountAddress(c.address, c.localDomain, &users), c.local) << c.address;
    }
    // A null list must be answered with false, not dereferenced.
    EXPECT_FALSE(IsAccountName("bob", nullptr));
}

// A stored address splits at its first "@", as ParsePath read it.
TEST(Address, StoredAddressSplitsAtTheFirstAt) {
    struct Case {
        const char* address;
        const char* localPart;
        const char* domain;
        // Tells "bob" from "bob@": neither has any domain text, but only the second has the "@".
        bool hasDomain;
    } cases[] = {
        {"bob@example.com", "bob", "example.com", true},
        {"bob", "bob", "", false},
        {"@example.com", "", "example.com", true},
        {"bob@", "bob", "", true},
        {"a@b@c", "a", "b@c", true},
        {"", "", "", false},
    };
    for (const Case& c : cases) {
        MailAddress parts = SplitAddress(c.address);
        // For "a@b@c" the parts are "a" and "b@c"; a split at the last "@" would give "a@b" and
        // "c" instead.
        EXPECT_EQ(parts.localPart, c.localPart) << c.address;
        EXPECT_EQ(parts.domain, c.domain) << c.address;
        EXPECT_EQ(parts.hasDomain, c.hasDomain) << c.address;
        // The whole text is kept beside its parts, unchanged.
        EXPECT_EQ(parts.address, c.address);
    }
}

// Only "A".."Z" fold: a byte outside ASCII (a Latin-1 capital, say) stays,
// whatever the locale says.
TEST(Address, CaseFoldingIsAsciiOnly) {
    // "@" and "[" are the ASCII neighbours of "A" and "Z", so they catch a range that is one too
    // wide at either end.
    EXPECT_EQ(AsciiLowered("MiXeD.Example-9@[Z]\xC4"), "mixed.example-9@[z]\xC4");
    EXPECT_TRUE(EqualsIgnoreCase("Bob@Example.COM", "bob@example.com"));
    // The two bytes differ by 0x20, just as ASCII capitals and small letters do, so folding by
    // that bit alone would wrongly make them equal.
    EXPECT_FALSE(EqualsIgnoreCase("bob\xC4", "bob\xE4"));
    // A common beginning is not enough; the lengths must agree too.
    EXPECT_FALSE(EqualsIgnoreCase("bob", "bobs"));
    EXPECT_TRUE(StartsWithIgnoreCase("ReCeIvEd: from", "received"));
    // The text is one character shorter than the prefix, so the answer is false even though all of
    // it matches.
    EXPECT_FALSE(StartsWithIgnoreCase("Receive", "received"));
}
