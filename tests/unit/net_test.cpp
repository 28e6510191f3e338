/*
 * Exercises address parsing and the TCP and UDP sockets over the loopback interface, so no test
 * depends on an outside network. The TCP data tests start from a Connected, which holds both ends
 * of one established connection; the other socket tests build their own. Sockets are bound to port
 * 0 and the port the system picked is read back, so no fixed port has to be free.
 */
#include "platform/net.h"

#include "platform/error.h"

#include <gtest/gtest.h>

#include <string>

using platform::IpAddress;
using platform::Ipv4Address;
using platform::Socket;
using platform::TcpListener;

namespace {

Ipv4Address Loopback(uint16_t port) {
    return *Ipv4Address::Parse("127.0.0.1", port);
}

struct Connected {
    Connected() {
        EXPECT_TRUE(listener.Open(0));
        client = platform::ConnectTcp(Loopback(listener.LocalPort()), 2000);
        EXPECT_TRUE(client.Valid());
        // Accept comes only after the listener is signalled; index 0 is its place in the
        // one-element wait list.
        EXPECT_TRUE(platform::WaitForAny({&listener}, 2000).IsSignalled(0));
        server = listener.Accept(&peer);
        EXPECT_TRUE(server.Valid());
    }
    TcpListener listener;
    Socket client;
    Socket server;
    IpAddress peer;
};

}  // namespace

TEST(Net, AddressTextBothWays) {
    EXPECT_EQ(Ipv4Address::Parse("192.0.2.7")->ToString(), "192.0.2.7");
    EXPECT_EQ(Ipv4Address::Parse("10.1.2.3")->HostOrder(), 0x0A010203u);
    EXPECT_EQ(Ipv4Address::FromHostOrder(0xC0A80001).ToString(), "192.168.0.1");
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1.2.3.4 "}) {
        EXPECT_FALSE(Ipv4Address::Parse(bad).has_value()) << bad;
    }
}

TEST(Net, ReceiveTellsDataCloseAndTimeOutApart) {
    Connected c;
    EXPECT_EQ(c.peer.ToString(), "127.0.0.1");
    char buffer[64];
    // Nothing has been sent yet, so an idle but open connection must not read as closed.
    EXPECT_EQ(c.server.Receive(buffer, sizeof buffer, 50), platform::kReceiveTimeout);
    ASSERT_TRUE(c.client.SendAll("hello", 1000));
    EXPECT_EQ(c.server.Receive(buffer, sizeof buffer, 1000), 5);
    c.client.Close();
    EXPECT_EQ(c.server.Receive(buffer, sizeof buffer, 1000), platform::kReceiveClosed);
}

TEST(Net, SendToAPeerThatStopsReadingGivesUp) {
    Connected c;
    std::string block(1 << 20, 'x');
    bool ok = true;
    // The kernel buffers take a few MB at most; the peer never reads.
    for (int i = 0; i < 64 && ok; ++i) {
        ok = c.server.SendAll(block, 100);
    }
    EXPECT_FALSE(ok);
}

TEST(Net, RefusedConnectFailsAtOnce) {
    uint16_t port;
    {
        // The listener dies at the end of this scope, so the port is a real one that nobody
        // listens on.
        TcpListener probe;
        ASSERT_TRUE(probe.Open(0));
        port = probe.LocalPort();
    }
    Socket s = platform::ConnectTcp(Loopback(port), 60000);
    EXPECT_FALSE(s.Valid());
    EXPECT_EQ(platform::GetLastError(), platform::kWsaeConnRefused);
}

TEST(Net, UdpDatagramCarriesItsSourceAndOverlongOnesAreRefused) {
    platform::UdpSocket server, client;
    ASSERT_TRUE(server.Bind(Loopback(0)));
    ASSERT_TRUE(client.Bind(Loopback(0)));
    char buffer[16];
    Ipv4Address from;
    EXPECT_EQ(server.ReceiveFrom(buffer, sizeof buffer, 50, &from), platform::kReceiveTimeout);
    ASSERT_EQ(client.SendTo("query", Loopback(server.LocalPort())), 5);
    EXPECT_EQ(server.ReceiveFrom(buffer, sizeof buffer, 1000, &from), 5);
    EXPECT_EQ(from.ToString(), "127.0.0.1");
    EXPECT_EQ(from.port, client.LocalPort());
    // 17 bytes is one more than the buffer holds: the send succeeds, and the receiver reports -1
    // instead of a cut-off datagram.
    ASSERT_EQ(client.SendTo(std::string(17, 'x'), Loopback(server.LocalPort())), 17);
    EXPECT_EQ(server.ReceiveFrom(buffer, sizeof buffer, 1000, &from), -1);
}
