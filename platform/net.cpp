/*
 * Wraps Linux TCP, UDP and name look-up calls behind owning objects whose failures are left as
 * Winsock-style codes in the last error. Addresses stay in network byte order and ports in host
 * order until they are copied to or from a socket address; IPv4-mapped IPv6 addresses are unmapped
 * on the way in, so later code sees plain IPv4. The socket objects keep their descriptors
 * non-blocking: an operation tries the system call first and waits in poll when it would block. A
 * stream socket may also carry a deadline that caps its waits. A listener holds one or more
 * listening sockets, takes turns among them, and hands each accepted connection to a new owning
 * socket.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/error.h"

namespace platform {

namespace {

// Largest backlog the kernel allows; a small one costs a second of SYN
// retransmission per overflowed connection under load.
constexpr int kListenBacklog = 65535;

// Reads the flags before setting them so that the descriptor's other status flags survive.
bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// On kFailed the last error is already set; on kTimedOut it is not, and the caller sets
// kWsaeTimedOut itself.
enum class Poll { kReady, kTimedOut, kFailed };

// poll on one descriptor, retrying EINTR with the time left.
Poll PollOne(int fd, short events, int timeoutMs) {
    // The end time is fixed once, so repeated signals cannot stretch the wait. A negative timeout
    // waits without limit and leaves this value unused.
    int64_t deadline = timeoutMs < 0 ? 0 : MonotonicMs() + timeoutMs;
    for (;;) {
        pollfd p{fd, events, 0};
        int wait =
            timeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
        int r = ::poll(&p, 1, wait);
        // poll also returns above zero for an error or a hang-up. kReady therefore means the next
        // call will not block, not that it will succeed.
        if (r > 0) {
            return Poll::kReady;
        }
        if (r == 0) {
            return Poll::kTimedOut;
        }
        if (errno != EINTR) {
            SetLastErrorFromErrno();
            return Poll::kFailed;
        }
    }
}

sockaddr_in ToSockaddr(const Ipv4Address& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    // The address is already in network order and is copied as it is; swapping it like the port
    // would reverse its octets.
    sa.sin_addr.s_addr = a.address;
    return sa;
}

Ipv4Address FromSockaddr(const sockaddr_in& sa) {
    Ipv4Address a;
    a.address = sa.sin_addr.s_addr;
    a.port = ntohs(sa.sin_port);
    return a;
}

// Either family's socket address for `to`; its length.
socklen_t ToSockaddr(const IpAddress& to, uint16_t port, sockaddr_storage& out) {
    // Clears the fields not set below, such as the IPv6 flow label and scope id, which the kernel
    // would otherwise read as leftover stack bytes.
    std::memset(&out, 0, sizeof out);
    if (to.v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        std::memcpy(&sa->sin6_addr, to.bytes.data(), 16);
        return sizeof *sa;
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr.s_addr = to.Ipv4();
    return sizeof *sa;
}

// The address of a socket address of either family, unmapped; nothing for
// another family.
std::optional<IpAddress> FromSockaddr(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        return IpAddress::FromIpv4(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
    }
    if (storage.ss_family == AF_INET6) {
        uint8_t raw[16];
        std::memcpy(raw, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, 16);
        // A dual-stack socket reports an IPv4 client as ::ffff:a.b.c.d. Unmapping it here gives
        // that client the same address it would have on an IPv4 socket.
        return IpAddress::FromIpv6(raw).Unmapped();
    }
    return std::nullopt;
}

// One recv without waiting: a count, kReceiveClosed, kReceiveError, or
// kReceiveTimeout when nothing is pending.
long RecvOnce(int fd, char* buffer, size_t n) {
    if (fd < 0) {
        SetLastError(kWsaeNotSock);
        return kReceiveError;
    }
    for (;;) {
        ssize_t r = ::recv(fd, buffer, n, 0);
        if (r > 0) {
            return static_cast<long>(r);
        }
        if (r == 0) {
            // recv also returns 0 for a zero-length buffer, so n must be above zero for this to
            // mean that the peer has finished sending.
            return kReceiveClosed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Leaves the last error alone: an empty queue is an ordinary result here, and Receive
            // sets the timeout code once its wait has run out.
            return kReceiveTimeout;
        }
        SetLastErrorFromErrno();
        return kReceiveError;
    }
}

}  // namespace

uint32_t Ipv4Address::HostOrder() const {
    return ntohl(address);
}

std::string Ipv4Address::ToString() const {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

Ipv4Address Ipv4Address::FromHostOrder(uint32_t hostOrder, uint16_t port) {
    Ipv4Address a;
    a.address = htonl(hostOrder);
    a.port = port;
    return a;
}

std::optional<Ipv4Address> Ipv4Address::Parse(std::string_view text, uint16_t port) {
    if (text.empty() || text.size() >= INET_ADDRSTRLEN) {
        return std::nullopt;
    }
    char buffer[INET_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    in_addr in{};
    if (inet_pton(AF_INET, buffer, &in) != 1) {
        return std::nullopt;
    }
    Ipv4Address a;
    a.address = in.s_addr;
    a.port = port;
    return a;
}

IpAddress IpAddress::FromIpv4(uint32_t networkOrder) {
    IpAddress a;
    // Network order puts the first octet at bytes[0], which IsLoopback and InPrefix rely on. The
    // family is left at its default, which has to be IPv4.
    std::memcpy(a.bytes.data(), &networkOrder, 4);
    return a;
}

IpAddress IpAddress::FromIpv6(const uint8_t (&raw)[16]) {
    IpAddress a;
    a.v6 = true;
    std::memcpy(a.bytes.data(), raw, 16);
    return a;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    IpAddress a;
    if (inet_pton(AF_INET, buffer, a.bytes.data()) == 1) {
        return a;
    }
    if (inet_pton(AF_INET6, buffer, a.bytes.data()) == 1) {
        a.v6 = true;
        return a;
    }
    return std::nullopt;
}

uint32_t IpAddress::Ipv4() const {
    uint32_t networkOrder = 0;
    std::memcpy(&networkOrder, bytes.data(), 4);
    return networkOrder;
}

std::string IpAddress::ToString() const {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return text;
}

IpAddress IpAddress::Unmapped() const {
    constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!v6 || std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) {
        return *this;
    }
    IpAddress a;
    std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
    return a;
}

IpAddress IpAddress::ClientKey() const {
    // RFC 6052: IPv4 clients translated into IPv6 carry their address in
    // the last 32 bits; as a /64 they would all be one client.
    constexpr uint8_t kNat64Prefix[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    // Unmapping comes first so that an IPv4 client gets one key whichever form its address arrives
    // in.
    IpAddress key = Unmapped();
    if (!key.v6) {
        return key;
    }
    // This test must precede the clearing below, which would wipe out the embedded address. For
    // example, 64:ff9b::c000:201 gives the key 192.0.2.1.
    if (std::memcmp(key.bytes.data(), kNat64Prefix, sizeof kNat64Prefix) == 0) {
        IpAddress v4;
        std::memcpy(v4.bytes.data(), key.bytes.data() + 12, 4);
        return v4;
    }
    // Keeps the first 64 bits, so hosts within one /64 share a key: 2001:db8:1:2::a and
    // 2001:db8:1:2::b both become 2001:db8:1:2::.
    std::fill(key.bytes.begin() + 8, key.bytes.end(), uint8_t{0});
    return key;
}

bool IpAddress::IsLoopback() const {
    if (!v6) {
        return bytes[0] == 127;
    }
    constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes.data(), kLoopback, 16) == 0;
}

bool IpAddress::InPrefix(const IpAddress& network, int prefix) const {
    if (v6 != network.v6) {
        return false;
    }
    const int width = v6 ? 128 : 32;
    // Out-of-range lengths are pulled into range: a negative one becomes 0 and matches every
    // address of the same family, and 40 for IPv4 becomes 32.
    prefix = std::clamp(prefix, 0, width);
    const int whole = prefix / 8;
    if (std::memcmp(bytes.data(), network.bytes.data(), static_cast<size_t>(whole)) != 0) {
        return false;
    }
    const int rest = prefix % 8;
    // Must return before bytes[whole] is read: for an IPv6 /128, whole is 16, one past the last
    // byte.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (bytes[whole] & mask) == (network.bytes[whole] & mask);
}

size_t IpAddressHash::operator()(const IpAddress& address) const {
    // FNV-1a over the family and the bytes in use.
    uint64_t hash = 14695981039346656037ull ^ (address.v6 ? 6u : 4u);
    // An IPv4 address uses the first four bytes, so whatever the other twelve hold does not change
    // its hash.
    const size_t used = address.v6 ? 16 : 4;
    for (size_t i = 0; i < used; ++i) {
        hash = (hash ^ address.bytes[i]) * 1099511628211ull;
    }
    return static_cast<size_t>(hash);
}

// ---- Socket ----

Socket::Socket(SocketHandle fd) : fd_(fd) {
    // The object owns the descriptor from here on; a negative one makes an empty Socket.
    // Non-blocking mode is needed because the receive and send loops count on EAGAIN instead of
    // blocking in the kernel.
    if (fd_ >= 0) {
        SetNonBlocking(fd_);
    }
}

Socket::~Socket() {
    Close();
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), deadline_(other.deadline_) {
    // Without this both objects would close the same number, and the second close could hit an
    // unrelated descriptor opened in between.
    other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Assigning a socket to itself must do nothing, as Close would otherwise drop the very
    // descriptor being kept.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        deadline_ = other.deadline_;
        other.fd_ = -1;
    }
    return *this;
}

// Passes ownership to the caller, who must close the descriptor; this object is then empty and its
// destructor does nothing.
SocketHandle Socket::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool Socket::PastDeadline() const {
    // A deadline_ of 0 means none is set; other values are points on the MonotonicMs clock.
    return deadline_ != 0 && MonotonicMs() >= deadline_;
}

int Socket::BoundedWait(int wanted) const {
    if (deadline_ == 0) {
        return wanted;
    }
    // With 3000 ms left, a wanted wait of 10000 or of -1 (no limit) gives 3000, and 500 stays 500.
    // Once the deadline has passed the result is 0, so poll checks once without sleeping. The cap
    // at INT32_MAX keeps the cast in range.
    int64_t left = std::max<int64_t>(0, deadline_ - MonotonicMs());
    return wanted < 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX))
                      : static_cast<int>(std::min<int64_t>(left, wanted));
}

long Socket::ReceiveNow(char* buffer, size_t n) {
    // Checked before reading, so a peer that trickles in data cannot keep an exchange going past
    // the deadline, even if bytes are pending.
    if (PastDeadline()) {
        SetLastError(kWsaeTimedOut);
        return kReceiveTimeout;
    }
    return RecvOnce(fd_, buffer, n);
}

long Socket::Receive(char* buffer, size_t n, int timeoutMs) {
    // Trying first avoids a poll when data is already waiting, and makes a timeout of 0 a plain
    // check.
    long r = ReceiveNow(buffer, n);
    if (r != kReceiveTimeout || PastDeadline()) {
        return r;
    }
    // A negative timeout counts as 0 here, whereas SendAll passes it on as a wait without limit.
    int64_t deadline = MonotonicMs() + BoundedWait(std::max(timeoutMs, 0));
    for (;;) {
        int left = static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
        Poll ready = PollOne(fd_, POLLIN, left);
        if (ready == Poll::kFailed) {
            return kReceiveError;
        }
        if (ready == Poll::kTimedOut) {
            SetLastError(kWsaeTimedOut);
            return kReceiveTimeout;
        }
        r = ReceiveNow(buffer, n);
        // A wake-up without data (rare) waits again for the rest of the time.
        if (r != kReceiveTimeout || MonotonicMs() >= deadline) {
            return r;
        }
    }
}

long Socket::SendNow(std::string_view data) {
    if (fd_ < 0) {
        SetLastError(kWsaeNotSock);
        return -1;
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the process.
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r >= 0) {
            return static_cast<long>(r);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Zero means the send buffer is full, not failure; SendAll takes it as the cue to wait
            // for room.
            return 0;
        }
        SetLastErrorFromErrno();
        return -1;
    }
}

bool Socket::SendAll(std::string_view data, int timeoutMs) {
    while (!data.empty()) {
        long sent = SendNow(data);
        if (sent < 0) {
            return false;
        }
        if (sent > 0) {
            data.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        // The timeout applies to each wait for room, not to the whole send, so a slow reader can
        // stretch the total; deadline_ is what bounds the waits together. After a false return,
        // part of the data may already have gone out.
        Poll ready = PollOne(fd_, POLLOUT, BoundedWait(timeoutMs));
        if (ready != Poll::kReady) {
            if (ready == Poll::kTimedOut) {
                SetLastError(kWsaeTimedOut);
            }
            return false;
        }
    }
    return true;
}

Socket::Ready Socket::WaitReady(Readiness what, int timeoutMs) {
    if (fd_ < 0) {
        SetLastError(kWsaeNotSock);
        return Ready::kFailed;
    }
    // Raising a negative timeout to 0 first keeps PollOne from waiting without limit when no
    // deadline is set.
    switch (PollOne(fd_, what == Readiness::kReceive ? POLLIN : POLLOUT,
                    BoundedWait(std::max(timeoutMs, 0)))) {
        case Poll::kReady:
            return Ready::kReady;
        case Poll::kTimedOut:
            SetLastError(kWsaeTimedOut);
            return Ready::kTimedOut;
        case Poll::kFailed:
            break;
    }
    return Ready::kFailed;
}

bool Socket::ShutdownSend() {
    if (fd_ < 0 || ::shutdown(fd_, SHUT_WR) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

void Socket::CloseGracefully() {
    if (fd_ < 0) {
        return;
    }
    // Closing with unread input makes Linux send a reset, which can destroy a final reply the peer
    // has not read yet. So the end of sending is announced first and pending input is then
    // drained, at most 64 reads of 512 bytes (32 KiB). RecvOnce is used directly so that an
    // expired deadline does not skip the drain.
    if (ShutdownSend()) {
        char scratch[512];
        // Only what is pending now: a client that keeps sending cannot hold
        // the thread here.
        for (int rounds = 0; rounds < 64; ++rounds) {
            if (RecvOnce(fd_, scratch, sizeof scratch) <= 0) {
                break;
            }
        }
    }
    Close();
}

void Socket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<IpAddress> Socket::PeerAddress() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    std::optional<IpAddress> peer = FromSockaddr(sa);
    if (!peer) {
        SetLastError(kWsaeInval);
    }
    return peer;
}

void Socket::SetNoDelay() {
    int one = 1;
    if (fd_ >= 0) {
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

// ---- TcpListener ----

TcpListener::~TcpListener() {
    Close();
}

bool TcpListener::Open(uint16_t port) {
    return Open({}, port);
}

int TcpListener::OpenOne(const IpAddress& address, bool dualStack, uint16_t port) {
    int fd =
        ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // errno is saved before the calls that follow can change it. Open needs the raw value to
        // decide whether to fall back to IPv4.
        const int why = errno;
        SetLastErrorFromErrno();
        return why;
    }
    int one = 1;
    // Lets a restarted service bind while old connections linger in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int v6Only = dualStack ? 0 : 1;
    sockaddr_storage sa;
    socklen_t length = ToSockaddr(address, port, sa);
    if ((address.v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        const int why = errno;
        SetLastErrorFromErrno();
        ::close(fd);
        return why;
    }
    fds_.push_back(fd);
    return 0;
}

bool TcpListener::Open(const std::vector<IpAddress>& addresses, uint16_t port, IpAddress* failed) {
    Close();
    auto fail = [&](const IpAddress& address) {
        // Closing sockets may overwrite the last error, so it is saved and put back. Opening is
        // all or nothing: one failure closes the sockets already opened.
        uint32_t error = GetLastError();
        Close();
        SetLastError(error);
        if (failed != nullptr) {
            *failed = address;
        }
        return false;
    };
    if (addresses.empty()) {
        IpAddress any6;
        any6.v6 = true;
        const int why = OpenOne(any6, /*dualStack=*/true, port);
        if (why == 0) {
            return true;
        }
        // A host without IPv6 still serves IPv4; any other failure (the port
        // taken, no permission) is the same for 0.0.0.0 and is reported.
        if (why != EAFNOSUPPORT && why != EPROTONOSUPPORT && why != EADDRNOTAVAIL &&
            why != ENOPROTOOPT) {
            return fail(any6);
        }
        IpAddress any4;
        return OpenOne(any4, false, port) == 0 || fail(any4);
    }
    for (const IpAddress& address : addresses) {
        // A mapped address is bound as IPv4, because an IPv6-only socket cannot be bound to one.
        // On failure the caller gets the address as it was listed.
        if (OpenOne(address.Unmapped(), false, port) != 0) {
            return fail(address);
        }
    }
    // The epoll descriptor becomes readable when one of its listening sockets has a connection
    // waiting, so it can stand for the whole set. With a single socket epoll_ stays -1.
    if (fds_.size() > 1) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            SetLastErrorFromErrno();
            return fail(addresses.front());
        }
        for (int fd : fds_) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
                SetLastErrorFromErrno();
                return fail(addresses.front());
            }
        }
    }
    return true;
}

