#include "core/address.h"

#include <gtest/gtest.h>

TEST(Address, DomainAndLocalPartAsTheCommandLinesGiveThem) {
    struct Case {
        const char* text;
        int domainResult;
        const char* domain;
        int localResult;
        const char* local;
    } cases[] = {
        {"mail from:<a@b.example> size=5", 1, "b.example", 1, "a"},
        {"mail from:a@b.example size=5", 1, "b.example size=5", 0, ""},
        {"mail from:<>", 0, "", 0, ""},
        {"rcpt to:<bob@example.com>", 1, "example.com", 1, "bob"},
        {"rcpt to:<bob>", 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        std::string domain, local;
        EXPECT_EQ(DomainOf(c.text, domain), c.domainResult) << c.text;
        EXPECT_EQ(domain, c.domain) << c.text;
        EXPECT_EQ(LocalPartOf(c.text, local), c.localResult) << c.text;
        EXPECT_EQ(local, c.local) << c.text;
    }
}

TEST(Address, LocalMeansExactDomainAndAccountIgnoringCase) {
    UserList users{"bob", "Carol"};
    struct Case {
        const char* address;
        const char* localDomain;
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
    EXPECT_FALSE(IsAccountName("bob", nullptr));
}
