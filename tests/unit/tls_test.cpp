// The TLS module against its own client and against OpenSSL peers that do
// what ours never would (old versions, renegotiation, half handshakes).
// Keys and certificates are made at run time; none is kept in the tree.
#include "net/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/linereader.h"
#include "foundation_testutil.h"
#include "platform/event.h"

namespace {

using Handshake = CTlsConnection::HandshakeResult;

// A self-signed P-256 certificate for `name` with its key, into dir.
struct Credentials {
    std::string certificate;
    std::string key;
};

// Builds the pair with the openssl command line tool, which must be on the path. For "alpha" it
// writes alpha.crt and alpha.key in dir; -nodes leaves the key without a passphrase, so loading it
// asks for nothing. Both arguments go into the shell command unquoted, so keep them to plain
// characters.
Credentials MakeCredentials(const std::string& dir, const std::string& name) {
    Credentials c{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" +
        name + " -keyout " + c.key + " -out " + c.certificate + " >/dev/null 2>&1";
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return c;
}

// Puts `from` in place of `to` the way certbot does: a new file renamed over.
void Replace(const std::string& from, const std::string& to) {
    // The copy goes to a name beside the target so that the rename stays within one file system.
    // There it is atomic: a reader of `to` finds the old file or the new one, not a half-written
    // one.
    std::filesystem::copy_file(from, to + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(to + ".new", to);
}

// Two connected ends inside the process, with no port involved. The tests keep using these sockets
// under a CTlsConnection, for raw bytes or a deadline, so a Pair is declared before the
// connections built on it and outlives them.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = platform::Socket(fds[0]);
        client = platform::Socket(fds[1]);
    }
    platform::Socket server;
    platform::Socket client;
};

constexpr int kWaitMs = 5000;

// The server's handshake on its own thread while `client` runs here.
template <typename Client>
Handshake ServeHandshake(CTlsConnection& server, Client client, int timeoutMs = kWaitMs) {
    // Stands until the server's thread stores its own result.
    Handshake result = Handshake::kError;
    // Both ends need a thread, because each waits for the other's messages and one thread running
    // them in turn would stall. The join comes before the result is read, and before the captured
    // references go out of scope. An ASSERT that fails inside `client` leaves only that callable,
    // so the join is still reached.
    std::thread t([&] { result = server.Handshake(timeoutMs); });
    client();
    t.join();
    return result;
}

// An OpenSSL client on a blocking descriptor of its own, bounded by a
// receive time-out, for what our client never does.
class RawClient {
  public:
    RawClient(platform::Socket& socket, int minVersion, int maxVersion) {
        // Release hands the descriptor over, so the Socket no longer closes it and the destructor
        // here does.
        fd = socket.Release();
        // Five seconds for each blocking read or write, so a server that never answers fails the
        // test instead of hanging it.
        timeval bound{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        // Blocking, as OpenSSL's own descriptor BIO expects.
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        // No verify mode is set, and OpenSSL clients do not verify by default, so the self-signed
        // certificates are accepted.
        context = SSL_CTX_new(TLS_client_method());
        // Both bounds are inclusive; passing the same version twice pins the client to it.
        SSL_CTX_set_min_proto_version(context, minVersion);
        SSL_CTX_set_max_proto_version(context, maxVersion);
        // Level 0 lets this client offer what the server must refuse.
        SSL_CTX_set_security_level(context, 0);
        SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
    }
    ~RawClient() {
        // SSL_set_fd does not give the descriptor to the SSL object, so it is closed separately,
        // after the object that uses it is gone. SSL_free sends no close_notify.
        SSL_free(ssl);
        SSL_CTX_free(context);
        close(fd);
        // OpenSSL keeps its error queue per thread. Entries left by a handshake that was meant to
        // fail could be taken for the failure of a later call on this thread.
        ERR_clear_error();
    }
    bool Connect() { return SSL_connect(ssl) == 1; }
    std::string PeerName() const {
        // The get1 form returns a reference that the caller must free. Without a peer certificate
        // the zeroed buffer gives an empty name.
        X509* peer = SSL_get1_peer_certificate(ssl);
        char name[256] = {};
        if (peer != nullptr) {
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name,
                                      sizeof name);
            X509_free(peer);
        }
        return name;
    }
    SSL* ssl = nullptr;
    int fd = -1;