void TcpListener::Close() {
    for (int fd : fds_) {
        ::close(fd);
    }
    fds_.clear();
    if (epoll_ >= 0) {
        ::close(epoll_);
        epoll_ = -1;
    }
    next_ = 0;
}

Socket TcpListener::Accept(IpAddress* peer, AcceptStatus* status) {
    AcceptStatus ignored;
    AcceptStatus& result = status != nullptr ? *status : ignored;
    result = AcceptStatus::kFailed;
    if (fds_.empty()) {
        SetLastError(kWsaeNotSock);
        return Socket();
    }
    // Each socket once, from where the last accept left off.
    bool nothing = true;
    bool shortage = false;
    uint32_t lastError = kWsaeNotSock;
    for (size_t tried = 0; tried < fds_.size(); ++tried) {
        const int listening = fds_[next_ % fds_.size()];
        // Moves on before accepting, so a busy address cannot starve the others. With three
        // sockets and next_ at 2, the order is 2, 0, 1; if 2 yields a connection, the next call
        // starts at 0.
        next_ = (next_ + 1) % fds_.size();
        for (;;) {
            sockaddr_storage sa{};
            socklen_t len = sizeof sa;
            int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                if (peer != nullptr) {
                    *peer = FromSockaddr(sa).value_or(IpAddress());
                }
                result = AcceptStatus::kAccepted;
                return Socket(fd);
            }
            // ECONNABORTED means that client left before it was accepted; others may be queued
            // behind it, so the same socket is tried again.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                nothing = false;
                // Kept apart from other failures because the connection stays queued and the
                // socket stays readable: a caller that retried at once would spin until
                // descriptors or memory are freed.
                shortage = shortage || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                           errno == ENOMEM;
            }
            lastError = SetLastErrorFromErrno();
            break;
        }
    }
    // A shortage on one socket outranks whatever the others reported, and kNothingPending requires
    // that each of them simply had no connection.
    result = shortage  ? AcceptStatus::kOutOfResources
             : nothing ? AcceptStatus::kNothingPending
                       : AcceptStatus::kFailed;
    SetLastError(lastError);
    return Socket();
}

