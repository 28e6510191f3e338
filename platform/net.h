// TCP and UDP sockets over IPv4, outbound TCP over IPv4 or IPv6, and
// host-name look-ups.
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

// An IPv4 or an IPv6 address, as outbound connections take it.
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
    bool operator==(const IpAddress& other) const = default;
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

    std::optional<Ipv4Address> PeerAddress() const;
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

// A TCP listener, on INADDR_ANY unless told otherwise, with the system's
// largest backlog.
class TcpListener : public Waitable {
  public:
    TcpListener() = default;
    ~TcpListener() override;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Creates, binds and listens; false with the last error set.
    // localAddress: IPv4 in network byte order; 0 for every address.
    bool Open(uint16_t port, uint32_t localAddress = 0);
    bool Valid() const { return fd_ >= 0; }
    void Close();
    int WaitFd() const override { return fd_; }
    // One accept without waiting: an invalid socket when none is pending
    // or the accept failed; `status` (if given) tells which.
    Socket Accept(Ipv4Address* peer, AcceptStatus* status = nullptr);
    // The bound port (for listeners opened on port 0).
    uint16_t LocalPort() const;

  private:
    int fd_ = -1;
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
// The name of an IPv4 address (network byte order); nothing when it has none.
std::optional<std::string> ReverseLookup(uint32_t address);

}  // namespace platform
