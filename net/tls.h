// TLS over a connected socket, with OpenSSL 3 (the only module that includes
// its headers).
//
// CTlsServerContext holds the server's certificate chain and key; it loads
// them at start (Load, which names the file at fault) and looks at the two
// files again at most every reloadCheckMs when a connection asks for a
// session, so a certificate renewed on disk serves the next connection
// without a restart. Connections in progress keep the context they began
// with; a reload that fails keeps the one in use and is reported once per
// change of the files. CTlsClientContext is for opportunistic outbound TLS:
// any certificate is accepted, since the point is to encrypt, not to
// authenticate the exchanger.
// Both: TLS 1.2 and 1.3 only, OpenSSL's default security level, no
// renegotiation, no compression, and the record buffers released whenever a
// connection has nothing in them, so that an idle connection holds little.
//
// CTlsConnection is one session over a platform::Socket that the caller owns
// and keeps open and in place for the connection's life. Every wait goes
// through the socket's bounded waits and its deadline: Handshake has a
// time-out of its own for the whole handshake; Receive, SendAll and
// CloseGracefully keep the plain socket's contract (net/stream.h). After a
// failed handshake, a failed send or a protocol error nothing more is sent
// or received on it (every call fails at once); the caller closes the
// socket.
//
// Thread safety: a context is shared by every connection thread; a
// connection belongs to one thread.
// Errors: texts for the caller's logs (ErrorText), never raised or logged
// here. OpenSSL's per-thread error queue is left empty after every call.
// Limits: what a peer can make a connection hold is OpenSSL's: one record
// (16 KB and its overhead; a longer one ends the stream) and one handshake
// message (a ClientHello of at most 128 KB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/stream.h"
#include "platform/fileattr.h"
#include "platform/net.h"

// OpenSSL's own types, declared here so that nothing above includes OpenSSL.
struct ssl_st;
struct ssl_ctx_st;

class CTlsServerContext {
  public:
    // How often a new connection may look at the files: a renewal is in use
    // within seconds, at the cost of two stat calls per interval.
    static constexpr int kReloadCheckMs = 5000;

    // What a reload did, for the event log.
    using Reporter = std::function<void(bool failed, const std::string& text)>;

    CTlsServerContext(std::string certificatePath, std::string keyPath,
                      int reloadCheckMs = kReloadCheckMs);
    ~CTlsServerContext();
    CTlsServerContext(const CTlsServerContext&) = delete;
    CTlsServerContext& operator=(const CTlsServerContext&) = delete;

    // Loads the chain and the key and checks that they belong together:
    // true, or false with `error` naming the file at fault (missing,
    // unreadable, no PEM in it, or a key that does not match).
    bool Load(std::string& error);
    // Called (on a connection's thread) after each reload or failed reload.
    void SetReporter(Reporter reporter);

  private:
    friend class CTlsConnection;
    // The context for a new connection, reloaded first when the files
    // changed; null before a successful Load.
    std::shared_ptr<ssl_ctx_st> Current();
    bool LoadInto(std::shared_ptr<ssl_ctx_st>& loaded, std::string& error) const;

    const std::string certificatePath;
    const std::string keyPath;
    const int reloadCheckMs;

    std::mutex mutex;
    std::shared_ptr<ssl_ctx_st> context;  // guarded by mutex
    Reporter reporter;                    // guarded by mutex
    int64_t nextCheckMs = 0;              // guarded by mutex
    // The files as they were when last loaded or last found broken, so that
    // a broken pair is tried (and reported) once, not at every check.
    struct FilesVersion {
        std::optional<platform::FileVersion> certificate;
        std::optional<platform::FileVersion> key;
        bool operator==(const FilesVersion&) const = default;
    };
    FilesVersion FilesNow() const;
    FilesVersion seen;  // guarded by mutex
};

class CTlsClientContext {
  public:
    CTlsClientContext();
    ~CTlsClientContext();
    CTlsClientContext(const CTlsClientContext&) = delete;
    CTlsClientContext& operator=(const CTlsClientContext&) = delete;
    // False when OpenSSL could not make the context (out of memory).
    bool Valid() const { return context != nullptr; }

  private:
    friend class CTlsConnection;
    ssl_ctx_st* context = nullptr;
};

class CTlsConnection : public CByteStream {
  public:
    enum class HandshakeResult { kDone, kTimeout, kClosed, kError };

    // The longest CloseGracefully waits for room to send close_notify.
    static constexpr int kCloseNotifyWaitMs = 1000;

    // The server side of a connection accepted on `socket`.
    CTlsConnection(platform::Socket& socket, CTlsServerContext& context);
    // The client side; serverName (the exchanger's host name, when there is
    // one) goes out as SNI. An address literal or "" sends none.
    CTlsConnection(platform::Socket& socket, CTlsClientContext& context,
                   std::string_view serverName);
    ~CTlsConnection() override;
    CTlsConnection(const CTlsConnection&) = delete;
    CTlsConnection& operator=(const CTlsConnection&) = delete;

    // The whole handshake within timeoutMs (and the socket's deadline).
    HandshakeResult Handshake(int timeoutMs);
    bool Established() const { return established; }

    // REQUIRES: Handshake gave kDone (before it, or after a failure, every
    // call fails at once).
    long Receive(char* buffer, size_t n, int timeoutMs) override;
    bool SendAll(std::string_view data, int timeoutMs) override;
    // Sends close_notify (without waiting for the peer's) within timeoutMs:
    // true when it went out.
    bool Shutdown(int timeoutMs);
    // Shutdown within kCloseNotifyWaitMs, then the socket's graceful close.
    void CloseGracefully() override;

    // "TLSv1.3", "TLS_AES_256_GCM_SHA384": for the logs, once established.
    std::string Version() const;
    std::string Cipher() const;
    // Why the last call failed ("timed out", "peer closed", OpenSSL's
    // reason such as "unsupported protocol").
    const std::string& ErrorText() const { return errorText; }

    // Internal: what the socket BIO reads and writes through.
    struct BioState {
        platform::Socket* socket = nullptr;
        bool peerClosed = false;
    };

  private:
    enum class Step { kRetry, kTimeout, kClosed, kFailed };
    // After an SSL call that gave `r` (not success): waits at most waitMs
    // for the socket when OpenSSL wants to read or write (kRetry once it
    // can), or tells how the call ended.
    Step Settle(int r, int waitMs);
    void Fail(std::string text);
    void Attach(ssl_st* session);

    platform::Socket& socket;
    BioState bioState;
    ssl_st* ssl = nullptr;
    bool established = false;
    bool failed = false;
    std::string errorText;
};