  private:
    SSL_CTX* context = nullptr;
};

// A real ClientHello, as the first flight of an OpenSSL client.
std::string ClientHello() {
    // Runs a client on memory buffers. SSL_connect writes its first message to `out`, finds `in`
    // empty and gives up; that written message is the result.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // Hands both buffers to the SSL object, so SSL_free releases them too.
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    // `data` points into the buffer and is not a copy, so the bytes must be taken before SSL_free.
    std::string hello(data, static_cast<size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(context);
    ERR_clear_error();
    return hello;
}

// GoogleTest builds a new fixture for each test, so the files one test replaces are not seen by
// the next.
class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        alpha = MakeCredentials(dir.Path(), "alpha");
        beta = MakeCredentials(dir.Path(), "beta");
        // The live pair starts as a copy of alpha. The renewal tests overwrite only these two
        // files and keep alpha and beta as sources to copy from.
        std::filesystem::copy_file(alpha.certificate, dir.File("live.crt"));
        std::filesystem::copy_file(alpha.key, dir.File("live.key"));
    }
    CTempDir dir;
    Credentials alpha, beta;
};

TEST_F(TlsTest, HandshakeThenLinesBothWaysAndACleanClose) {
    CTlsServerContext serverContext(alpha.certificate, alpha.key);
    std::string error;
    ASSERT_TRUE(serverContext.Load(error)) << error;
    CTlsClientContext clientContext;
    Pair pair;
    CTlsConnection server(pair.server, serverContext);
    CTlsConnection client(pair.client, clientContext, "alpha.");
    Handshake clientResult = Handshake::kError;
    // The client's own result is carried out by reference, as ServeHandshake returns only the
    // server's.
    ASSERT_EQ(ServeHandshake(server, [&] { clientResult = client.Handshake(kWaitMs); }),
              Handshake::kDone)
        << server.ErrorText();
    ASSERT_EQ(clientResult, Handshake::kDone) << client.ErrorText();
    EXPECT_EQ(server.Version(), "TLSv1.3");
    EXPECT_EQ(client.Cipher(), server.Cipher());

    // Lines through the reader, an over-long one among them (well past a
    // record), and a reply of many records the other way.
    std::string longLine(100000, 'x');
    // 1048576 bytes. A TLS record carries at most 16384 bytes of plaintext, so this takes at least
    // 64 records, and the 100000 bytes of the long line at least seven.
    std::string reply(1 << 20, 'r');
    // The client needs its own thread: its send may have to wait until the reader below drains the
    // socket, and the server's large reply likewise needs someone reading.
    std::thread peer([&] {
        EXPECT_TRUE(client.SendAll("HELLO\r\n" + longLine + "\r\nNEXT\r\n", kWaitMs));
        std::string got;
        char buffer[16384];
        while (got.size() < reply.size()) {
            // A time-out, close or error ends the loop, so a lost reply shows up as a short string
            // in the comparison below.
            long n = client.Receive(buffer, sizeof buffer, kWaitMs);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, reply);
        client.CloseGracefully();
    });
    CLineReader reader(server);
    std::string line;
    EXPECT_EQ(reader.ReadLine(line, kWaitMs), CLineReader::Status::kLine);
    EXPECT_EQ(line, "HELLO\r\n");
    // kTooLong also consumes the rest of the long line, which is why the next call returns NEXT
    // and not a tail of x characters.
    EXPECT_EQ(reader.ReadLine(line, kWaitMs), CLineReader::Status::kTooLong);
    EXPECT_EQ(reader.ReadLine(line, kWaitMs), CLineReader::Status::kLine);
    EXPECT_EQ(line, "NEXT\r\n");
    EXPECT_TRUE(server.SendAll(reply, kWaitMs));
    // close_notify from the client is a close, not an error.
    EXPECT_EQ(reader.ReadLine(line, kWaitMs), CLineReader::Status::kClosed);
    peer.join();
}

