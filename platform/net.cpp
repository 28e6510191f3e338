#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

enum class Poll { kReady, kTimedOut, kFailed };

// poll on one descriptor, retrying EINTR with the time left.
Poll PollOne(int fd, short events, int timeoutMs) {
    int64_t deadline = timeoutMs < 0 ? 0 : MonotonicMs() + timeoutMs;
    for (;;) {
        pollfd p{fd, events, 0};
        int wait =
            timeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
        int r = ::poll(&p, 1, wait);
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
    sa.sin_addr.s_addr = a.address;
    return sa;
}

Ipv4Address FromSockaddr(const sockaddr_in& sa) {
    Ipv4Address a;
    a.address = sa.sin_addr.s_addr;
    a.port = ntohs(sa.sin_port);
    return a;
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
            return kReceiveClosed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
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

// ---- Socket ----

Socket::Socket(SocketHandle fd) : fd_(fd) {
    if (fd_ >= 0) {
        SetNonBlocking(fd_);
    }
}

Socket::~Socket() {
    Close();
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), deadline_(other.deadline_) {
    other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        deadline_ = other.deadline_;
        other.fd_ = -1;
    }
    return *this;
}

SocketHandle Socket::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool Socket::PastDeadline() const {
    return deadline_ != 0 && MonotonicMs() >= deadline_;
}

int Socket::BoundedWait(int wanted) const {
    if (deadline_ == 0) {
        return wanted;
    }
    int64_t left = std::max<int64_t>(0, deadline_ - MonotonicMs());
    return wanted < 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX))
                      : static_cast<int>(std::min<int64_t>(left, wanted));
}

long Socket::ReceiveNow(char* buffer, size_t n) {
    if (PastDeadline()) {
        SetLastError(kWsaeTimedOut);
        return kReceiveTimeout;
    }
    return RecvOnce(fd_, buffer, n);
}

long Socket::Receive(char* buffer, size_t n, int timeoutMs) {
    long r = ReceiveNow(buffer, n);
    if (r != kReceiveTimeout || PastDeadline()) {
        return r;
    }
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
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r >= 0) {
            return static_cast<long>(r);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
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

std::optional<Ipv4Address> Socket::PeerAddress() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    return FromSockaddr(sa);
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

bool TcpListener::Open(uint16_t port, uint32_t localAddress) {
    Close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    int one = 1;
    // Lets a restarted service bind while old connections linger in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = ToSockaddr(Ipv4Address{localAddress, port});
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void TcpListener::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Socket TcpListener::Accept(Ipv4Address* peer, AcceptStatus* status) {
    AcceptStatus ignored;
    AcceptStatus& result = status != nullptr ? *status : ignored;
    result = AcceptStatus::kFailed;
    if (fd_ < 0) {
        SetLastError(kWsaeNotSock);
        return Socket();
    }
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd =
            ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (peer != nullptr) {
                *peer = FromSockaddr(sa);
            }
            result = AcceptStatus::kAccepted;
            return Socket(fd);
        }
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            result = AcceptStatus::kNothingPending;
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            result = AcceptStatus::kOutOfResources;
        }
        SetLastErrorFromErrno();
        return Socket();
    }
}

uint16_t TcpListener::LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

// ---- outbound TCP ----

namespace {

// Either family's socket address for `to`; its length.
socklen_t ToSockaddr(const IpAddress& to, uint16_t port, sockaddr_storage& out) {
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

}  // namespace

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
    Socket socket(fd);
    sockaddr_storage sa;
    socklen_t length = ToSockaddr(to, port, sa);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0) {
        return socket;
    }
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
    int64_t deadline = MonotonicMs() + std::max(timeoutMs, 0);
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        // MSG_TRUNC reports the datagram's real length, so an over-long one is
        // refused rather than parsed cut short.
        ssize_t r = ::recvfrom(fd_, buffer, n, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
        if (r >= 0) {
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
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        SetLastError(kWsaHostNotFound);
        return std::nullopt;
    }
    HostEntry entry;
    entry.name = result->ai_canonname != nullptr ? result->ai_canonname : name;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            uint32_t a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            bool seen = false;
            for (uint32_t existing : entry.addresses) {
                seen = seen || existing == a;
            }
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

std::optional<std::string> ReverseLookup(uint32_t address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0) {
        SetLastError(kWsaHostNotFound);
        return std::nullopt;
    }
    return std::string(host);
}

}  // namespace platform
