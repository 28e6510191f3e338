#include "pop3d/pop3server.h"

#include <exception>
#include <thread>

#include "core/address.h"
#include "core/metrics.h"
#include "net/tls.h"
#include "platform/wipe.h"
#include "pop3d/pop3commands.h"

namespace {

constexpr std::string_view kGreeting = "+OK POP3 server ready\r\n";

bool CarriesPassword(const CPop3Session& session, std::string_view line) {
    return session.sasl || StartsWithIgnoreCase(line, "pass") || StartsWithIgnoreCase(line, "auth");
}

// The handshake within the record's waitMs, like any exchange with the
// client; from then on every read and reply goes through TLS.
bool StartTls(Pop3Connection& record, platform::Socket& socket,
              std::unique_ptr<CTlsConnection>& tls) {
    tls = std::make_unique<CTlsConnection>(socket, *record.site->tls);
    const bool done = tls->Handshake(record.waitMs) == CTlsConnection::HandshakeResult::kDone;
    metrics::Count(done ? metrics::Counter::kTlsInGood : metrics::Counter::kTlsInFailed);
    if (!done) {
        return false;
    }
    record.tlsActive = true;
    return true;
}

void Serve(Pop3Connection& record, platform::Socket& socket, std::unique_ptr<CTlsConnection>& tls) {
    record.authenticated = 0;
    record.tlsActive = false;
    record.userName.clear();
    record.deleteList = std::make_unique<CStrArray>();
    CSocketStream plain(socket);
    metrics::Count(record.implicitTls ? metrics::Counter::kConnectionPop3s
                                      : metrics::Counter::kConnectionPop3);
    if (record.implicitTls && (!record.site->tls || !StartTls(record, socket, tls))) {
        return;
    }
    CByteStream& first = tls ? static_cast<CByteStream&>(*tls) : plain;
    CPop3Session session(record, first);
    if (!session.SendReply(kGreeting)) {
        return;
    }
    CLineReader reader(first);
    std::string line;
    for (;;) {
        Pop3Line received = ReceivePop3Line(reader, line, record.waitMs);
        if (received == Pop3Line::kNone) {
            break;
        }
        if (received == Pop3Line::kTooLong) {
            if (RefuseOverlongLine(session) == Pop3Step::kClose) {
                break;
            }
            continue;
        }
        bool secret = CarriesPassword(session, line);
        Pop3Step step = ExecutePop3Command(session, line);
        if (secret) {
            // No copy of the password outlives its check.
            platform::WipeString(line);
            reader.WipeReturned();
        }
        if (step == Pop3Step::kClose) {
            break;
        }
        if (step == Pop3Step::kStartTls) {
            if (!StartTls(record, socket, tls)) {
                break;
            }
            // What the client pipelined behind STLS came in the clear: it
            // is dropped, never run under TLS.
            reader.SwitchStream(*tls);
            session.SwitchStream(*tls);
        }
    }
}

}  // namespace

void CPop3Server::Start(std::unique_ptr<Pop3Connection> record) {
    Pop3Connection* raw = record.release();
    try {
        std::thread([raw] { Pop3ConnectionThread(std::unique_ptr<Pop3Connection>(raw)); }).detach();
    } catch (const std::exception&) {
        // No thread: the client is dropped rather than left connected.
        platform::Socket(raw->socket).Close();
        delete raw;
    }
}

bool Pop3ConnectionThread(std::unique_ptr<Pop3Connection> record) {
    platform::Socket socket(record->socket);
    if (!socket.Valid()) {
        return false;
    }
    socket.SetNoDelay();
    // However the client paces its bytes, the connection ends here.
    socket.SetDeadline(platform::MonotonicMs() + record->sessionMs);
    // Outlives the session's reader: close_notify goes out at the end.
    std::unique_ptr<CTlsConnection> tls;
    try {
        Serve(*record, socket, tls);
    } catch (const std::exception&) {
        // Out of memory inside one session ends that session only.
    }
    if (tls) {
        tls->CloseGracefully();
    } else {
        socket.CloseGracefully();
    }
    return true;
}

Pop3Line ReceivePop3Line(CLineReader& reader, std::string& line, int waitMs) {
    switch (reader.ReadLine(line, waitMs)) {
        case CLineReader::Status::kLine:
            return Pop3Line::kLine;
        case CLineReader::Status::kTooLong:
            return Pop3Line::kTooLong;
        case CLineReader::Status::kClosed:
        case CLineReader::Status::kTimeout:
        case CLineReader::Status::kError:
            break;
    }
    return Pop3Line::kNone;
}
