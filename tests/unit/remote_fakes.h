// Small servers of the tests' own for remote delivery: a UDP name server and
// an SMTP exchanger, each on 127.0.0.x inside a private network namespace
// (ctest runs harbor_unit_netns through tests/unit/launch.py, which sets
// HARBOR_NETNS=1 there). The exchanger can take STARTTLS with OpenSSL's
// own server, on a certificate made at run time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Outside the namespace these servers would bind the machine's own ports: a
// run that is not launched there fails rather than skips, so a case never
// passes unseen.
#define REQUIRE_NETNS()                                                      \
    do {                                                                     \
        const char* netns = std::getenv("HARBOR_NETNS");                     \
        if (netns == nullptr || std::string(netns) != "1") {                 \
            GTEST_FAIL() << "needs port 25/53 on 127.0.0.x: run it through " \
                            "tests/unit/launch.py netns (as ctest does)";    \
        }                                                                    \
    } while (0)

namespace fake {

// A safety net so a broken client cannot hang a test; never a measured wait.
constexpr int kSafetyMs = 10000;

inline sockaddr_in Address(const std::string& ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return sa;
}

// On an IPv4 address, or an IPv6 one ("::1").
inline int BoundSocket(int type, const std::string& ip, uint16_t port) {
    const bool v6 = ip.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa4 = Address(v6 ? "0.0.0.0" : ip, port);
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &sa6.sin6_addr);
    int bound = v6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6)
                   : ::bind(fd, reinterpret_cast<sockaddr*>(&sa4), sizeof sa4);
    if (bound != 0) {
        ADD_FAILURE() << "bind " << ip << ":" << port << ": " << std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

using Bytes = std::vector<uint8_t>;

// Polls `condition` until it holds or the safety net runs out.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = kSafetyMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One datagram to send back, from port 53 or from another port.
struct Reply {
    Bytes bytes;
    uint16_t fromPort = 53;
};

// Answers each query with what `respond` gives for it.
class NameServer {
  public:
    using Respond = std::function<std::vector<Reply>(const Bytes& query)>;

    NameServer(const std::string& ip, Respond respond) : ip(ip), respond(std::move(respond)) {
        fd = BoundSocket(SOCK_DGRAM, ip, 53);
        if (fd >= 0) {
            thread = std::thread([this] { Run(); });
        }
    }
    ~NameServer() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int Queries() const { return queries; }

  private:
    void Run() {
        while (!stop) {
            if (!Readable(fd, 20)) {
                continue;
            }
            uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) {
                continue;
            }
            ++queries;
            for (const Reply& r : respond(Bytes(buffer, buffer + n))) {
                int out = fd;
                if (r.fromPort != 53) {
                    out = BoundSocket(SOCK_DGRAM, ip, r.fromPort);
                }
                ::sendto(out, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
                if (out != fd) {
                    ::close(out);
                }
            }
        }
    }

    std::string ip;
    Respond respond;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::thread thread;
};

// A TLS server context on a self-signed certificate made once per process.
inline SSL_CTX* ServerTlsContext() {
    static SSL_CTX* context = [] {
        char pattern[] = "/tmp/harbor-fake-tls-XXXXXX";
        std::string dir = mkdtemp(pattern);
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=mx.example.net -keyout " +
            dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
        SSL_CTX* made = nullptr;
        if (std::system(command.c_str()) == 0) {
            made = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_chain_file(made, (dir + "/cert.pem").c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(made, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM) !=
                    1) {
                SSL_CTX_free(made);
                made = nullptr;
            }
        }
        std::system(("rm -rf " + dir).c_str());
        ERR_clear_error();
        return made;
    }();
    return context;
}

// One accepted connection of an Exchanger: in the clear, or over TLS once
// StartTls has succeeded.
class Connection {
  public:
    explicit Connection(int fd) : fd(fd) {
        // Blocking reads and writes are bounded by the safety net.
        timeval bound{kSafetyMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    ~Connection() {
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ERR_clear_error();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Send(const std::string& text) {
        if (ssl != nullptr) {
            SSL_write(ssl, text.data(), static_cast<int>(text.size()));
            return;
        }
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // The server side of the handshake: true when it ended. What the client
    // sent before it must not be buffered here.
    bool StartTls() {
        if (ServerTlsContext() == nullptr || !buffered.empty()) {
            return false;
        }
        ssl = SSL_new(ServerTlsContext());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            serverName = name != nullptr ? name : "";
            return true;
        }
        SSL_free(ssl);
        ssl = nullptr;
        ERR_clear_error();
        return false;
    }
    bool Tls() const { return ssl != nullptr; }
    // The name the client asked for (SNI), once over TLS.
    std::string serverName;

    // The next line with its CR LF; empty on a close.
    std::string ReadLine() {
        for (;;) {
            size_t end = buffered.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered.substr(0, end + 1);
                buffered.erase(0, end + 1);
                return line;
            }
            if (!Fill()) {
                std::string rest;
                rest.swap(buffered);
                return rest;
            }
        }
    }
    // Everything until the client closes.
    std::string ReadToClose() {
        while (Fill()) {
        }
        std::string rest;
        rest.swap(buffered);
        return rest;
    }
    int Fd() const { return fd; }

  private:
    bool Fill() {
        char chunk[4096];
        long n;
        if (ssl != nullptr) {
            n = SSL_read(ssl, chunk, sizeof chunk);
            ERR_clear_error();
        } else {
            if (!Readable(fd, kSafetyMs)) {
                return false;
            }
            n = ::recv(fd, chunk, sizeof chunk, 0);
        }
        if (n <= 0) {
            return false;
        }
        buffered.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd;
    SSL* ssl = nullptr;
    std::string buffered;
};

// Listens on ip:25 and runs `script` for each connection, one at a time.
class Exchanger {
  public:
    using Script = std::function<void(Connection&)>;

    Exchanger(const std::string& ip, Script script, int receiveBuffer = 0)
        : script(std::move(script)) {
        fd = BoundSocket(SOCK_STREAM, ip, 25);
        if (fd < 0) {
            return;
        }
        if (receiveBuffer > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        ::listen(fd, 16);
        thread = std::thread([this] { Run(); });
    }
    ~Exchanger() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int Connections() const { return connections; }
    // No connection is being served.
    bool Idle() const { return !busy; }

  private:
    void Run() {
        while (!stop) {
            if (!Readable(fd, 20)) {
                continue;
            }
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            busy = true;
            ++connections;
            {
                // Its TLS session, if any, ends before the descriptor does.
                Connection connection(c);
                script(connection);
            }
            ::close(c);
            busy = false;
        }
    }

    Script script;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::atomic<bool> busy{false};
    std::thread thread;
};

// An exchanger's dialogue with the replies of one case, answering each
// command by its verb until QUIT; what the client sent is kept: the command
// lines ("tls: " in front of those that came over TLS), the mail data as it
// came (from after the 354 to its "." line), and whatever came after QUIT
// until the client closed. Each connection of the exchanger runs it anew
// and adds to what is kept.
struct Dialogue {
    std::vector<std::string> greeting{"220 mx ready\r\n"};
    std::string ehlo = "250 hello\r\n";
    std::string helo = "250 hello\r\n";
    std::string startTls = "220 go ahead\r\n";
    // After a 220 to STARTTLS: the handshake, or (when set) these bytes
    // instead and a close; "" sends nothing and waits for the client to go.
    std::optional<std::string> insteadOfHandshake;
    std::string mail = "250 ok\r\n";
    std::string rcpt = "250 ok\r\n";
    // The replies to the first RCPTs of a connection, in order; `rcpt` for
    // the rest.
    std::vector<std::string> rcpts;
    std::string data = "354 go ahead\r\n";
    std::string endOfData = "250 queued\r\n";
    std::string quit = "221 bye\r\n";
    // The replies to AUTH and to each line of its exchange, in order (a
    // "334" reply awaits one more line); without them AUTH gets `mail`.
    std::vector<std::string> auth;
    int pieceGapMs = 0;  // between the pieces of the greeting

    std::mutex lock;
    std::vector<std::string> commands;
    std::string mailData;
    std::string afterQuit;
    std::vector<std::string> serverNames;  // asked for in each handshake

    void Run(Connection& c) {
        for (size_t i = 0; i < greeting.size(); ++i) {
            if (i > 0 && pieceGapMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pieceGapMs));
            }
            c.Send(greeting[i]);
        }
        size_t rcptCount = 0;
        size_t authStep = 0;
        bool inAuth = false;
        for (;;) {
            std::string line = c.ReadLine();
            if (line.empty()) {
                return;  // the client closed
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                commands.push_back((c.Tls() ? "tls: " : "") + line);
            }
            std::string verb = line.substr(0, line.find_first_of(" \r"));
            const std::string* reply = &mail;
            inAuth = inAuth || verb == "AUTH";
            if (inAuth && authStep < auth.size()) {
                reply = &auth[authStep++];
                inAuth = reply->compare(0, 3, "334") == 0;
            } else if (verb == "EHLO") {
                reply = &ehlo;
            } else if (verb == "HELO") {
                reply = &helo;
            } else if (verb == "STARTTLS") {
                reply = &startTls;
            } else if (verb == "RCPT") {
                reply = rcptCount < rcpts.size() ? &rcpts[rcptCount] : &rcpt;
                ++rcptCount;
            } else if (verb == "DATA") {
                reply = &data;
            } else if (verb == "QUIT") {
                reply = &quit;
            }
            SendInPieces(c, *reply);
            if (verb == "QUIT") {
                std::string rest = c.ReadToClose();
                std::lock_guard<std::mutex> guard(lock);
                afterQuit += rest;
                return;
            }
            if (verb == "STARTTLS" && reply->compare(0, 3, "220") == 0) {
                if (insteadOfHandshake) {
                    c.Send(*insteadOfHandshake);
                    c.ReadToClose();
                    return;
                }
                if (!c.StartTls()) {
                    c.ReadToClose();
                    return;
                }
                std::lock_guard<std::mutex> guard(lock);
                serverNames.push_back(c.serverName);
            } else if (verb == "DATA" && reply->compare(0, 3, "354") == 0) {
                ReadData(c);
            }
        }
    }

    // The data until the line ".", then the reply.
    void ReadData(Connection& c) {
        std::string received;
        for (;;) {
            std::string line = c.ReadLine();
            received += line;
            if (line.empty() || line == ".\r\n") {
                break;
            }
        }
        c.Send(endOfData);
        std::lock_guard<std::mutex> guard(lock);
        mailData = received;
    }

    // A reply given as "25|0 ok\r\n" goes out in two packets.
    static void SendInPieces(Connection& c, const std::string& reply) {
        size_t cut = reply.find('|');
        if (cut == std::string::npos) {
            c.Send(reply);
            return;
        }
        c.Send(reply.substr(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.Send(reply.substr(cut + 1));
    }
};

}  // namespace fake