TEST_F(TlsTest, OpensslSClientTalksToAServerOnTheModule) {
    CTlsServerContext serverContext(alpha.certificate, alpha.key);
    std::string error;
    ASSERT_TRUE(serverContext.Load(error)) << error;
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        // Port 0 lets the system pick a free port; LocalPort tells the client which one it was.
        platform::TcpListener listener;
        ASSERT_TRUE(listener.Open(0));
        std::thread server([&] {
            // Waits with a bound before Accept, so a client that never connects ends this thread.
            // An ASSERT here leaves only the lambda, not the test.
            ASSERT_TRUE(platform::WaitForAny({&listener}, kWaitMs).IsSignalled(0));
            platform::Socket socket = listener.Accept(nullptr);
            CTlsConnection tls(socket, serverContext);
            ASSERT_EQ(tls.Handshake(kWaitMs), Handshake::kDone) << tls.ErrorText();
            CLineReader reader(tls);
            std::string line;
            ASSERT_EQ(reader.ReadLine(line, kWaitMs), CLineReader::Status::kLine);
            tls.SendAll("echo " + line, kWaitMs);
            tls.CloseGracefully();
        });
        // -crlf turns the newline from echo into "\r\n", which the line reader needs to see.
        // -quiet drops the session report and keeps the client open after its input ends, so it
        // waits for the reply. The timeout command bounds a stuck client.
        std::string command =
            "echo hello | timeout 10 openssl s_client -quiet -crlf " + std::string(version) +
            " -connect 127.0.0.1:" + std::to_string(listener.LocalPort()) + " 2>/dev/null";
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[256];
            // Reads until the client exits. If popen failed, the output stays empty and the
            // comparison fails.
            while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
                output.append(buffer, n);
            }
            pclose(pipe);
        }
        server.join();
        EXPECT_EQ(output, "echo hello\r\n");
    }
}

TEST_F(TlsTest, WhatTheClientSentInTheClearAfterStarttlsIsNeverRead) {
    CTlsServerContext serverContext(alpha.certificate, alpha.key);
    std::string error;
    ASSERT_TRUE(serverContext.Load(error)) << error;
    CTlsClientContext clientContext;
    Pair pair;
    // The first reader works on the bare socket. Both commands arrive in one send, so reading the
    // first line leaves the second in the reader's buffer.
    CSocketStream plain(pair.server);
    CLineReader reader(plain);
    // The injection: a command pipelined behind STARTTLS in the clear.
    ASSERT_TRUE(pair.client.SendAll("STARTTLS\r\nMAIL FROM:<evil@example.org>\r\n", kWaitMs));
    std::string line;
    ASSERT_EQ(reader.ReadLine(line, kWaitMs), CLineReader::Status::kLine);
    ASSERT_EQ(line, "STARTTLS\r\n");

    CTlsConnection server(pair.server, serverContext);
    CTlsConnection client(pair.client, clientContext, "");
    // Returns how many buffered bytes were dropped, here the 30 of the second line. From now on
    // the reader takes its input from the TLS connection, so the EHLO below is the next line it
    // returns.
    EXPECT_EQ(reader.SwitchStream(server), std::string("MAIL FROM:<evil@example.org>\r\n").size());
    // The client may send before the server's Handshake has returned. What it sent must still be
    // there for the next ReadLine.
    ASSERT_EQ(ServeHandshake(server,
                             [&] {
                                 ASSERT_EQ(client.Handshake(kWaitMs), Handshake::kDone);
                                 ASSERT_TRUE(client.SendAll("EHLO client\r\n", kWaitMs));
                             }),
              Handshake::kDone);
    ASSERT_EQ(reader.ReadLine(line, kWaitMs), CLineReader::Status::kLine);
    EXPECT_EQ(line, "EHLO client\r\n");
}

