// CByteStream: a connected byte stream that a session reads and writes
// without knowing what carries it: the plain socket (CSocketStream) or a TLS
// session over that socket (CTlsConnection, net/tls.h).
//
// Contract, the same for every stream: Receive gives what is pending, up to
// n bytes, waiting at most timeoutMs for the first byte: a count,
// platform::kReceiveClosed, kReceiveError or kReceiveTimeout. SendAll sends
// every byte; each wait for the peer to take some is bounded by timeoutMs.
// The socket's deadline (platform::Socket::SetDeadline) bounds every wait of
// every stream over it. CloseGracefully ends the connection: a TLS stream
// says close_notify first (bounded), then the socket is shut down, drained
// of what is pending and closed.
// Thread safety: a stream belongs to one connection thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/net.h"

class CByteStream {
  public:
    virtual ~CByteStream() = default;
    virtual long Receive(char* buffer, size_t n, int timeoutMs) = 0;
    virtual bool SendAll(std::string_view data, int timeoutMs) = 0;
    virtual void CloseGracefully() = 0;
};

// The plain socket as a stream. It does not own the socket: after STARTTLS
// the session's TLS connection runs over the same socket.
class CSocketStream : public CByteStream {
  public:
    explicit CSocketStream(platform::Socket& socket) : socket(socket) {}

    long Receive(char* buffer, size_t n, int timeoutMs) override {
        return socket.Receive(buffer, n, timeoutMs);
    }
    bool SendAll(std::string_view data, int timeoutMs) override {
        return socket.SendAll(data, timeoutMs);
    }
    void CloseGracefully() override { socket.CloseGracefully(); }

  private:
    platform::Socket& socket;
};
