// TCP sockets over IPv4 and IPv6, UDP over IPv4, and host-name look-ups.
//
// Sockets are non-blocking; every wait takes a time-out in milliseconds and
// tells a time-out, a close and an error apart. Sends never raise SIGPIPE.
// A socket object belongs to one thread at a time. Look-ups are thread-safe
// (getaddrinfo / getnameinfo).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"

namespace platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

struct Ipv4Address {
    uint32_t address = 0;  // network byte order
    uint16_t port = 0;     // host byte order
    uint32_t HostOrder() const;
    std::string ToString() const;  // dotted quad, as inet_ntoa gives it
    static Ipv4Address FromHostOrder(uint32_t address, uint16_t port = 0);
    // A strict dotted quad; nothing for anything else.
    static std::optional<Ipv4Address> Parse(std::string_view text, uint16_t port = 0);
};

// An IPv4 or an IPv6 address: of a client, of a listener, of an exchanger.
struct IpAddress {
    bool v6 = false;
    // IPv6: the 16 bytes; IPv4: the first 4, in network order.
    std::array<uint8_t, 16> bytes{};

    static IpAddress FromIpv4(uint32_t networkOrder);
    static IpAddress FromIpv6(const uint8_t (&raw)[16]);
    // A strict dotted quad or IPv6 text (no zone, no brackets); nothing
    // for anything else.
    static std::optional<IpAddress> Parse(std::string_view text);
    // IPv4: network byte order. REQUIRES: !v6.
    uint32_t Ipv4() const;
    // Dotted quad, or the RFC 5952 form of IPv6 ("2001:db8::1").
    std::string ToString() const;
    // An IPv4-mapped address (::ffff:a.b.c.d) as the IPv4 address it stands
    // for, anything else as it is: an IPv4 client of a dual-stack socket is
    // an IPv4 client everywhere (deny lists, relay networks, logs).
    IpAddress Unmapped() const;
    // The key under which limits on strangers (connection caps, the login
    // throttle) count this client: an IPv4 address as it is, an IPv6 one as
    // its /64 with the rest zero, since a site holds at least a /64 and may
    // take a fresh address for every connection. An IPv4 client in IPv6
    // form (mapped, or behind the NAT64 well-known prefix 64:ff9b::/96) is
    // its IPv4 address. Never for grants (relaying, POP-before-SMTP): a
    // grant goes to one address, not to its neighbours.
    IpAddress ClientKey() const;
    // 127.0.0.0/8 or ::1.
    bool IsLoopback() const;
    // True when the first `prefix` bits equal those of `network`, of the
    // same family (a prefix past the family's width counts as all of it).
    bool InPrefix(const IpAddress& network, int prefix) const;
    bool operator==(const IpAddress& other) const = default;
};

// For hash maps keyed by address.
struct IpAddressHash {
    size_t operator()(const IpAddress& address) const;
};

// Results of Socket::Receive besides a byte count.
constexpr long kReceiveClosed = 0;
constexpr long kReceiveError = -1;
constexpr long kReceiveTimeout = -2;

// A connected TCP socket; owns its descriptor. Move-only.
//
// A socket may carry a deadline on the monotonic clock (MonotonicMs): no
// wait goes past it, and once it has passed, Receive and ReceiveNow give
// kReceiveTimeout and SendAll sends only what fits without waiting. It
// bounds a whole session however the peer paces its bytes.
class Socket : public Waitable {
  public:
    Socket() = default;
    explicit Socket(SocketHandle fd);
    ~Socket() override;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Valid() const { return fd_ >= 0; }
    SocketHandle Handle() const { return fd_; }
    SocketHandle Release();
    int WaitFd() const override { return fd_; }

    // deadlineMs on MonotonicMs's clock; 0 for none.
    void SetDeadline(int64_t deadlineMs) { deadline_ = deadlineMs; }

    // What is pending now, up to n bytes, waiting at most timeoutMs for the
    // first byte: a count, kReceiveClosed, kReceiveError or kReceiveTimeout.
    long Receive(char* buffer, size_t n, int timeoutMs);
    // Pending bytes only, never waiting: a count, kReceiveClosed,
    // kReceiveError, or kReceiveTimeout when nothing is pending.
    long ReceiveNow(char* buffer, size_t n);
    // Sends every byte, waiting for room while the peer reads; each wait is
    // bounded by timeoutMs. False on error, or when the peer took nothing
    // for timeoutMs.
    bool SendAll(std::string_view data, int timeoutMs);
    // Sends what fits now without waiting: bytes taken, or -1 on error.
    long SendNow(std::string_view data);

