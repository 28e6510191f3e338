// CTcpClientSocket: an outbound TCP connection to an IPv4 or IPv6 address
// and port, as the SMTP client uses it, in the clear or, after StartTls,
// over a TLS session that it holds itself (the socket stays private to it).
//
// Thread safety: an object belongs to the one thread that uses it (one
// delivery); it has no lock.
// Errors: every failure is a result code; nothing is logged or raised.
// Connect and Receive take a time-out from the caller; every wait of Send for
// room in the send buffer is bounded by the send time-out, so a peer that
// stops reading cannot hold the caller. Nothing is closed twice: a closed
// socket is marked invalid at once.
// StartTls bounds the whole handshake by its own time-out; Close sends
// close_notify within CTlsConnection::kCloseNotifyWaitMs first.
// Limits: Drain discards at most kDrainLimitBytes per call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/tls.h"
#include "platform/net.h"

class CTcpClientSocket {
  public:
    // Results of Receive besides a byte count.
    static constexpr long kClosed = 0;
    static constexpr long kTimeoutOrError = -2;
    // The reply time-out of the SMTP client: no progress in sending for this
    // long fails the send.
    static constexpr int kDefaultSendTimeoutMs = 60000;
    // A peer that keeps sending cannot hold Drain in its loop.
    static constexpr size_t kDrainLimitBytes = 64 * 1024;

    CTcpClientSocket() = default;
    virtual ~CTcpClientSocket();
    CTcpClientSocket(const CTcpClientSocket&) = delete;
    CTcpClientSocket& operator=(const CTcpClientSocket&) = delete;

    // Releases what an earlier attempt left open and readies a new one.
    void Create();
    // True when connected to `port` of `address` (dotted quad or IPv6 text)
    // within timeoutMs; false at once on a refusal or a bad address, else
    // after the time-out, with platform::GetLastError telling which
    // (kWsaeConnRefused, kWsaeTimedOut, ...). Needs Create first.
    bool Connect(const std::string& address, uint16_t port, int timeoutMs);
    // Sends all `length` bytes: length, or -1 on an error or when the peer
    // took nothing for the send time-out.
    long Send(const char* data, size_t length);
    // Bytes received (> 0), kClosed when the peer closed, kTimeoutOrError.
    long Receive(char* buffer, size_t size, int timeoutMs);
    // Reads and discards what is pending now, without waiting.
    void Drain();
    // Shuts down sending, drains, closes: false when nothing was open or the
    // shutdown failed (the socket is closed either way).
    bool Close();

    // Runs the client side of a TLS handshake on the connection within
    // timeoutMs; from then on Send, Receive and Drain go through the
    // session. False, with `error` saying why, when the handshake did not
    // end; nothing more should be sent on the connection then.
    // REQUIRES: connected, in the clear, nothing of the peer's left unread
    // that belongs to the handshake.
    bool StartTls(CTlsClientContext& context, std::string_view serverName, int timeoutMs,
                  std::string& error);
    bool IsTls() const { return tls != nullptr && tls->Established(); }
    // "TLSv1.3", "TLS_AES_256_GCM_SHA384"; empty in the clear.
    std::string TlsVersion() const { return IsTls() ? tls->Version() : ""; }
    std::string TlsCipher() const { return IsTls() ? tls->Cipher() : ""; }

    void SetSendTimeout(int timeoutMs) { sendTimeoutMs = timeoutMs; }
    bool IsOpen() const { return socket.Valid(); }

  private:
    // Reads and drops what is pending, from the socket itself or through
    // the session.
    void Discard(bool plain);

    platform::Socket socket;
    // Runs over `socket`; declared after it, so it goes first.
    std::unique_ptr<CTlsConnection> tls;
    bool created = false;
    int sendTimeoutMs = kDefaultSendTimeoutMs;
};
