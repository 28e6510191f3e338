#include "net/tcpclientsocket.h"

#include <string_view>

CTcpClientSocket::~CTcpClientSocket() {
    socket.Close();
}

void CTcpClientSocket::Create() {
    socket.Close();
    created = true;
}

bool CTcpClientSocket::Connect(const std::string& address, uint16_t port, int timeoutMs) {
    if (!created) {
        return false;
    }
    created = false;
    std::optional<platform::Ipv4Address> to = platform::Ipv4Address::Parse(address, port);
    if (!to) {
        return false;
    }
    socket = platform::ConnectTcp(*to, timeoutMs < 0 ? 0 : timeoutMs);
    if (!socket.Valid()) {
        return false;
    }
    socket.SetNoDelay();
    return true;
}

long CTcpClientSocket::Send(const char* data, size_t length) {
    if (!socket.Valid()) {
        return -1;
    }
    if (!socket.SendAll(std::string_view(data, length), sendTimeoutMs)) {
        return -1;
    }
    return static_cast<long>(length);
}

long CTcpClientSocket::Receive(char* buffer, size_t size, int timeoutMs) {
    if (!socket.Valid() || size == 0) {
        return kTimeoutOrError;
    }
    long r = socket.Receive(buffer, size, timeoutMs < 0 ? 0 : timeoutMs);
    if (r > 0) {
        return r;
    }
    return r == platform::kReceiveClosed ? kClosed : kTimeoutOrError;
}

void CTcpClientSocket::Drain() {
    char scratch[512];
    size_t discarded = 0;
    while (socket.Valid() && discarded < kDrainLimitBytes) {
        long r = socket.ReceiveNow(scratch, sizeof scratch);
        if (r <= 0) {
            break;
        }
        discarded += static_cast<size_t>(r);
    }
}

bool CTcpClientSocket::Close() {
    created = false;
    if (!socket.Valid()) {
        return false;
    }
    if (!socket.ShutdownSend()) {
        socket.Close();
        return false;
    }
    Drain();
    socket.Close();
    return true;
}