TEST_F(TlsTest, OnlyTls12And13AreSpoken) {
    struct Case {
        const char* label;
        int version;
        Handshake expected;
        // Version() has to be empty when no handshake was completed.
        const char* spoken;
    };
    const Case cases[] = {
        {"TLS 1.0", TLS1_VERSION, Handshake::kError, ""},
        {"TLS 1.1", TLS1_1_VERSION, Handshake::kError, ""},
        {"TLS 1.2", TLS1_2_VERSION, Handshake::kDone, "TLSv1.2"},
        {"TLS 1.3", TLS1_3_VERSION, Handshake::kDone, "TLSv1.3"},
    };
    CTlsServerContext serverContext(alpha.certificate, alpha.key);
    std::string error;
    ASSERT_TRUE(serverContext.Load(error)) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Pair pair;
        CTlsConnection server(pair.server, serverContext);
        // The same version for both bounds, so the client cannot fall back to another one and hide
        // a refusal.
        RawClient client(pair.client, c.version, c.version);
        bool connected = false;
        EXPECT_EQ(ServeHandshake(server, [&] { connected = client.Connect(); }), c.expected);
        // Both ends must agree on the outcome, not only the server.
        EXPECT_EQ(connected, c.expected == Handshake::kDone);
        EXPECT_EQ(server.Version(), c.spoken);
        if (c.expected != Handshake::kDone) {
            EXPECT_NE(server.ErrorText(), "");
        }
    }
}

TEST_F(TlsTest, AHostileHandshakeEndsWithinItsDeadline) {
    // Of one handshake; a peer that says nothing must cost no more.
    constexpr int kDeadlineMs = 300;
    // Slack for a loaded (sanitized) run; a wait without a bound is seconds.
    constexpr int kSlackMs = 1500;
    // A real first message, so the rows that cut it short fail for its missing end and not for its
    // form.
    std::string hello = ClientHello();
    ASSERT_GT(hello.size(), 100u);
    struct Case {
        const char* label;
        std::string bytes;
        bool closeAfter;
        Handshake expected;
    };
    // Silence and closing are told apart: with the peer still open the missing bytes give
    // kTimeout, after a close they give kClosed. Input that cannot be TLS gives kError without
    // waiting for the deadline.
    const Case cases[] = {
        {"a command instead of a ClientHello", "EHLO client.example\r\n", false, Handshake::kError},
        {"a record header claiming 64 KB", std::string("\x16\x03\x01\xff\xff", 5) + "abc", false,
         Handshake::kError},
        {"a ClientHello and then silence", hello, false, Handshake::kTimeout},
        {"half a ClientHello and then silence", hello.substr(0, hello.size() / 2), false,
         Handshake::kTimeout},
        {"nothing at all", "", false, Handshake::kTimeout},
        {"half a ClientHello and a close", hello.substr(0, 20), true, Handshake::kClosed},
    };
    CTlsServerContext serverContext(alpha.certificate, alpha.key);
    std::string error;
    ASSERT_TRUE(serverContext.Load(error)) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Pair pair;
        CTlsConnection server(pair.server, serverContext);
        // The bytes are in the socket before the handshake starts, so no second thread is needed.
        // For the row with no bytes, SendAll must still report success.
        ASSERT_TRUE(pair.client.SendAll(c.bytes, kWaitMs));
        if (c.closeAfter) {
            pair.client.Close();
        }
        // Taken after the send, so only the handshake is measured. The limit is 300 + 1500 = 1800
        // ms.
        int64_t start = platform::MonotonicMs();
        EXPECT_EQ(server.Handshake(kDeadlineMs), c.expected) << server.ErrorText();
        EXPECT_LT(platform::MonotonicMs() - start, kDeadlineMs + kSlackMs);
        // Nothing more goes either way once it failed.
        char byte;
        // A time-out or a close in the handshake also leaves the connection failed for good: these
        // calls report an error, not a new time-out, even though they were given no time to wait.
        EXPECT_EQ(server.Receive(&byte, 1, 0), platform::kReceiveError);
        EXPECT_FALSE(server.SendAll("250 OK\r\n", 0));
    }
}

