/*
 * Takes an outbound connection through Create, Connect, optionally StartTls, then Send and
 * Receive, and Close. While `tls` is null the bytes go straight to the socket; once StartTls has
 * made a session they pass through it.
 */
#include "net/tcpclientsocket.h"

#include <string_view>

CTcpClientSocket::~CTcpClientSocket() {
    tls.reset();
    socket.Close();
}

void CTcpClientSocket::Create() {
    tls.reset();
    socket.Close();
    created = true;
}

bool CTcpClientSocket::Connect(const std::string& address, uint16_t port, int timeoutMs) {
    if (!created) {
        return false;
    }
    // Used up even when the attempt fails, so each Connect needs its own Create.
    created = false;
    std::optional<platform::IpAddress> to = platform::IpAddress::Parse(address);
    if (!to) {
        return false;
    }
    socket = platform::ConnectTcp(*to, port, timeoutMs < 0 ? 0 : timeoutMs);
    if (!socket.Valid()) {
        return false;
    }
    socket.SetNoDelay();
    return true;
}

bool CTcpClientSocket::StartTls(CTlsClientContext& context, std::string_view serverName,
                                int timeoutMs, std::string& error) {
    if (!socket.Valid() || tls != nullptr) {
        error = socket.Valid() ? "TLS already started" : "not connected";
        return false;
    }
    // The session stays set when the handshake fails: Send and Receive then go to it and fail,
    // instead of falling back to clear text.
    tls = std::make_unique<CTlsConnection>(socket, context, serverName);
    if (tls->Handshake(timeoutMs < 0 ? 0 : timeoutMs) != CTlsConnection::HandshakeResult::kDone) {
        error = tls->ErrorText();
        return false;
    }
    return true;
}

long CTcpClientSocket::Send(const char* data, size_t length) {
    if (!socket.Valid()) {
        return -1;
    }
    std::string_view bytes(data, length);
    if (!(tls != nullptr ? tls->SendAll(bytes, sendTimeoutMs)
                         : socket.SendAll(bytes, sendTimeoutMs))) {
        return -1;
    }
    return static_cast<long>(length);
}

long CTcpClientSocket::Receive(char* buffer, size_t size, int timeoutMs) {
    // A size of 0 is refused here, since a count of 0 would read as kClosed.
    if (!socket.Valid() || size == 0) {
        return kTimeoutOrError;
    }
    int wait = timeoutMs < 0 ? 0 : timeoutMs;
    long r = tls != nullptr ? tls->Receive(buffer, size, wait) : socket.Receive(buffer, size, wait);
    if (r > 0) {
        return r;
    }
    return r == platform::kReceiveClosed ? kClosed : kTimeoutOrError;
}

void CTcpClientSocket::Drain() {
    Discard(/*plain=*/tls == nullptr);
}

void CTcpClientSocket::Discard(bool plain) {
    char scratch[512];
    size_t discarded = 0;
    // The limit is tested before each read, so the last one may pass it by up to 511 bytes.
    while (socket.Valid() && discarded < kDrainLimitBytes) {
        // Without waiting: what has arrived (through the session, what it
        // can make of it).
        long r = plain ? socket.ReceiveNow(scratch, sizeof scratch)
                       : tls->Receive(scratch, sizeof scratch, 0);
        if (r <= 0) {
            break;
        }
        discarded += static_cast<size_t>(r);
    }
}

bool CTcpClientSocket::Close() {
    created = false;
    if (!socket.Valid()) {
        tls.reset();
        return false;
    }
    // A session whose handshake did not finish has no close_notify to send.
    if (IsTls()) {
        tls->Shutdown(CTlsConnection::kCloseNotifyWaitMs);
    }
    // Sending ends first, then pending input is read: closing a TCP socket with unread bytes can
    // reset the connection and cost the peer the last data sent.
    bool shutDown = socket.ShutdownSend();
    if (shutDown) {
        // Records and all, as they came: nothing of it is read any more.
        Discard(/*plain=*/true);
    }
    socket.Close();
    tls.reset();
    return shutDown;
}
