/*
 * Opens a connection's socket under one overall deadline and can later move its reads and replies
 * onto TLS.
 */
#include "smtpd/channel.h"

#include "core/metrics.h"

CSmtpChannel::CSmtpChannel(platform::SocketHandle handle, size_t maxLine)
    : socket(handle), plainStream(socket), stream(&plainStream), reader(plainStream, maxLine) {}

bool CSmtpChannel::Open(int sessionMs) {
    if (!socket.Valid()) {
        return false;
    }
    socket.SetNoDelay();
    socket.SetDeadline(platform::MonotonicMs() + sessionMs);
    return true;
}

bool CSmtpChannel::StartTls(CTlsServerContext& context, int waitMs) {
    auto next = std::make_unique<CTlsConnection>(socket, context);
    // The reader keeps using the same object after the move below, since moving a unique_ptr
    // leaves what it points to in place.
    reader.SwitchStream(*next);
    tls = std::move(next);
    stream = tls.get();
    const bool done = tls->Handshake(waitMs) == CTlsConnection::HandshakeResult::kDone;
    metrics::Count(done ? metrics::Counter::kTlsInGood : metrics::Counter::kTlsInFailed);
    return done;
}
