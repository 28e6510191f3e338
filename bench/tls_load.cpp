// TLS load client of the side-by-side comparison: the same loads against
// Harbor and its peers, over TLS 1.3 only, with a full handshake on every
// connection (no session resumption), the server's certificate not checked
// (the run makes a throwaway self-signed one).
//
//   smtp   sessions at once, each connection: EHLO, STARTTLS, EHLO, one
//          message of --size bytes, QUIT; prints msg/s to the last 250.
//          With --auth user:password (submission), AUTH PLAIN after the
//          second EHLO, and MAIL FROM --from
//   pop3   POP3 from the first byte (port 995): USER and PASS, then QUIT
//          (--mode login) or STAT and RETR of every message (--mode full);
//          prints logins/s, msg/s and MB/s (10^6 bytes of RETR replies)
//   idle   opens connections, several at once, each through STARTTLS
//          (--protocol smtp) or its handshake on 995 (--protocol pop3), and
//          holds them until the ready file it wrote is removed
//
// A plain OpenSSL client rather than net/tls.h: the load must reach the
// peers through the same code as Harbor, and none of Harbor's own layers.
// Every wait is bounded by --timeout-ms (socket time-outs).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/compare_client.h"
#include "bench/compare_sys.h"

namespace {

using bench::COptions;

// More threads than this is a typing error, not a load.
constexpr long kMaxClients = 1000;
// One reply line longer than this is a broken peer.
constexpr size_t kMaxLine = 64 * 1024;
// Connections the idle holder opens at once.
constexpr long kIdleOpeners = 16;

SSL_CTX* MakeContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // Each connection pays for a full handshake, as a new client would.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    return context;
}

// One connection: the socket, then TLS over it once started.
class CLink {
  public:
    CLink() = default;
    CLink(const CLink&) = delete;
    CLink& operator=(const CLink&) = delete;
    ~CLink() {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    bool Connect(int port, int timeoutMs) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool StartTls(SSL_CTX* context) {
        ssl = SSL_new(context);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            return false;
        }
        // Bytes after the reply that started TLS would be a peer's fault.
        length = start = 0;
        return SSL_connect(ssl) == 1;
    }

    // Frees the client's TLS state but keeps the socket: an idle holder
    // counts the server's memory, not its own.
    void DropTlsState() {
        if (ssl != nullptr) {
            SSL_free(ssl);
            ssl = nullptr;
        }
    }

