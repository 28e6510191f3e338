// IPv6 clients: addresses read, written and unmapped; networks parsed and
// matched; [listen] read; POP-before-SMTP keeping two IPv6 addresses apart
// and a mapped IPv4 address as its IPv4 one. The listeners are in
// ipv6_listener_netns_test.cpp; the caps and the throttle, which count by
// /64, in clientkey_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/popbeforesmtp.h"
#include "core/settings.h"
#include "foundation_testutil.h"
#include "platform/net.h"
#include "smtpd/commands.h"

namespace {

using platform::IpAddress;

TEST(Ipv6Address, ParsedWrittenAndUnmapped) {
    struct Case {
        const char* text;
        const char* written;  // after Unmapped; nullptr: not an address
        bool v6;              // after Unmapped
        bool loopback;
        bool privateBlock;  // no reverse look-up
    } cases[] = {
        {"2001:DB8:0:0::1", "2001:db8::1", true, false, false},
        {"::1", "::1", true, true, false},
        {"::", "::", true, false, false},
        {"::ffff:192.0.2.1", "192.0.2.1", false, false, false},
        {"::FFFF:127.0.0.1", "127.0.0.1", false, true, false},
        {"::ffff:10.1.2.3", "10.1.2.3", false, false, true},
        {"::192.0.2.1", "::192.0.2.1", true, false, false},  // compatible, not mapped
        {"127.9.9.9", "127.9.9.9", false, true, false},
        {"fd12::1", "fd12::1", true, false, true},
        {"fe80::1", "fe80::1", true, false, true},
        {"fec0::1", "fec0::1", true, false, false},
        {"2001:db8::2", "2001:db8::2", true, false, false},
        {"[::1]", nullptr, false, false, false},
        {"fe80::1%lo", nullptr, false, false, false},
        {"2001:db8::1::2", nullptr, false, false, false},
        {"01.2.3.4", nullptr, false, false, false},
        {"", nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        std::optional<IpAddress> parsed = IpAddress::Parse(c.text);
        // A mismatch has to end the test here: a row that should be refused but parsed would go on
        // to compare its text with a null pointer.
        ASSERT_EQ(parsed.has_value(), c.written != nullptr) << c.text;
        if (!parsed) {
            continue;
        }
        IpAddress a = parsed->Unmapped();
        EXPECT_EQ(a.ToString(), c.written) << c.text;
        EXPECT_EQ(a.v6, c.v6) << c.text;
        EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
        EXPECT_EQ(IsPrivateAddress(a), c.privateBlock) << c.text;
    }
    EXPECT_EQ(Ip("::ffff:192.0.2.1").Unmapped(), Ip("192.0.2.1"));
    // Equality does not see through the mapped form, so an address must be unmapped before it is
    // compared or looked up.
    EXPECT_FALSE(Ip("::ffff:192.0.2.1") == Ip("192.0.2.1")) << "only once unmapped";
}

// A network is stored with its host bits cleared: /56 keeps three groups and the upper byte of the
// fourth, so 12ff becomes 1200. Without a prefix the block is the single address, 128 or 32 bits
// long. A mapped network turns into an IPv4 one by taking off the 96 mapping bits, so /104 becomes
// /8.
TEST(Ipv6Address, NetworksParsedAndMatched) {
    struct Case {
        const char* text;
        const char* network;  // nullptr: refused
        int prefix;
    } nets[] = {
        {"2001:db8::/32", "2001:db8::", 32},
        {"2001:db8:abcd:12ff::/56", "2001:db8:abcd:1200::", 56},
        {"2001:db8::7", "2001:db8::7", 128},
        {"::1/128", "::1", 128},
        {"::/0", "::", 0},
        {"::ffff:10.0.0.0/104", "10.0.0.0", 8},
        {"::ffff:192.0.2.7", "192.0.2.7", 32},
        {"2001:db8::/129", nullptr, 0},
        {"2001:db8::/0032", nullptr, 0},
        {"2001:db8::/", nullptr, 0},
        {"2001:db8::/-1", nullptr, 0},
        {"[2001:db8::]/32", nullptr, 0},
        {"10.0.0.0/100", nullptr, 0},
    };
    for (const Case& c : nets) {
        CidrBlock block;
        // The block is read only when parsing succeeded; what a refused text leaves in it is not
        // part of the check.
        ASSERT_EQ(ParseCidr(c.text, block), c.network != nullptr) << c.text;
        if (c.network) {
            EXPECT_EQ(block.network.ToString(), c.network) << c.text;
            EXPECT_EQ(block.prefix, c.prefix) << c.text;
        }
    }

    CTempDir dir;
    const std::string path = dir.File("config.ini");
    struct Relay {
        const char* client;  // as accepted: unmapped
        bool byDefault;      // loopback only
        bool byList;         // NET1..NET3 below
    } clients[] = {
        {"::1", true, false},
        {"::2", false, false},
        {"127.0.0.1", true, false},
        {"2001:db8::1", false, true},
        {"2001:db8:ffff:ffff::1", false, true},
        {"2001:db9::1", false, false},
        {"2001:db80::1", false, false},
        {"fd00:1:2:3::4", false, true},
        {"fd00:1:2:4::4", false, false},
        {"10.1.2.3", false, true},
        {"::ffff:10.1.2.3", false, true},  // the same client, as a dual-stack socket saw it
        {"::10.1.2.3", false, false},
    };
    // Must stay ahead of the write below, since the defaults are what loading gives while the path
    // does not exist.
    MailSettings defaults = LoadMailSettings(path);  // no file
    WriteTextFile(path,
                  "[relaynet]\r\nNET1=2001:db8::/32\r\nNET2=fd00:1:2:3::/64\r\nNET3=10.0.0.0/8\r\n"
                  "NET4=2001:db8::/200\r\n");
    MailSettings listed = LoadMailSettings(path);
    // A prefix of 200 is past the 128 bits of IPv6. That entry is set aside as it was written, and
    // the three good ones still apply.
    EXPECT_EQ(listed.ignoredRelayNets, std::vector<std::string>{"2001:db8::/200"});
    for (const Relay& c : clients) {
        IpAddress client = Ip(c.client).Unmapped();
        EXPECT_EQ(defaults.IsRelayClient(client), c.byDefault) << c.client;
        EXPECT_EQ(listed.IsRelayClient(client), c.byList) << c.client;
    }
}

TEST(Ipv6Address, ListenListReadInOrderUnmappedOnceEach) {
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    EXPECT_TRUE(LoadMailSettings(path).listenAddresses.empty()) << "every address by default";
    WriteTextFile(path,
                  "[listen]\r\nADDR1=127.0.0.1\r\nADDR2= ::1 \r\nADDR3=::ffff:127.0.0.1\r\n"
                  "ADDR4=localhost\r\nADDR5=0.0.0.0\r\n\r\nADDR7=192.0.2.1\r\n");
    MailSettings s = LoadMailSettings(path);
    std::vector<std::string> listed;
    for (const IpAddress& a : s.listenAddresses) {
        listed.push_back(a.ToString());
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"127.0.0.1", "::1", "0.0.0.0"}));
    EXPECT_EQ(s.badListenAddresses, std::vector<std::string>{"localhost"});
}

TEST(Ipv6Address, PopBeforeSmtpGrantsOnlyTheAddressThatLoggedIn) {
    // The caps and the throttle count a /64 as one client (clientkey_test.cpp);
    // a grant is not widened to the login's neighbours.
    const IpAddress a = Ip("2001:db8::1");
    const IpAddress b = Ip("2001:db8::2");
    const IpAddress v4 = Ip("192.0.2.1");
    const IpAddress mapped = Ip("::ffff:192.0.2.1").Unmapped();

    CPopBeforeSmtp logins(10);
    logins.RecordLogin(a);
    // Recorded in its unmapped form, this login is found again under the plain IPv4 address below.
    logins.RecordLogin(mapped);
    EXPECT_TRUE(logins.IsRecent(a));
    // Both addresses lie in the same /64 and differ only in their last group, so a match on the
    // network alone would wrongly grant this one.
    EXPECT_FALSE(logins.IsRecent(b));
    EXPECT_TRUE(logins.IsRecent(v4));
}

}  // namespace
