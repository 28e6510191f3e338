// Clients counted by their key: an IPv6 client by its /64, an IPv4 one by its
// address (whatever form it arrives in). The key itself, then the connection
// caps and the login throttle, which take it; POP-before-SMTP, a grant,
// stays per address (ipv6_test.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/connectionlimit.h"
#include "core/loginthrottle.h"
#include "foundation_testutil.h"
#include "platform/net.h"

namespace {

using platform::IpAddress;

TEST(ClientKey, IPv6ByItsSlash64AndIPv4ByItsAddress) {
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2::"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},  // the /64's last address
        {"2001:db8:1:3::1", "2001:db8:1:3::"},                   // the next /64
        {"2001:db8:1:1:8000::", "2001:db8:1:1::"},               // the one below, its top bit set
        {"fe80::1", "fe80::"},
        {"::1", "::"},
        {"192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},        // mapped: its IPv4 address
        {"64:ff9b::192.0.2.1", "192.0.2.1"},      // translated (NAT64): likewise
        {"64:ff9b:1::192.0.2.1", "64:ff9b:1::"},  // a local translation prefix: plain IPv6
        {"::192.0.2.1", "::"},                    // the old compatible form: plain IPv6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const IpAddress key = Ip(c.address).ClientKey();
        EXPECT_EQ(key, Ip(c.key)) << key.ToString();
        EXPECT_EQ(key.ClientKey(), key) << "a key is its own key";
    }
}

TEST(ClientKey, TheCapsCountASlash64AsOneClientAndGiveSlotsBackToIt) {
    auto limit = CConnectionLimit::Create(/*maxTotal=*/100, /*maxPerAddress=*/2);
    std::vector<std::shared_ptr<const CConnectionLimit::Slot>> held;
    struct Step {
        const char* address;
        bool admitted;
    } steps[] = {
        {"2001:db8:0:1::a", true},
        {"2001:db8:0:1:ffff::b", true},
        {"2001:db8:0:1::c", false},  // a third address of the same /64
        {"2001:db8:0:2::a", true},   // the /64s on either side count apart
        {"2001:db8:0:0:ffff:ffff:ffff:ffff", true},
        {"192.0.2.1", true},
        {"192.0.2.2", true},  // IPv4 neighbours count apart
        {"::ffff:192.0.2.1", true},
        {"192.0.2.1", false},  // the mapped one was its second
        {"64:ff9b::192.0.2.2", true},
        {"192.0.2.2", false},
    };
    for (const Step& s : steps) {
        auto slot = limit->Admit(Ip(s.address));
        EXPECT_EQ(slot != nullptr, s.admitted) << s.address;
        if (slot) {
            held.push_back(std::move(slot));
        }
    }
    ASSERT_EQ(limit->Count(), 8u);

    // The first one's slot goes back to its /64: another address of it gets
    // in, and only one.
    held.erase(held.begin());
    EXPECT_EQ(limit->Count(), 7u);
    auto again = limit->Admit(Ip("2001:db8:0:1::d"));
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(limit->Admit(Ip("2001:db8:0:1::e")), nullptr);
    // The mapped one's goes back to its IPv4 address.
    held.erase(held.begin() + 5);
    EXPECT_NE(limit->Admit(Ip("192.0.2.1")), nullptr);

    again.reset();
    held.clear();
    EXPECT_EQ(limit->Count(), 0u) << "every slot found its key again";
    for (const char* address : {"2001:db8:0:1::f", "2001:db8:0:1::1"}) {
        held.push_back(limit->Admit(Ip(address)));
        EXPECT_NE(held.back(), nullptr) << address;
    }
}

TEST(ClientKey, FailedLoginsFromOneSlash64AddUp) {
    int64_t now = 1000000;
    CLoginThrottle throttle(LoginThrottleLimits(), [&now] { return now; });
    const IpAddress a = Ip("2001:db8:5:6::1");
    const IpAddress b = Ip("2001:db8:5:6:1234::99");
    const IpAddress neighbour = Ip("2001:db8:5:7::1");

    EXPECT_EQ(throttle.RecordFailure(a), 1000);
    EXPECT_EQ(throttle.RecordFailure(b), 2000) << "b pays for a's failure";
    EXPECT_EQ(throttle.WaitBeforeCheck(Ip("2001:db8:5:6::abcd")), 2000)
        << "a fresh address of the /64 waits out the last delay";
    EXPECT_EQ(throttle.WaitBeforeCheck(neighbour), 0);
    EXPECT_EQ(throttle.RecordFailure(neighbour), 1000);
    EXPECT_EQ(throttle.TrackedCount(), 2u);

    // A guesser walking through its /64 takes one entry, not one an address.
    for (uint8_t i = 0; i < 8; ++i) {
        uint8_t raw[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 6, i, 1, 2, 3, 4, 5, 6, 7};
        now += 30000;
        throttle.RecordFailure(IpAddress::FromIpv6(raw));
    }
    EXPECT_EQ(throttle.TrackedCount(), 2u);
    EXPECT_EQ(throttle.RecordFailure(a), 30000);

    // A success clears the client, that is its whole /64.
    throttle.RecordSuccess(b);
    EXPECT_EQ(throttle.WaitBeforeCheck(a), 0);
    EXPECT_EQ(throttle.RecordFailure(a), 1000);
    EXPECT_EQ(throttle.RecordFailure(neighbour), 2000) << "the neighbour's count stands";

    // IPv4 in its three forms is one client.
    EXPECT_EQ(throttle.RecordFailure(Ip("192.0.2.7")), 1000);
    EXPECT_EQ(throttle.RecordFailure(Ip("::ffff:192.0.2.7")), 2000);
    EXPECT_EQ(throttle.RecordFailure(Ip("64:ff9b::192.0.2.7")), 4000);
    EXPECT_EQ(throttle.RecordFailure(Ip("192.0.2.8")), 1000);
}

}  // namespace
