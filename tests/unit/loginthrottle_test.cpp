// The login throttle on a clock of the test's own: delays that double per
// failure up to the cap, per address, cleared by a success, forgotten after
// a while, and a table of bounded size. One POP3 session check with small
// real delays shows the delay comes before the refusal.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/loginthrottle.h"
#include "foundation_testutil.h"
#include "platform/event.h"
#include "pop3_testutil.h"

namespace {

const platform::IpAddress kA = Ip("10.0.0.1");
const platform::IpAddress kB = Ip("10.0.0.2");

// The n-th of a run of IPv4 addresses.
platform::IpAddress Nth(uint32_t n) {
    return platform::IpAddress::FromIpv4(platform::Ipv4Address::FromHostOrder(n).address);
}

struct ThrottleOnFakeClock {
    explicit ThrottleOnFakeClock(LoginThrottleLimits limits = LoginThrottleLimits())
        : throttle(limits, [this] { return now; }) {}
    int64_t now = 1000000;
    CLoginThrottle throttle;
};

TEST(LoginThrottle, DelaysDoublePerAddressUpToTheCapAndASuccessClears) {
    ThrottleOnFakeClock t;
    EXPECT_EQ(t.throttle.WaitBeforeCheck(kA), 0);
    std::vector<int64_t> delays;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(t.throttle.WaitBeforeCheck(kA), 0) << "the last delay was waited out";
        delays.push_back(t.throttle.RecordFailure(kA));
        t.now += delays.back();
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    // Another address pays nothing for the first.
    EXPECT_EQ(t.throttle.WaitBeforeCheck(kB), 0);
    EXPECT_EQ(t.throttle.RecordFailure(kB), 1000);

    t.throttle.RecordSuccess(kA);
    EXPECT_EQ(t.throttle.WaitBeforeCheck(kA), 0);
    EXPECT_EQ(t.throttle.RecordFailure(kA), 1000);
}

TEST(LoginThrottle, HangingUpOnASlowRefusalBuysNoQuickerCheck) {
    ThrottleOnFakeClock t;
    t.throttle.RecordFailure(kA);
    t.now += 1000;
    EXPECT_EQ(t.throttle.RecordFailure(kA), 2000);
    // The client drops the connection at once and tries again.
    t.now += 10;
    EXPECT_EQ(t.throttle.WaitBeforeCheck(kA), 1990);
    t.now += 1990;
    EXPECT_EQ(t.throttle.WaitBeforeCheck(kA), 0);
}

TEST(LoginThrottle, AddressesAreForgottenAndTheTableStaysBounded) {
    LoginThrottleLimits limits;
    limits.maxAddresses = 3;
    limits.forgetMs = 60000;
    ThrottleOnFakeClock t(limits);
    for (uint32_t a = 1; a <= 3; ++a) {
        t.throttle.RecordFailure(Nth(a));
        t.now += 1;
    }
    t.throttle.RecordFailure(Nth(1));  // now the most recent
    t.throttle.RecordFailure(Nth(4));  // drops 2, the longest untouched
    EXPECT_EQ(t.throttle.TrackedCount(), 3u);
    EXPECT_EQ(t.throttle.RecordFailure(Nth(2)), 1000) << "dropped, so starting afresh";
    EXPECT_EQ(t.throttle.RecordFailure(Nth(1)), 4000) << "kept";

    t.now += 60000;
    EXPECT_EQ(t.throttle.WaitBeforeCheck(Nth(1)), 0);
    EXPECT_EQ(t.throttle.TrackedCount(), 0u);
    EXPECT_EQ(t.throttle.RecordFailure(Nth(1)), 1000);
}

TEST(LoginThrottle, ManyThreadsAtOnceKeepItConsistent) {
    LoginThrottleLimits limits;
    limits.maxAddresses = 64;
    CLoginThrottle throttle(limits);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&throttle, t] {
            for (uint32_t i = 0; i < 2000; ++i) {
                platform::IpAddress address = Nth((i * 7 + t) % 200);
                throttle.WaitBeforeCheck(address);
                if (i % 5 == 0) {
                    throttle.RecordSuccess(address);
                } else {
                    EXPECT_LE(throttle.RecordFailure(address), 30000);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(throttle.TrackedCount(), 64u);
}

using pop3test::Pop3Test;

// Milliseconds of the first delay here: long enough to measure, short
// enough for the suite.
constexpr int64_t kBaseMs = 100;

TEST_F(Pop3Test, WrongPasswordsAreAnsweredAfterAGrowingDelay) {
    LoginThrottleLimits limits;
    limits.baseMs = kBaseMs;
    throttle = std::make_shared<CLoginThrottle>(limits);
    auto refusedAfter = [this](const std::string& user, const std::string& password) {
        Connect();
        Send("USER " + user + "\r\n");
        ExpectReply("+OK\r\n");
        int64_t start = platform::MonotonicMs();
        Send("PASS " + password + "\r\n");
        std::string reply = Read(6);
        int64_t elapsed = platform::MonotonicMs() - start;
        Finish();
        return reply == "-ERR\r\n" ? elapsed : -1;
    };
    EXPECT_GE(refusedAfter("alice", "wrong"), kBaseMs);
    // root with its own password costs the same as any wrong password.
    EXPECT_GE(refusedAfter("root", "toor"), 2 * kBaseMs);

    Connect();
    Send("USER alice\r\nPASS Secret1\r\n");
    ExpectReply("+OK\r\n+OK\r\n");
    Finish();
    EXPECT_EQ(throttle->TrackedCount(), 0u);
}

}  // namespace
