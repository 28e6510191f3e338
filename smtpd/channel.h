// CSmtpChannel: the byte path of one SMTP connection, on every SMTP port:
// the socket, the connection's one line reader, and TLS over the socket
// once it is started (by STARTTLS, or at once on a port that speaks TLS from
// the first byte).
//
// Thread safety: a channel belongs to its connection thread. Errors: a
// failed send is not acted on (the next read sees the broken connection);
// a failed handshake is StartTls's false. Limits: lines and text pieces of
// the reader's maxLine bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/linereader.h"
#include "net/stream.h"
#include "net/tls.h"
#include "platform/net.h"

class CSmtpChannel {
  public:
    // Takes ownership of the descriptor.
    explicit CSmtpChannel(platform::SocketHandle handle, size_t maxLine = CLineReader::kMaxLine);
    CSmtpChannel(const CSmtpChannel&) = delete;
    CSmtpChannel& operator=(const CSmtpChannel&) = delete;

    // False when there is no connection; else replies go out at once
    // (no Nagle) and no wait goes past sessionMs from now, however the
    // client paces its bytes.
    bool Open(int sessionMs);
    platform::Socket& Socket() { return socket; }
    CLineReader& Reader() { return reader; }
    bool TlsStarted() const { return tls != nullptr; }

    // Each wait for the client to take some is bounded by waitMs.
    void Send(std::string_view text, int waitMs) { stream->SendAll(text, waitMs); }
    // Every later read and reply goes through TLS over the socket; what the
    // client sent in the clear behind the command is dropped, never run
    // under TLS (RFC 3207). Then the handshake, within waitMs: true when it
    // is up.
    bool StartTls(CTlsServerContext& context, int waitMs);
    void CloseGracefully() { stream->CloseGracefully(); }

  private:
    platform::Socket socket;
    CSocketStream plainStream;
    std::unique_ptr<CTlsConnection> tls;
    // What every read and reply goes through: plainStream or *tls.
    CByteStream* stream;
    CLineReader reader;
};
