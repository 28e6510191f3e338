// These cases need nss_wrapper and pam_wrapper preloaded, which must happen
// before the process starts: ctest runs harbor_unit_accounts through
// tests/unit/launch.py accounts, which writes the fixture below and sets
// HARBOR_ACCOUNTS_FIXTURE. Elsewhere they fail, naming the launcher.
//
// Fixture: passwd holds root (0), daemon (1), sysop (999), alice (1000),
// carol (1500), nobody (1001), edge (60000) and over (60001); the PAM
// password file holds alice:Secret1, carol:PassWord and nobody:nobody.
#include "platform/accounts.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/error.h"

namespace {

bool FixturePresent() {
    return ::getenv("HARBOR_ACCOUNTS_FIXTURE") != nullptr;
}

}  // namespace

TEST(Accounts, NormalAccountsAreThoseInTheUidRangeExceptNobody) {
    if (!FixturePresent()) {
        GTEST_FAIL() << "needs the wrappers: run it through tests/unit/launch.py accounts";
    }
    std::vector<std::string> names = platform::EnumerateNormalAccounts();
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "carol", "edge"}));
    // The enumeration can run again (setpwent rewinds).
    EXPECT_EQ(platform::EnumerateNormalAccounts(), names);
}

TEST(Accounts, LogonChecksThePasswordExactlyAsSent) {
    if (!FixturePresent()) {
        GTEST_FAIL() << "needs the wrappers: run it through tests/unit/launch.py accounts";
    }
    struct Case {
        const char* label;
        const char* user;
        const char* password;
        bool ok;
    } cases[] = {
        {"right password", "alice", "Secret1", true},
        {"wrong password", "alice", "secret1", false},
        {"trailing blank is part of it", "alice", "Secret1 ", false},
        {"password with capitals", "carol", "PassWord", true},
        {"capitals matter", "carol", "password", false},
        {"empty password", "carol", "", false},
        {"unknown user", "mallory", "Secret1", false},
        {"empty user", "", "Secret1", false},
    };
    for (const Case& c : cases) {
        platform::SetLastError(0);
        EXPECT_EQ(platform::LogonUser(c.user, c.password), c.ok) << c.label;
        if (!c.ok) {
            EXPECT_NE(platform::GetLastError(), 0u) << c.label;
        }
    }
}

TEST(Accounts, ConcurrentLogonsEachGetTheirOwnAnswer) {
    if (!FixturePresent()) {
        GTEST_FAIL() << "needs the wrappers: run it through tests/unit/launch.py accounts";
    }
    constexpr int kThreads = 8, kRounds = 10;
    std::vector<int> wrongAnswers(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrongAnswers] {
            const bool good = t % 2 == 0;
            for (int i = 0; i < kRounds; ++i) {
                if (platform::LogonUser("alice", good ? "Secret1" : "nope") != good) {
                    ++wrongAnswers[t];
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(std::count(wrongAnswers.begin(), wrongAnswers.end(), 0), kThreads);
}
