// Listeners in a network namespace of their own (lo up, with 127.0.0.1 and
// ::1), so fixed ports are free: the default dual-stack socket takes both
// families and unmaps IPv4 clients; a [listen] list serves its addresses
// only, each on a socket of its own; an address that cannot be bound fails
// the whole open and is named.
#include <gtest/gtest.h>

#include <optional>

#include "foundation_testutil.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/net.h"

namespace {

using platform::IpAddress;

constexpr uint16_t kPort = 2525;

// The peer the listener accepts from a client connected to `to`; the
// client is kept open in `client`.
std::optional<IpAddress> AcceptFrom(platform::TcpListener& listener, const char* to,
                                    platform::Socket& client) {
    client = platform::ConnectTcp(Ip(to), kPort, 2000);
    if (!client.Valid() || !platform::WaitForAny({&listener}, 2000).IsSignalled(0)) {
        return std::nullopt;
    }
    IpAddress peer;
    platform::Socket server = listener.Accept(&peer);
    if (!server.Valid()) {
        return std::nullopt;
    }
    return peer;
}

TEST(Ipv6Listener, TheDefaultTakesBothFamiliesAndUnmapsIpv4) {
    platform::TcpListener listener;
    ASSERT_TRUE(listener.Open(kPort));
    platform::Socket client4, client6;
    std::optional<IpAddress> from4 = AcceptFrom(listener, "127.0.0.1", client4);
    ASSERT_TRUE(from4);
    EXPECT_FALSE(from4->v6);
    EXPECT_EQ(from4->ToString(), "127.0.0.1");
    EXPECT_EQ(client4.PeerAddress(), Ip("127.0.0.1"));
    std::optional<IpAddress> from6 = AcceptFrom(listener, "::1", client6);
    ASSERT_TRUE(from6);
    EXPECT_EQ(from6->ToString(), "::1");
    // One socket: the port is taken for both families.
    platform::TcpListener again;
    EXPECT_FALSE(again.Open({Ip("127.0.0.1")}, kPort));
    EXPECT_FALSE(again.Open({Ip("::1")}, kPort));
}

TEST(Ipv6Listener, AListServesItsAddressesOnlyEachOnASocketOfItsOwn) {
    platform::TcpListener listener;
    ASSERT_TRUE(listener.Open({Ip("127.0.0.1"), Ip("::1")}, kPort));
    EXPECT_EQ(listener.LocalPort(), kPort);
    platform::AcceptStatus status;
    EXPECT_FALSE(listener.Accept(nullptr, &status).Valid());
    EXPECT_EQ(status, platform::AcceptStatus::kNothingPending);

    platform::Socket client4, client6;
    std::optional<IpAddress> from6 = AcceptFrom(listener, "::1", client6);
    std::optional<IpAddress> from4 = AcceptFrom(listener, "127.0.0.1", client4);
    ASSERT_TRUE(from4 && from6);
    EXPECT_EQ(from4->ToString(), "127.0.0.1");
    EXPECT_EQ(from6->ToString(), "::1");
    EXPECT_FALSE(listener.Accept(nullptr, &status).Valid());
    EXPECT_EQ(status, platform::AcceptStatus::kNothingPending);
    // Loopback, but not on the list.
    EXPECT_FALSE(platform::ConnectTcp(Ip("127.0.0.2"), kPort, 2000).Valid());
    listener.Close();

    // With only IPv4 listed, ::1 is not served.
    ASSERT_TRUE(listener.Open({Ip("127.0.0.1")}, kPort));
    EXPECT_FALSE(platform::ConnectTcp(Ip("::1"), kPort, 2000).Valid());
    listener.Close();

    // An IPv6 socket of a list is for IPv6 only, so 0.0.0.0 goes beside "::".
    ASSERT_TRUE(listener.Open({Ip("::"), Ip("0.0.0.0")}, kPort));
    platform::Socket other4;
    std::optional<IpAddress> wildcard4 = AcceptFrom(listener, "127.0.0.1", other4);
    ASSERT_TRUE(wildcard4);
    EXPECT_FALSE(wildcard4->v6);
}

TEST(Ipv6Listener, AnAddressThatCannotBeBoundFailsTheOpenAndIsNamed) {
    struct Case {
        const char* label;
        std::vector<IpAddress> addresses;
        const char* failed;
        uint32_t error;
    } cases[] = {
        {"not an address of this host",
         {Ip("::1"), Ip("192.0.2.1")},
         "192.0.2.1",
         platform::kWsaeAddrNotAvail},
        {"nor this", {Ip("2001:db8::1")}, "2001:db8::1", platform::kWsaeAddrNotAvail},
        {"listed twice",
         {Ip("127.0.0.1"), Ip("::1"), Ip("127.0.0.1")},
         "127.0.0.1",
         platform::kWsaeAddrInUse},
    };
    for (const Case& c : cases) {
        platform::TcpListener listener;
        IpAddress failed;
        EXPECT_FALSE(listener.Open(c.addresses, kPort, &failed)) << c.label;
        EXPECT_EQ(platform::GetLastError(), c.error) << c.label;
        EXPECT_EQ(failed.ToString(), c.failed) << c.label;
        EXPECT_FALSE(listener.Valid()) << c.label << ": nothing left open";
        // Every socket of the failed open was closed: the port is free.
        platform::TcpListener after;
        EXPECT_TRUE(after.Open(kPort)) << c.label;
    }
}

}  // namespace