    bool Send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            long n;
            if (ssl != nullptr) {
                n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
            } else {
                n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // One line without its CR LF; false on close, time-out or overlong line.
    bool ReadLine(std::string& line) {
        line.clear();
        for (;;) {
            while (start < length) {
                char c = buffer[start++];
                if (c == '\n') {
                    if (!line.empty() && line.back() == '\r') {
                        line.pop_back();
                    }
                    return true;
                }
                line.push_back(c);
                if (line.size() > kMaxLine) {
                    return false;
                }
            }
            if (!Fill()) {
                return false;
            }
        }
    }

    // An SMTP reply, its continuation lines joined; its code.
    bool ReadReply(int& code, std::string& text) {
        text.clear();
        std::string line;
        for (;;) {
            if (!ReadLine(line) || line.size() < 3) {
                return false;
            }
            text += line;
            text += '\n';
            if (line.size() == 3 || line[3] != '-') {
                code = std::atoi(line.substr(0, 3).c_str());
                return true;
            }
        }
    }

    // Reads a multi-line POP3 reply through its end line; counts its bytes.
    bool SkipMultiline(uint64_t& bytes) {
        std::string line;
        for (;;) {
            if (!ReadLine(line)) {
                return false;
            }
            bytes += line.size() + 2;
            if (line == ".") {
                return true;
            }
        }
    }

  private:
    bool Fill() {
        long n;
        if (ssl != nullptr) {
            n = SSL_read(ssl, buffer, sizeof buffer);
        } else {
            n = recv(fd, buffer, sizeof buffer, 0);
        }
        if (n <= 0) {
            return false;
        }
        start = 0;
        length = static_cast<size_t>(n);
        return true;
    }

    int fd = -1;
    SSL* ssl = nullptr;
    char buffer[16384];
    size_t start = 0;
    size_t length = 0;
};

struct SFailures {
    std::mutex lock;
    long errors = 0;
    std::string first;
    void Add(const std::string& why) {
        std::lock_guard<std::mutex> hold(lock);
        if (errors++ == 0) {
            first = why;
        }
    }
};

// Connect, greeting, EHLO, STARTTLS and the handshake, EHLO again.
bool SmtpStartTls(CLink& link, SSL_CTX* context, int port, int timeoutMs, std::string& why) {
    int code = 0;
    std::string text;
    if (!link.Connect(port, timeoutMs)) {
        why = "connect failed";
        return false;
    }
    if (!link.ReadReply(code, text) || code != 220) {
        why = "greeting: " + text;
        return false;
    }
    if (!link.Send("EHLO client.example\r\n") || !link.ReadReply(code, text) || code != 250) {
        why = "EHLO: " + text;
        return false;
    }
    if (text.find("STARTTLS") == std::string::npos) {
        why = "no STARTTLS offered";
        return false;
    }
    if (!link.Send("STARTTLS\r\n") || !link.ReadReply(code, text) || code != 220) {
        why = "STARTTLS: " + text;
        return false;
    }
    if (!link.StartTls(context)) {
        why = "handshake failed";
        return false;
    }
    if (!link.Send("EHLO client.example\r\n") || !link.ReadReply(code, text) || code != 250) {
        why = "EHLO after TLS: " + text;
        return false;
    }
    return true;
}

// What each message of the smtp load says besides its recipient.
struct SSmtpScript {
    std::string authCommand;  // "AUTH PLAIN ...\r\n", or empty for none
    std::string mailCommand;  // "MAIL FROM:<...>\r\n"
    std::string body;
};

// "AUTH PLAIN <base64 of NUL user NUL password>" (RFC 4616).
std::string AuthPlainCommand(const std::string& credentials) {
    size_t colon = credentials.find(':');
    if (colon == std::string::npos) {
        return "";
    }
    std::string raw = '\0' + credentials.substr(0, colon) + '\0' + credentials.substr(colon + 1);
    std::string encoded(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return "AUTH PLAIN " + encoded + "\r\n";
}

bool SmtpMessage(SSL_CTX* context, int port, int timeoutMs, const std::string& rcpt,
                 const SSmtpScript& script, std::string& why) {
    CLink link;
    if (!SmtpStartTls(link, context, port, timeoutMs, why)) {
        return false;
    }
    int code = 0;
    std::string text;
    auto step = [&](const std::string& command, int want) {
        if (!link.Send(command) || !link.ReadReply(code, text) || code != want) {
            why = command.substr(0, 4) + ": " + text;
            return false;
        }
        return true;
    };
    return (script.authCommand.empty() || step(script.authCommand, 235)) &&
           step(script.mailCommand, 250) && step("RCPT TO:<" + rcpt + ">\r\n", 250) &&
           step("DATA\r\n", 354) && step(script.body, 250) && step("QUIT\r\n", 221);
}

// A message of about `size` bytes in lines of 76 characters, ending in the
// end line.
std::string MakeBody(long size) {
    std::string body = "From: bench@client.example\r\nSubject: tls bench\r\n\r\n";
    std::string line(76, 'x');
    while (static_cast<long>(body.size()) < size) {
        body += line + "\r\n";
    }
    return body + ".\r\n";
}

int RunSmtp(const COptions& options, SSL_CTX* context) {
    int port = static_cast<int>(options.Number("port", 25));
    long sessions = options.Number("sessions", 10);
    long count = options.Number("count", 1000);
    long users = options.Number("users", 1);
    std::string format = options.Text("rcpt-format", "user%d@example.com");
    int timeoutMs = static_cast<int>(options.Number("timeout-ms", 30000));
    if (sessions < 1 || sessions > kMaxClients || count < 1 || users < 1) {
        std::fprintf(stderr, "smtp: bad --sessions, --count or --users\n");
        return 2;
    }
    SSmtpScript script;
    script.body = MakeBody(options.Number("size", 4096));
    script.mailCommand = "MAIL FROM:<" + options.Text("from", "bench@client.example") + ">\r\n";
    std::string credentials = options.Text("auth", "");
    if (!credentials.empty()) {
        script.authCommand = AuthPlainCommand(credentials);
        if (script.authCommand.empty()) {
            std::fprintf(stderr, "smtp: --auth wants user:password\n");
            return 2;
        }
    }
    std::atomic<long> next{0};
    std::atomic<long> sent{0};
    SFailures failures;
    int64_t started = bench::NowNs();
    std::vector<std::thread> threads;
    for (long t = 0; t < sessions; ++t) {
        threads.emplace_back([&] {
            for (long i = next++; i < count; i = next++) {
                char rcpt[256];
                std::snprintf(rcpt, sizeof rcpt, format.c_str(), static_cast<int>(i % users + 1));
                std::string why;
                if (SmtpMessage(context, port, timeoutMs, rcpt, script, why)) {
                    ++sent;
                } else {
                    failures.Add(why);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    double seconds = static_cast<double>(bench::NowNs() - started) / 1e9;
    std::printf("sent=%ld errors=%ld seconds=%.3f msg_per_s=%.1f\n", sent.load(), failures.errors,
                seconds, seconds > 0 ? static_cast<double>(sent) / seconds : 0);
    if (failures.errors > 0) {
        std::fprintf(stderr, "smtp: %ld errors, the first: %s\n", failures.errors,
                     failures.first.c_str());
        return 1;
    }
    return 0;
}

bool Pop3Session(SSL_CTX* context, int port, int timeoutMs, const std::string& user,
                 const std::string& password, bool full, long expect, uint64_t& messages,
                 uint64_t& bytes, std::string& why) {
    CLink link;
    if (!link.Connect(port, timeoutMs) || !link.StartTls(context)) {
        why = "connect or handshake failed";
        return false;
    }
    std::string line;
    auto command = [&](const std::string& text) {
        if ((!text.empty() && !link.Send(text + "\r\n")) || !link.ReadLine(line) ||
            line.rfind("+OK", 0) != 0) {
            why = (text.empty() ? "greeting" : text.substr(0, 4)) + ": " + line;
            return false;
        }
        return true;
    };
    if (!command("") || !command("USER " + user) || !command("PASS " + password)) {
        return false;
    }
    if (full) {
        if (!command("STAT")) {
            return false;
        }
        long count = std::atol(line.c_str() + 3);
        if (expect >= 0 && count != expect) {
            why = "STAT: " + line;
            return false;
        }
        for (long i = 1; i <= count; ++i) {
            if (!command("RETR " + std::to_string(i)) || !link.SkipMultiline(bytes)) {
                why = "RETR " + std::to_string(i) + ": " + line;
                return false;
            }
            ++messages;
        }
    }
    return command("QUIT");
}

int RunPop3(const COptions& options, SSL_CTX* context) {
    int port = static_cast<int>(options.Number("port", 995));
    long clients = options.Number("clients", 1);
    long sessions = options.Number("sessions", 1);
    long users = options.Number("users", 1);
    std::string format = options.Text("user-format", "pop%d");
    std::string password = options.Text("password", "");
    bool full = options.Text("mode", "full") == "full";
    long expect = options.Number("expect", -1);
    int timeoutMs = static_cast<int>(options.Number("timeout-ms", 30000));
    if (clients < 1 || clients > kMaxClients || sessions < 1 || users < 1) {
        std::fprintf(stderr, "pop3: bad --clients, --sessions or --users\n");
        return 2;
    }
    std::atomic<long> next{0};
    std::atomic<long> done{0};
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> bytes{0};
    SFailures failures;
    int64_t started = bench::NowNs();
    std::vector<std::thread> threads;
    for (long t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            for (long i = next++; i < sessions; i = next++) {
                char user[256];
                std::snprintf(user, sizeof user, format.c_str(), static_cast<int>(i % users + 1));
                uint64_t m = 0;
                uint64_t b = 0;
                std::string why;
                if (Pop3Session(context, port, timeoutMs, user, password, full, expect, m, b,
                                why)) {
                    ++done;
                    messages += m;
                    bytes += b;
                } else {
                    failures.Add(why);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    double seconds = static_cast<double>(bench::NowNs() - started) / 1e9;
    auto per = [&](double n) { return seconds > 0 ? n / seconds : 0; };
    std::printf(
        "sessions=%ld errors=%ld seconds=%.3f logins_per_s=%.1f msg_per_s=%.1f "
        "mb_per_s=%.2f\n",
        done.load(), failures.errors, seconds, per(static_cast<double>(done)),
        per(static_cast<double>(messages)), per(static_cast<double>(bytes) / 1e6));
    if (failures.errors > 0) {
        std::fprintf(stderr, "pop3: %ld errors, the first: %s\n", failures.errors,
                     failures.first.c_str());
        return 1;
    }
    return 0;
}

int RunIdle(const COptions& options, SSL_CTX* context) {
    int port = static_cast<int>(options.Number("port", 25));
    long count = options.Number("count", 1000);
    bool smtp = options.Text("protocol", "smtp") == "smtp";
    std::string readyFile = options.Text("ready-file", "");
    long holdSeconds = options.Number("hold-seconds", 120);
    int timeoutMs = static_cast<int>(options.Number("timeout-ms", 30000));
    if (readyFile.empty() || count < 1) {
        std::fprintf(stderr, "idle: --ready-file is required\n");
        return 2;
    }
    bench::RaiseOpenFileLimit(count + 100);
    // Several openers at once: a server that starts a process per connection
    // would otherwise take minutes for thousands, one handshake at a time.
    std::vector<std::unique_ptr<CLink>> links;
    std::atomic<long> next{0};
    SFailures failures;
    std::mutex lock;
    std::vector<std::thread> openers;
    for (long t = 0; t < std::min<long>(kIdleOpeners, count); ++t) {
        openers.emplace_back([&] {
            while (next++ < count) {
                auto link = std::make_unique<CLink>();
                std::string why;
                bool ok;
                if (smtp) {
                    ok = SmtpStartTls(*link, context, port, timeoutMs, why);
                } else {
                    std::string line;
                    ok = link->Connect(port, timeoutMs) && link->StartTls(context) &&
                         link->ReadLine(line) && line.rfind("+OK", 0) == 0;
                    why = "connect, handshake or greeting failed";
                }
                if (!ok) {
                    failures.Add(why);
                    continue;
                }
                link->DropTlsState();
                std::lock_guard<std::mutex> hold(lock);
                links.push_back(std::move(link));
            }
        });
    }
    for (auto& opener : openers) {
        opener.join();
    }
    long held = static_cast<long>(links.size());
    std::string firstError = failures.first;
    std::string figures = "greeted=" + std::to_string(held) + "\n";
    bench::WriteWholeFile(readyFile, figures, 0644);
    std::printf("%s", figures.c_str());
    std::fflush(stdout);
    if (!firstError.empty()) {
        std::fprintf(stderr, "idle: %s\n", firstError.c_str());
    }
    int64_t until = bench::NowNs() + holdSeconds * 1000000000LL;
    while (bench::FileExists(readyFile) && bench::NowNs() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return held == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: tls_load smtp --port P --sessions N --count M [--users U]\n"
                     "         [--rcpt-format user%%d@example.com] [--size 4096]\n"
                     "         [--auth user:password] [--from bench@client.example]\n"
                     "       tls_load pop3 --port P --clients C --sessions S --users U\n"
                     "         --user-format pop%%d --password W [--mode login|full] "
                     "[--expect N]\n"
                     "       tls_load idle --port P --count N --ready-file F "
                     "[--protocol smtp|pop3] [--hold-seconds 120]\n"
                     "  all: [--timeout-ms 30000]\n");
        return 2;
    }
    COptions options(argc, argv, 2);
    if (options.Bad()) {
        std::fprintf(stderr, "tls_load: options are --name value\n");
        return 2;
    }
    SSL_CTX* context = MakeContext();
    if (context == nullptr) {
        std::fprintf(stderr, "tls_load: no TLS context\n");
        return 1;
    }
    std::string mode = argv[1];
    int status = 2;
    if (mode == "smtp") {
        status = RunSmtp(options, context);
    } else if (mode == "pop3") {
        status = RunPop3(options, context);
    } else if (mode == "idle") {
        status = RunIdle(options, context);
    } else {
        std::fprintf(stderr, "tls_load: unknown mode %s\n", mode.c_str());
    }
    SSL_CTX_free(context);
    return status;
}