TEST_F(TlsTest, BadRecordsAfterTheHandshakeEndTheStream) {
    struct Case {
        const char* label;
        std::string bytes;
        long expected;
    };
    // The length given to std::string matters for headers with a zero byte, where the literal
    // would otherwise end early. The last header announces 0x40 = 64 bytes and only three follow,
    // so the server is still waiting when its 300 ms run out: a time-out, not an error.
    const Case cases[] = {
        {"a record header over the largest record", std::string("\x17\x03\x03\xff\xff", 5),
         platform::kReceiveError},
        {"a record that fails its check",
         std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'z'), platform::kReceiveError},
        {"a command in the clear", "QUIT\r\n", platform::kReceiveError},
        {"half a record", std::string("\x17\x03\x03\x00\x40", 5) + "abc",
         platform::kReceiveTimeout},
    };
    CTlsServerContext serverContext(alpha.certificate, alpha.key);
    std::string error;
    ASSERT_TRUE(serverContext.Load(error)) << error;
    CTlsClientContext clientContext;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Pair pair;
        CTlsConnection server(pair.server, serverContext);
        CTlsConnection client(pair.client, clientContext, "");
        ASSERT_EQ(ServeHandshake(server, [&] { client.Handshake(kWaitMs); }), Handshake::kDone);
        // Under the client's TLS, straight onto the socket.
        ASSERT_TRUE(pair.client.SendAll(c.bytes, kWaitMs));
        char buffer[256];
        EXPECT_EQ(server.Receive(buffer, sizeof buffer, 300), c.expected) << server.ErrorText();
    }
}

TEST_F(TlsTest, EveryWaitEndsAtItsTimeOutOrTheSessionDeadline) {
    constexpr int kTimeoutMs = 300;
    constexpr int kSlackMs = 1500;
    CTlsServerContext serverContext(alpha.certificate, alpha.key);
    std::string error;
    ASSERT_TRUE(serverContext.Load(error)) << error;
    CTlsClientContext clientContext;
    Pair pair;
    CTlsConnection server(pair.server, serverContext);
    CTlsConnection client(pair.client, clientContext, "");
    ASSERT_EQ(ServeHandshake(server, [&] { client.Handshake(kWaitMs); }), Handshake::kDone);

    char buffer[256];
    int64_t start = platform::MonotonicMs();
    // The peer is connected but silent, so the whole time-out has to pass. The lower bound catches
    // a call that returns too early, the upper one a call that waits on.
    EXPECT_EQ(server.Receive(buffer, sizeof buffer, kTimeoutMs), platform::kReceiveTimeout);
    EXPECT_GE(platform::MonotonicMs() - start, kTimeoutMs);
    EXPECT_LT(platform::MonotonicMs() - start, kTimeoutMs + kSlackMs);

    // A client that stops reading: the send gives up, and the close does
    // not wait for room that never comes.
    start = platform::MonotonicMs();
    // 16 MiB is far more than the socket buffers hold and nobody reads the other end, so the send
    // cannot complete. The close after it shares the same 1800 ms limit.
    EXPECT_FALSE(server.SendAll(std::string(16 << 20, 'm'), kTimeoutMs));
    server.CloseGracefully();
    EXPECT_LT(platform::MonotonicMs() - start, kTimeoutMs + kSlackMs);

    // The session's deadline cuts a longer time-out short.
    Pair late;
    CTlsConnection lateServer(late.server, serverContext);
    // The deadline is a point on the monotonic clock, set on the socket after the connection was
    // built on it, and it must still count. It ends the handshake after about 300 ms although the
    // call allows 50 seconds.
    late.server.SetDeadline(platform::MonotonicMs() + kTimeoutMs);
    start = platform::MonotonicMs();
    EXPECT_EQ(lateServer.Handshake(kWaitMs * 10), Handshake::kTimeout);
    EXPECT_LT(platform::MonotonicMs() - start, kTimeoutMs + kSlackMs);
}

