/*
 * Runs TLS over a platform socket with OpenSSL. A server or client context yields a session, which
 * Attach ties to a BIO whose non-blocking reads and writes go to the socket. Handshake, Receive,
 * SendAll and Shutdown share one pattern: call OpenSSL, and when it does not succeed let Settle
 * wait for the socket or name the outcome. Handshake must succeed before the others do anything,
 * and after Fail they refuse to work. OpenSSL's error queue belongs to the thread, so it is
 * emptied before each such call, lest an old error be taken for a new one.
 */
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <utility>

#include "platform/event.h"

namespace {

// The reason of the oldest error in this thread's OpenSSL queue (the one that
// started the failure; what follows it only says where it surfaced), then an
// empty queue.
std::string TakeOpenSslReason() {
    std::string text;
    // ERR_get_error removes what it returns, so running to 0 empties the queue, while `text` keeps
    // the first reason.
    while (unsigned long e = ERR_get_error()) {
        if (!text.empty()) {
            continue;
        }
        const char* reason = ERR_reason_error_string(e);
        if (reason != nullptr) {
            text = reason;
        } else {
            char buffer[256];
            ERR_error_string_n(e, buffer, sizeof buffer);
            text = buffer;
        }
    }
    return text.empty() ? "unknown TLS error" : text;
}

// ---- the socket as an OpenSSL BIO: non-blocking reads and writes through the
// platform layer, so sends never raise SIGPIPE and the deadline holds ----

using BioState = CTlsConnection::BioState;

// Gives 1 with a count when the socket took bytes, else 0. The retry flag tells the zeros apart:
// with it SSL_get_error reports SSL_ERROR_WANT_WRITE and Settle waits, without it the write has
// failed. Flags of the previous call are cleared first, or an error would look like a wait.
int BioWrite(BIO* bio, const char* data, size_t n, size_t* written) {
    auto* state = static_cast<BioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    long r = state->socket->SendNow(std::string_view(data, n));
    if (r > 0) {
        *written = static_cast<size_t>(r);
        return 1;
    }
    if (r == 0) {
        BIO_set_retry_write(bio);
    }
    return 0;
}

// Follows the same protocol as BioWrite. A close is also noted in the BioState, because a bare 0
// cannot express it; BioControl, Settle and Handshake read that note.
int BioRead(BIO* bio, char* buffer, size_t n, size_t* readBytes) {
    auto* state = static_cast<BioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    long r = state->socket->ReceiveNow(buffer, n);
    if (r > 0) {
        *readBytes = static_cast<size_t>(r);
        return 1;
    }
    if (r == platform::kReceiveTimeout) {
        BIO_set_retry_read(bio);
    } else if (r == platform::kReceiveClosed) {
        state->peerClosed = true;
    }
    return 0;
}

long BioControl(BIO* bio, int command, long, void*) {
    switch (command) {
        // Nothing is buffered here, but OpenSSL flushes during the handshake and would take 0 as a
        // failure.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            // OpenSSL asks after a read of nothing: an end of the stream
            // without close_notify, which the options below take as a close.
            return static_cast<BioState*>(BIO_get_data(bio))->peerClosed ? 1 : 0;
        default:
            return 0;
    }
}

int BioCreate(BIO* bio) {
    // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* SocketBioMethod() {
    // Made once, for the process's life.
    static BIO_METHOD* method = [] {
        // The static's initialiser runs once even when several threads arrive together. Type
        // numbers from BIO_get_new_index are limited, so a method for each connection would use
        // them up.
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
        if (m != nullptr) {
            BIO_meth_set_write_ex(m, BioWrite);
            BIO_meth_set_read_ex(m, BioRead);
            BIO_meth_set_ctrl(m, BioControl);
            BIO_meth_set_create(m, BioCreate);
        }
        return m;
    }();
    return method;
}

// What every context of ours has, server or client.
void ApplyCommonSettings(SSL_CTX* context) {
    // A peer that offers nothing above TLS 1.1 fails the handshake.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // An end of the stream without close_notify is a close: SMTP and POP3
    // mark their own ends (QUIT, "."), so a cut can never pass as complete,
    // and many clients just close.
    SSL_CTX_set_options(
        context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Idle connections give their record buffers back (about 34 KB each).
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// SNI carries host names only (RFC 6066 3), without the root's dot.
std::string SniName(std::string_view name) {
    // "mx.example.org." becomes "mx.example.org". An empty result tells the caller to send no SNI.
    while (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    // 253 is the longest name in text form: 255 bytes on the wire less the first length byte and
    // the root's zero. A colon marks an IPv6 address.
    if (name.empty() || name.size() > 253 || name.find(':') != std::string_view::npos ||
        platform::Ipv4Address::Parse(name)) {
        return "";
    }
    return std::string(name);
}

}  // namespace

// ---- CTlsServerContext ----

CTlsServerContext::CTlsServerContext(std::string certificatePath, std::string keyPath,
                                     int reloadCheckMs)
    : certificatePath(std::move(certificatePath)),
      keyPath(std::move(keyPath)),
      reloadCheckMs(reloadCheckMs) {}

CTlsServerContext::~CTlsServerContext() = default;

void CTlsServerContext::SetReporter(Reporter r) {
    std::lock_guard<std::mutex> lock(mutex);
    reporter = std::move(r);
}

CTlsServerContext::FilesVersion CTlsServerContext::FilesNow() const {
    return FilesVersion{platform::GetFileVersion(certificatePath),
                        platform::GetFileVersion(keyPath)};
}

// Builds a context aside and hands it over only when certificate and key were both read and match;
// on failure `loaded` is untouched, so Current can keep the one in use. It must not lock `mutex`,
// which Current already holds while calling it.
bool CTlsServerContext::LoadInto(std::shared_ptr<ssl_ctx_st>& loaded, std::string& error) const {
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (raw == nullptr) {
        error = "cannot make a TLS context: " + TakeOpenSslReason();
        return false;
    }
    // Owned from here on, so each early return below frees it.
    std::shared_ptr<ssl_ctx_st> context(raw, SSL_CTX_free);
    ApplyCommonSettings(raw);
    // Resumption by stateless tickets only: no cache shared by every
    // connection thread under one lock, and nothing kept per client.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);

    if (SSL_CTX_use_certificate_chain_file(raw, certificatePath.c_str()) != 1) {
        error = "cannot use the certificate file " + certificatePath + ": " + TakeOpenSslReason();
        return false;
    }
    BIO* keyFile = BIO_new_file(keyPath.c_str(), "r");
    EVP_PKEY* key =
        keyFile != nullptr ? PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
    // BIO_free accepts null, so a file that did not open and one without a readable key share the
    // error path below.
    BIO_free(keyFile);
    if (key == nullptr) {
        error = "cannot use the key file " + keyPath + ": " + TakeOpenSslReason();
        return false;
    }
    // The certificate has to be in place already for the key to be compared with it. The context
    // takes its own reference to the key, so ours is released whatever the result.
    bool matches = SSL_CTX_use_PrivateKey(raw, key) == 1 && SSL_CTX_check_private_key(raw) == 1;
    EVP_PKEY_free(key);
    if (!matches) {
        ERR_clear_error();
        error =
            "the key file " + keyPath + " does not match the certificate file " + certificatePath;
        return false;
    }
    // The chain's reader leaves the end of its file as an error.
    ERR_clear_error();
    loaded = std::move(context);
    return true;
}

bool CTlsServerContext::Load(std::string& error) {
    // Read before the files are loaded: one replaced meanwhile then differs from `seen` and is
    // loaded at a later check. The other order would record the new version beside the old
    // contents.
    FilesVersion files = FilesNow();
    std::shared_ptr<ssl_ctx_st> loaded;
    if (!LoadInto(loaded, error)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    context = std::move(loaded);
    seen = files;
    nextCheckMs = platform::MonotonicMs() + reloadCheckMs;
    return true;
}

// Gives the context for a new connection, looking at the files first when reloadCheckMs has passed
// since the last check. A failed reload keeps the context in use, and as `seen` is updated anyway,
// the same bad files are not tried again until they change. The result is null before the first
// successful Load. A replaced context lives on until its last holder lets go.
std::shared_ptr<ssl_ctx_st> CTlsServerContext::Current() {
    Reporter report;
    bool reloadFailed = false;
    std::string text;
    std::shared_ptr<ssl_ctx_st> current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        int64_t now = platform::MonotonicMs();
        if (context != nullptr && now >= nextCheckMs) {
            nextCheckMs = now + reloadCheckMs;
            FilesVersion files = FilesNow();
            if (!(files == seen)) {
                // Taken before loading: a change during the load is seen at
                // the next check.
                seen = files;
                std::shared_ptr<ssl_ctx_st> loaded;
                std::string error;
                if (LoadInto(loaded, error)) {
                    context = std::move(loaded);
                    text = "TLS certificate reloaded from " + certificatePath;
                } else {
                    reloadFailed = true;
                    text = "TLS certificate not reloaded, the one in use stays: " + error;
                }
                report = reporter;
            }
        }
        current = context;
    }
    // Called with the lock released, so a slow reporter does not hold up other connections and one
    // that calls back into this object does not deadlock. `report` is empty unless a reload was
    // tried.
    if (report) {
        report(reloadFailed, text);
    }
    return current;
}

// ---- CTlsClientContext ----

CTlsClientContext::CTlsClientContext() {
    // When this fails the context stays null, and a connection made from it fails with "no TLS
    // context".
    context = SSL_CTX_new(TLS_client_method());
    if (context != nullptr) {
        ApplyCommonSettings(context);
        // Opportunistic: an unverifiable certificate still gets encryption,
        // which beats the clear text that refusing it would fall back to.
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    ERR_clear_error();
}

CTlsClientContext::~CTlsClientContext() {
    SSL_CTX_free(context);
}

// ---- CTlsConnection ----

CTlsConnection::CTlsConnection(platform::Socket& socket, CTlsServerContext& context)
    : socket(socket) {
    // Keeps the context alive until SSL_new has taken its own reference, even if another thread
    // swaps in a new one meanwhile.
    std::shared_ptr<ssl_ctx_st> current = context.Current();
    if (current == nullptr) {
        // A constructor has no result to return, so the failure is recorded and Handshake gives
        // kError.
        Fail("no certificate loaded");
        return;
    }
    ERR_clear_error();
    Attach(SSL_new(current.get()));
    if (ssl != nullptr) {
        SSL_set_accept_state(ssl);
    }
}

CTlsConnection::CTlsConnection(platform::Socket& socket, CTlsClientContext& context,
                               std::string_view serverName)
    : socket(socket) {
    if (context.context == nullptr) {
        Fail("no TLS context");
        return;
    }
    ERR_clear_error();
    Attach(SSL_new(context.context));
    if (ssl == nullptr) {
        return;
    }
    std::string sni = SniName(serverName);
    if (!sni.empty()) {
        SSL_set_tlsext_host_name(ssl, sni.c_str());
    }
    SSL_set_connect_state(ssl);
    ERR_clear_error();
}

// Takes over `session`: it ends up in `ssl` or is freed. On failure `ssl` stays null, which the
// constructors and Handshake test for.
void CTlsConnection::Attach(ssl_st* session) {
    BIO* bio = session != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
    if (bio == nullptr) {
        SSL_free(session);
        Fail(TakeOpenSslReason());
        return;
    }
    // The BIO holds the address of this member, so the connection must stay in place while the
    // session exists.
    bioState.socket = &socket;
    BIO_set_data(bio, &bioState);
    // One BIO serves both directions; SSL_set_bio takes over its single reference, so SSL_free
    // releases it too.
    SSL_set_bio(session, bio, bio);
    ssl = session;
}

CTlsConnection::~CTlsConnection() {
    // Sends no close_notify; that takes a call to Shutdown or CloseGracefully before.
    SSL_free(ssl);
}

void CTlsConnection::Fail(std::string text) {
    failed = true;
    errorText = std::move(text);
}

// Turns an OpenSSL call that did not succeed into the next step of its caller's loop. It must
// directly follow that call, because SSL_get_error also looks at the thread's error queue. kRetry
// means the socket is ready and the call is to be repeated. kTimeout and kClosed do not mark the
// connection as failed; callers for which they are final call Fail themselves.
CTlsConnection::Step CTlsConnection::Settle(int r, int waitMs) {
    int error = SSL_get_error(ssl, r);
    // The wait follows what OpenSSL asks for, not what the caller does: a handshake needs both
    // directions, and a read may have to send first.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        // A wait of 0 makes the caller's operation a poll: OpenSSL was tried once and nothing was
        // ready.
        if (waitMs <= 0) {
            return Step::kTimeout;
        }
        platform::Socket::Ready ready =
            socket.WaitReady(error == SSL_ERROR_WANT_READ ? platform::Socket::Readiness::kReceive
                                                          : platform::Socket::Readiness::kSend,
                             waitMs);
        if (ready == platform::Socket::Ready::kReady) {
            return Step::kRetry;
        }
        if (ready == platform::Socket::Ready::kTimedOut) {
            return Step::kTimeout;
        }
        Fail("socket error");
        return Step::kFailed;
    }
    // The first case is the peer's close_notify, the second a stream that ended without one.
    if (error == SSL_ERROR_ZERO_RETURN || (bioState.peerClosed && error == SSL_ERROR_SYSCALL)) {
        ERR_clear_error();
        return Step::kClosed;
    }
    Fail(error == SSL_ERROR_SYSCALL ? "socket error" : TakeOpenSslReason());
    ERR_clear_error();
    return Step::kFailed;
}

namespace {

int LeftMs(int64_t deadlineMs) {
    // A deadline already past gives 0, which Settle takes as no waiting; the upper bound keeps the
    // value within int.
    return static_cast<int>(
        std::clamp<int64_t>(deadlineMs - platform::MonotonicMs(), 0, INT32_MAX));
}

}  // namespace

CTlsConnection::HandshakeResult CTlsConnection::Handshake(int timeoutMs) {
    // After a success a further call gives kDone again without a new handshake; after a failure it
    // stays kError.
    if (ssl == nullptr || failed || established) {
        return established ? HandshakeResult::kDone : HandshakeResult::kError;
    }
    // Fixed once, so all rounds share it: with 10000 ms given and 4000 used, the next wait is at
    // most 6000.
    int64_t deadline = platform::MonotonicMs() + std::max(timeoutMs, 0);
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl);
        if (r == 1) {
            established = true;
            return HandshakeResult::kDone;
        }
        Step step = Settle(r, LeftMs(deadline));
        if (step == Step::kRetry) {
            continue;
        }
        // A peer gone before the handshake ended has closed, whatever
        // OpenSSL made of the half a message it left.
        if (step == Step::kClosed || bioState.peerClosed) {
            Fail("peer closed");
            return HandshakeResult::kClosed;
        }
        if (step == Step::kTimeout) {
            Fail("timed out");
            return HandshakeResult::kTimeout;
        }
        // Settle has already recorded the reason.
        return HandshakeResult::kError;
    }
}

long CTlsConnection::Receive(char* buffer, size_t n, int timeoutMs) {
    if (!established || failed) {
        return platform::kReceiveError;
    }
    int64_t deadline = platform::MonotonicMs() + std::max(timeoutMs, 0);
    for (;;) {
        ERR_clear_error();
        size_t got = 0;
        // OpenSSL is asked before the socket is waited on, because decrypted bytes of an earlier
        // record may lie in the session while the socket has nothing to read.
        int r = SSL_read_ex(ssl, buffer, n, &got);
        if (r == 1) {
            return static_cast<long>(got);
        }
        switch (Settle(r, LeftMs(deadline))) {
            case Step::kRetry:
                continue;
            // The session stays usable, so a caller may simply receive again.
            case Step::kTimeout:
                return platform::kReceiveTimeout;
            case Step::kClosed:
                return platform::kReceiveClosed;
            case Step::kFailed:
                return platform::kReceiveError;
        }
    }
}

bool CTlsConnection::SendAll(std::string_view data, int timeoutMs) {
    if (!established || failed) {
        return false;
    }
    // Empty data succeeds without a call to SSL_write_ex.
    while (!data.empty()) {
        ERR_clear_error();
        size_t written = 0;
        int r = SSL_write_ex(ssl, data.data(), data.size(), &written);
        if (r == 1) {
            // With partial writes enabled a success may cover just one record, at most 16 KB of
            // the data; the rest goes in further rounds. On a retry `data` is unchanged, as
            // OpenSSL requires the same bytes again.
            data.remove_prefix(written);
            continue;
        }
        // Each wait gets the full time-out, unlike the shared deadline of Receive, so a long send
        // goes on while the peer keeps taking bytes.
        Step step = Settle(r, std::max(timeoutMs, 0));
        if (step == Step::kRetry) {
            continue;
        }
        // A record half sent cannot be taken back: the stream is over.
        if (!failed) {
            Fail(step == Step::kTimeout ? "timed out" : "peer closed");
        }
        return false;
    }
    return true;
}

bool CTlsConnection::Shutdown(int timeoutMs) {
    // OpenSSL does not allow SSL_shutdown after a fatal error on the session.
    if (!established || failed) {
        return false;
    }
    int64_t deadline = platform::MonotonicMs() + std::max(timeoutMs, 0);
    for (;;) {
        ERR_clear_error();
        int r = SSL_shutdown(ssl);
        // 0 means that our close_notify was sent and the peer's has not been seen, 1 that both are
        // done.
        if (r >= 0) {
            // Ours is out; the peer's is not waited for.
            ERR_clear_error();
            return true;
        }
        Step step = Settle(r, LeftMs(deadline));
        if (step != Step::kRetry) {
            if (!failed) {
                Fail(step == Step::kTimeout ? "timed out" : "peer closed");
            }
            return false;
        }
    }
}

void CTlsConnection::CloseGracefully() {
    // Has to come before the socket shuts down, after which nothing can be sent. Its result is
    // ignored: the socket is closed in either case.
    Shutdown(kCloseNotifyWaitMs);
    socket.CloseGracefully();
}

std::string CTlsConnection::Version() const {
    return established ? SSL_get_version(ssl) : "";
}

std::string CTlsConnection::Cipher() const {
    // `established` also implies that `ssl` is not null and a cipher has been agreed.
    return established ? SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)) : "";
}