uint16_t TcpListener::LocalPort() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // Asks the kernel, so it also finds the port chosen when the listener was opened with port 0.
    // Reports the first socket's port, or 0 when nothing is open.
    if (fds_.empty() || ::getsockname(fds_.front(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    return sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// ---- outbound TCP ----

Socket ConnectTcp(const Ipv4Address& to, int timeoutMs) {
    return ConnectTcp(IpAddress::FromIpv4(to.address), to.port, timeoutMs);
}

bool HasRouteTo(const IpAddress& to) {
    int fd = ::socket(to.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    sockaddr_storage sa;
    socklen_t length = ToSockaddr(to, 25, sa);
    // Connecting a datagram socket sends no packet; the kernel just picks a route and source
    // address. True therefore says that a route exists, not that the host answers.
    bool routed = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0;
    if (!routed) {
        SetLastErrorFromErrno();
    }
    ::close(fd);
    return routed;
}

Socket ConnectTcp(const IpAddress& to, uint16_t port, int timeoutMs) {
    int fd = ::socket(to.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return Socket();
    }
    // The Socket owns fd from here, so the early returns below close it; the raw number is still
    // used for the calls in between.
    Socket socket(fd);
    sockaddr_storage sa;
    socklen_t length = ToSockaddr(to, port, sa);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0) {
        return socket;
    }
    // An interrupted connect carries on in the background, so EINTR is waited out like EINPROGRESS
    // instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) {
        SetLastErrorFromErrno();
        return Socket();
    }
    Poll ready = PollOne(fd, POLLOUT, timeoutMs);
    if (ready != Poll::kReady) {
        if (ready == Poll::kTimedOut) {
            SetLastError(kWsaeTimedOut);
        }
        return Socket();
    }
    // A refused connection also makes the socket writable, so the outcome has to be read from
    // SO_ERROR: 0 means connected.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        SetLastError(ErrorFromErrno(error != 0 ? error : errno));
        return Socket();
    }
    return socket;
}

// ---- UDP ----

UdpSocket::UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    // A constructor cannot return failure, so fd_ stays negative and later sends and receives
    // report kWsaeNotSock.
    if (fd_ < 0) {
        SetLastErrorFromErrno();
    }
}