TEST_F(TlsTest, RenegotiationIsRefused) {
    CTlsServerContext serverContext(alpha.certificate, alpha.key);
    std::string error;
    ASSERT_TRUE(serverContext.Load(error)) << error;
    Pair pair;
    CTlsConnection server(pair.server, serverContext);
    // Pinned to TLS 1.2, because TLS 1.3 has no renegotiation to refuse.
    RawClient client(pair.client, TLS1_2_VERSION, TLS1_2_VERSION);
    ASSERT_EQ(ServeHandshake(server, [&] { ASSERT_TRUE(client.Connect()); }), Handshake::kDone);

    long served = 0;
    // OpenSSL handles incoming handshake messages while reading, so the server has to be inside
    // Receive to answer the client's new attempt.
    std::thread reader([&] {
        char buffer[256];
        served = server.Receive(buffer, sizeof buffer, kWaitMs);
    });
    // Only marks the session for renegotiation; SSL_do_handshake below sends the message.
    ASSERT_EQ(SSL_renegotiate(client.ssl), 1);
    // The server answers the new ClientHello with no_renegotiation, which
    // ends this client's attempt; no second handshake completes.
    EXPECT_NE(SSL_do_handshake(client.ssl), 1);
    char byte;
    EXPECT_LE(SSL_read(client.ssl, &byte, 1), 0);
    // Ends the connection under the server, so a Receive that is still waiting returns now and the
    // join does not last the full time-out.
    shutdown(client.fd, SHUT_RDWR);
    reader.join();
    // Read after the join, when the thread no longer writes it. No application data may have come
    // out of the attempt.
    EXPECT_LE(served, 0);
}