    // Waits until ReceiveNow (kReceive) or SendNow (kSend) has something to
    // do, at most timeoutMs and never past the deadline. kReady includes a
    // close or an error: the next call reports it. For layers that read and
    // write through the non-blocking calls themselves.
    enum class Readiness { kReceive, kSend };
    enum class Ready { kReady, kTimedOut, kFailed };
    Ready WaitReady(Readiness what, int timeoutMs);

    bool ShutdownSend();
    // Shuts down sending, discards input already pending (without waiting)
    // and closes: the end of every SMTP and POP3 connection.
    void CloseGracefully();
    void Close();

    // The peer, unmapped (IpAddress::Unmapped).
    std::optional<IpAddress> PeerAddress() const;
    // Disables Nagle's algorithm; replies go out at once.
    void SetNoDelay();

  private:
    // Milliseconds left until the deadline, at most `wanted` (which may be
    // negative for no bound); 0 once it has passed.
    int BoundedWait(int wanted) const;
    bool PastDeadline() const;

    int fd_ = -1;
    int64_t deadline_ = 0;
};

// Why TcpListener::Accept gave no connection.
enum class AcceptStatus {
    kAccepted,
    kNothingPending,
    // Out of descriptors or memory: the connection stays in the backlog, and
    // the listener stays readable until the shortage ends.
    kOutOfResources,
    kFailed,
};

// A TCP listener on one port, with the system's largest backlog.
//
// With no address given it takes every address of both families through
// one dual-stack socket ([::] with IPV6_V6ONLY off: one socket per port,
// whatever net.ipv6.bindv6only says), or through 0.0.0.0 alone on a host
// without IPv6. With addresses given, one socket each, an IPv6 one for
// IPv6 only (so "0.0.0.0" and "::" go together). Several sockets wait as
// one: WaitFd is then an epoll set, readable while any of them is.
class TcpListener : public Waitable {
  public:
    TcpListener() = default;
    ~TcpListener() override;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Creates, binds and listens on every address; false with the last
    // error set, nothing left open, and *failed (if given) the address
    // that could not be opened.
    bool Open(uint16_t port);
    bool Open(const std::vector<IpAddress>& addresses, uint16_t port, IpAddress* failed = nullptr);
    bool Valid() const { return !fds_.empty(); }
    void Close();
    int WaitFd() const override { return epoll_ >= 0 ? epoll_ : Valid() ? fds_.front() : -1; }
    // One accept without waiting: an invalid socket when none is pending
    // or the accept failed; `status` (if given) tells which. The peer is
    // unmapped (IpAddress::Unmapped).
    Socket Accept(IpAddress* peer, AcceptStatus* status = nullptr);
    // The bound port (for listeners opened on port 0: the first socket's).
    uint16_t LocalPort() const;

  private:
    // One socket more: 0, or the errno of the step that failed (last error set).
    int OpenOne(const IpAddress& address, bool dualStack, uint16_t port);

    std::vector<int> fds_;
    int epoll_ = -1;
    // Where the next Accept starts, so one busy socket cannot starve the rest.
    size_t next_ = 0;
};

// Connects to `to` within timeoutMs; a refusal is reported as soon as it
// arrives. Invalid socket on failure, with the last error set.
Socket ConnectTcp(const Ipv4Address& to, int timeoutMs);
// The same for IPv4 or IPv6.
Socket ConnectTcp(const IpAddress& to, uint16_t port, int timeoutMs);
// True when the host has a route to `to` now (a connected UDP socket, so no
// packet leaves): an IPv6 exchanger is worth a try only then.
bool HasRouteTo(const IpAddress& to);

// A UDP socket.
class UdpSocket : public Waitable {
  public:
    UdpSocket();  // creates the socket; Valid() tells
    ~UdpSocket() override;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool Valid() const { return fd_ >= 0; }
    int WaitFd() const override { return fd_; }
    // Binds to a local address (for test servers).
    bool Bind(const Ipv4Address& local);
    uint16_t LocalPort() const;
    long SendTo(std::string_view data, const Ipv4Address& to);
    // One datagram within timeoutMs: its length with its source, -1 on error
    // or a datagram longer than n, kReceiveTimeout on time-out.
    long ReceiveFrom(char* buffer, size_t n, int timeoutMs, Ipv4Address* from);
    void Close();

  private:
    int fd_ = -1;
};

struct HostEntry {
    std::string name;                 // the canonical (official) name
    std::vector<uint32_t> addresses;  // IPv4, network byte order
};

// The name gethostname gives.
std::string GetHostName();
// Forward look-up of IPv4 addresses with the canonical name.
std::optional<HostEntry> LookupHost(const std::string& name);
// The name of an address (its PTR record: in-addr.arpa or ip6.arpa), through
// the system's resolver; nothing when it has none.
std::optional<std::string> ReverseLookup(const IpAddress& address);

}  // namespace platform