UdpSocket::~UdpSocket() {
    Close();
}

void UdpSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool UdpSocket::Bind(const Ipv4Address& local) {
    sockaddr_in sa = ToSockaddr(local);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

uint16_t UdpSocket::LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

long UdpSocket::SendTo(std::string_view data, const Ipv4Address& to) {
    if (fd_ < 0) {
        SetLastError(kWsaeNotSock);
        return -1;
    }
    sockaddr_in sa = ToSockaddr(to);
    for (;;) {
        ssize_t r = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (r >= 0) {
            return static_cast<long>(r);
        }
        // A full send buffer is returned as a failure too: unlike SendAll, this does not wait for
        // room.
        if (errno != EINTR) {
            SetLastErrorFromErrno();
            return -1;
        }
    }
}

long UdpSocket::ReceiveFrom(char* buffer, size_t n, int timeoutMs, Ipv4Address* from) {
    if (fd_ < 0) {
        SetLastError(kWsaeNotSock);
        return -1;
    }
    // One end time covers the whole call, including wake-ups that bring no datagram. A negative
    // timeout counts as 0, which still takes a datagram already queued.
    int64_t deadline = MonotonicMs() + std::max(timeoutMs, 0);
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        // MSG_TRUNC reports the datagram's real length, so an over-long one is
        // refused rather than parsed cut short.
        ssize_t r = ::recvfrom(fd_, buffer, n, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
        if (r >= 0) {
            // With n at 512, a 600-byte datagram gives r = 600 and is refused; it has left the
            // queue and cannot be read again. A result of 0 is an empty datagram, not a closed
            // connection.
            if (static_cast<size_t>(r) > n) {
                SetLastError(kWsaeMsgSize);
                return -1;
            }
            if (from != nullptr) {
                *from = FromSockaddr(sa);
            }
            return static_cast<long>(r);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetLastErrorFromErrno();
            return -1;
        }
        int left = static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
        Poll ready = PollOne(fd_, POLLIN, left);
        if (ready == Poll::kFailed) {
            return -1;
        }
        if (ready == Poll::kTimedOut) {
            SetLastError(kWsaeTimedOut);
            return kReceiveTimeout;
        }
    }
}

// ---- look-ups ----

std::string GetHostName() {
    // The zeroed last byte is kept out of the call because gethostname need not terminate a name
    // it cuts short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        SetLastErrorFromErrno();
        return std::string();
    }
    return name;
}