TEST_F(TlsTest, LoadNamesTheFileAtFault) {
    WriteTextFile(dir.File("garbage.pem"), "not a certificate\n");
    struct Case {
        const char* label;
        std::string certificate;
        std::string key;
        std::string named;
    };
    // `named` is the path the error text must contain. When the two files are each readable but do
    // not belong together, the key is the one named.
    const Case cases[] = {
        {"no certificate file", dir.File("missing.crt"), alpha.key, dir.File("missing.crt")},
        {"no key file", alpha.certificate, dir.File("missing.key"), dir.File("missing.key")},
        {"no PEM in the certificate file", dir.File("garbage.pem"), alpha.key,
         dir.File("garbage.pem")},
        {"a certificate where the key should be", alpha.certificate, alpha.certificate,
         alpha.certificate},
        {"the key of another certificate", alpha.certificate, beta.key, beta.key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CTlsServerContext context(c.certificate, c.key);
        std::string error;
        EXPECT_FALSE(context.Load(error));
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        // Without a loaded certificate a connection cannot start.
        Pair pair;
        CTlsConnection server(pair.server, context);
        // Given no time at all, the result must be kError and not kTimeout: the connection fails
        // before it waits for the peer.
        EXPECT_EQ(server.Handshake(0), Handshake::kError);
    }
}

TEST_F(TlsTest, ARenewedCertificateServesTheNextConnection) {
    std::string certificate = dir.File("live.crt");
    std::string key = dir.File("live.key");
    // Every new connection looks at the files.
    CTlsServerContext serverContext(certificate, key, 0);
    std::vector<std::pair<bool, std::string>> reports;
    // Collects each report in order. The sizes checked below show that the first load and the
    // first connection make none.
    serverContext.SetReporter([&](bool failed, const std::string& text) {
        reports.push_back({failed, text});
    });
    std::string error;
    ASSERT_TRUE(serverContext.Load(error)) << error;

    // Makes one connection and returns the common name the client was shown. Both ends go out
    // through the parameters, so the caller decides how long they live; the first connection has
    // to survive the renewal.
    auto served = [&](Pair& pair, std::unique_ptr<CTlsConnection>& server,
                      std::unique_ptr<RawClient>& client) {
        server = std::make_unique<CTlsConnection>(pair.server, serverContext);
        client = std::make_unique<RawClient>(pair.client, TLS1_2_VERSION, TLS1_3_VERSION);
        EXPECT_EQ(ServeHandshake(*server, [&] { EXPECT_TRUE(client->Connect()); }),
                  Handshake::kDone);
        return client->PeerName();
    };
    Pair first;
    std::unique_ptr<CTlsConnection> firstServer;
    std::unique_ptr<RawClient> firstClient;
    EXPECT_EQ(served(first, firstServer, firstClient), "alpha");

    // Both files are replaced before the next connection looks at them, so that load finds a
    // matching pair.
    Replace(beta.certificate, certificate);
    Replace(beta.key, key);
    {
        Pair pair;
        std::unique_ptr<CTlsConnection> server;
        std::unique_ptr<RawClient> client;
        EXPECT_EQ(served(pair, server, client), "beta");
    }
    // One report for the change to beta, with `failed` false.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].first);

    // The connection begun before the renewal goes on.
    ASSERT_EQ(SSL_write(firstClient->ssl, "NOOP\r\n", 6), 6);
    char buffer[16];
    // The six bytes of "NOOP\r\n" arrive on the session set up with alpha, although new
    // connections now get beta.
    EXPECT_EQ(firstServer->Receive(buffer, sizeof buffer, kWaitMs), 6);

    // Half a renewal (a certificate without its key) keeps the pair in use,
    // and says so once.
    Replace(alpha.certificate, certificate);
    // Two connections meet the same mismatch, alpha's certificate with beta's key, but the count
    // rises only from one to two: the repeated failure is not reported again.
    for (int i = 0; i < 2; ++i) {
        Pair pair;
        std::unique_ptr<CTlsConnection> server;
        std::unique_ptr<RawClient> client;
        EXPECT_EQ(served(pair, server, client), "beta");
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[1].first);
    EXPECT_NE(reports[1].second.find(key), std::string::npos) << reports[1].second;

    // Completes the half renewal: alpha's certificate is already in place, so the next connection
    // loads a matching pair and reports success.
    Replace(alpha.key, key);
    {
        Pair pair;
        std::unique_ptr<CTlsConnection> server;
        std::unique_ptr<RawClient> client;
        EXPECT_EQ(served(pair, server, client), "alpha");
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_FALSE(reports[2].first);
}

TEST_F(TlsTest, ManyThreadsAtOnceWhileTheCertificateIsRenewed) {
    CTlsServerContext serverContext(dir.File("live.crt"), dir.File("live.key"), 0);
    std::string error;
    ASSERT_TRUE(serverContext.Load(error)) << error;
    CTlsClientContext clientContext;
    constexpr int kThreads = 6;
    constexpr int kConnections = 15;
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::thread renewer([&] {
        for (int i = 0; !stop; ++i) {
            // The live files start as alpha, so beginning with beta makes the first round a real
            // change.
            const Credentials& next = i % 2 == 0 ? beta : alpha;
            // Key first, then certificate: some loads see a mismatch and
            // keep the pair in use.
            Replace(next.key, dir.File("live.key"));
            Replace(next.certificate, dir.File("live.crt"));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kConnections; ++i) {
                Pair pair;
                CTlsConnection server(pair.server, serverContext);
                // The server may present alpha or beta at any moment, and the handshake has to
                // succeed with both.
                CTlsConnection client(pair.client, clientContext, "alpha");
                Handshake clientResult = Handshake::kError;
                // One thread per client end, so that both ends of a connection run at once. It
                // uses this round's locals by reference and must be joined before they are
                // destroyed.
                std::thread side([&] {
                    clientResult = client.Handshake(kWaitMs);
                    client.SendAll("PING\r\n", kWaitMs);
                });
                Handshake serverResult = server.Handshake(kWaitMs);
                char buffer[16];
                long n = server.Receive(buffer, sizeof buffer, kWaitMs);
                side.join();
                // Failures are not asserted in the threads; they show as a missing count in the
                // final check, which expects 6 * 15 = 90. The client's result may be read because
                // its thread has been joined.
                if (serverResult == Handshake::kDone && clientResult == Handshake::kDone &&
                    n == 6) {
                    ++done;
                }
                server.CloseGracefully();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Set only after the workers have finished, so the files keep changing for as long as
    // connections are being made.
    stop = true;
    renewer.join();
    EXPECT_EQ(done, kThreads * kConnections);
}

}  // namespace