std::optional<HostEntry> LookupHost(const std::string& name) {
    if (name.empty()) {
        SetLastError(kWsaHostNotFound);
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo would list each address once per type (stream, datagram,
    // raw).
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        SetLastError(kWsaHostNotFound);
        return std::nullopt;
    }
    HostEntry entry;
    // getaddrinfo puts the canonical name in the first result alone.
    entry.name = result->ai_canonname != nullptr ? result->ai_canonname : name;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            uint32_t a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            bool seen = false;
            for (uint32_t existing : entry.addresses) {
                seen = seen || existing == a;
            }
            // Drops repeated addresses while keeping the resolver's order, which reflects its
            // preference.
            if (!seen) {
                entry.addresses.push_back(a);
            }
        }
    }
    ::freeaddrinfo(result);
    if (entry.addresses.empty()) {
        SetLastError(kWsaHostNotFound);
        return std::nullopt;
    }
    return entry;
}

std::optional<std::string> ReverseLookup(const IpAddress& address) {
    sockaddr_storage sa;
    // Unmapped so that an IPv4 client is looked up under its IPv4 reverse name, not under the IPv6
    // tree.
    socklen_t length = ToSockaddr(address.Unmapped(), 0, sa);
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name fail; otherwise getnameinfo would succeed with
    // the numeric address as text, which a caller could take for a host name.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), length, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0) {
        SetLastError(kWsaHostNotFound);
        return std::nullopt;
    }
    return std::string(host);
}

}  // namespace platform
