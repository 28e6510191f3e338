// SMTP intake throughput and idle memory.
//
//   smtp_intake [--connect ADDRESS:PORT --pid PID] [--messages N] [--size BYTES]
//               [--idle N] [--spool DIR]
//
// Without --connect, the real connection threads serve an in-process
// listener on a loopback port, with a spool under --spool (default: a new
// directory under /tmp). With --connect, any SMTP server is measured (the
// installed harbor, or another server for comparison), and --pid names its
// process for the memory figure.
//
// Throughput: messages of --size bytes, one per connection (greeting, HELO,
// MAIL, RCPT, DATA, text, QUIT, each waiting for its reply), by 1, 10 and
// 50 concurrent clients; messages per second from the first connect to the
// last "250". Memory: the server's resident size before and with --idle
// connections that have had their greeting and then say nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/files.h"
#include "platform/net.h"
#include "smtpd/connection.h"
#include "smtpd/smtpserver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every wait of a client on the server; far beyond any sane reply.
constexpr int kWaitMs = 30000;
// Accept polls of the in-process listener, so its thread notices the end.
constexpr int kAcceptPollMs = 100;

struct Options {
    std::optional<platform::Ipv4Address> target;
    int pid = 0;
    int messages = 2000;
    size_t size = 4096;
    int idle = 1000;
    std::string spool;
};

std::atomic<int32_t> nextNumber{1};
int32_t TakeNumber() {
    return nextNumber++;
}

// The in-process server: accepts on a loopback port and starts one
// connection thread per client, as the mail service's run loop does.
class CServer {
  public:
    explicit CServer(const std::string& root) {
        std::string mailRoot = root + "/Mail";
        platform::MakeDirectory(root);
        platform::MakeDirectory(mailRoot);
        platform::MakeDirectory(mailRoot + "/incoming");
        platform::MakeDirectory(mailRoot + "/inlog");
        auto site = std::make_shared<SiteContext>();
        site->domainName = "example.test";
        site->hostName = "mx.example.test";
        site->spoolDirectory = mailRoot + "/incoming";
        site->mailRoot = mailRoot;
        site->userList = std::make_shared<const UserList>(UserList{"alice"});
        site->userCount = 1;
        site->settings = std::make_shared<MailSettings>();
        site->nextMessageNumber = TakeNumber;
        master.site = site;
        master.denyIpList = std::make_shared<CStrArray>();
        master.denyHostList = std::make_shared<CStrArray>();
        if (!listener.Open(0)) {
            std::fprintf(stderr, "cannot listen\n");
            std::exit(1);
        }
        acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~CServer() {
        stop = true;
        acceptor.join();
    }
    platform::Ipv4Address Address() const {
        return *platform::Ipv4Address::Parse("127.0.0.1", listener.LocalPort());
    }

  private:
    void AcceptLoop() {
        while (!stop) {
            if (platform::WaitForAny({&listener}, kAcceptPollMs).status !=
                platform::WaitResult::Status::kSignalled) {
                continue;
            }
            platform::IpAddress peer;
            for (platform::Socket s = listener.Accept(&peer); s.Valid();
                 s = listener.Accept(&peer)) {
                auto copy = std::make_unique<SmtpConnection>(master);
                copy->peerAddress = peer;
                copy->messageNumber = TakeNumber();
                copy->socket = s.Release();
                starter.StartConnectionThread(std::move(copy));
            }
        }
    }

    SmtpConnection master;
    CSmtpServer starter;
    platform::TcpListener listener;
    std::atomic<bool> stop{false};
    std::thread acceptor;
};

// Reads one reply line; false on anything but a reply beginning with `code`.
bool Expect(platform::Socket& s, std::string& pending, const char* code) {
    char buffer[4096];
    for (;;) {
        size_t end = pending.find("\r\n");
        if (end != std::string::npos) {
            bool ok = pending.compare(0, std::strlen(code), code) == 0;
            pending.erase(0, end + 2);
            return ok;
        }
        long n = s.Receive(buffer, sizeof buffer, kWaitMs);
        if (n <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}

// One message on one connection; the time of its "250" reply.
bool SendOne(const platform::Ipv4Address& to, const std::string& text, Clock::time_point& acked) {
    platform::Socket s = platform::ConnectTcp(to, kWaitMs);
    if (!s.Valid()) {
        return false;
    }
    s.SetNoDelay();
    std::string pending;
    bool ok = Expect(s, pending, "220") && s.SendAll("HELO bench\r\n", kWaitMs) &&
              Expect(s, pending, "250") &&
              s.SendAll("MAIL FROM:<bench@example.org>\r\n", kWaitMs) &&
              Expect(s, pending, "250") && s.SendAll("RCPT TO:<alice@example.test>\r\n", kWaitMs) &&
              Expect(s, pending, "250") && s.SendAll("DATA\r\n", kWaitMs) &&
              Expect(s, pending, "354") && s.SendAll(text, kWaitMs) && Expect(s, pending, "250");
    acked = Clock::now();
    ok = ok && s.SendAll("QUIT\r\n", kWaitMs) && Expect(s, pending, "221");
    s.Close();
    return ok;
}

std::string MessageText(size_t size) {
    std::string text = "Subject: bench\r\nFrom: bench@example.org\r\n\r\n";
    const std::string line(76, 'x');
    while (text.size() + line.size() + 2 + 3 <= size) {
        text += line;
        text += "\r\n";
    }
    text.append(size > text.size() + 5 ? size - text.size() - 5 : 0, 'y');
    text += "\r\n.\r\n";
    return text;
}

void Throughput(const platform::Ipv4Address& to, const Options& options, int clients) {
    const std::string text = MessageText(options.size);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<Clock::time_point> lastAck(static_cast<size_t>(clients));
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (next++ < options.messages) {
                Clock::time_point acked;
                if (!SendOne(to, text, acked)) {
                    ++failures;
                }
                lastAck[static_cast<size_t>(c)] = std::max(lastAck[static_cast<size_t>(c)], acked);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    Clock::time_point end = *std::max_element(lastAck.begin(), lastAck.end());
    double seconds = std::chrono::duration<double>(end - start).count();
    std::printf("intake  clients=%-3d messages=%d size=%zu  %.0f msg/s  (%.2f s, %d failed)\n",
                clients, options.messages, options.size, options.messages / seconds, seconds,
                failures.load());
}

long ResidentKb(int pid) {
    std::string path = pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status";
    std::optional<std::string> status = platform::ReadWholeFile(path);
    if (!status) {
        return -1;
    }
    size_t at = status->find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status->c_str() + at + 6);
}

void IdleMemory(const platform::Ipv4Address& to, const Options& options) {
    long before = ResidentKb(options.pid);
    std::vector<platform::Socket> idle;
    idle.reserve(static_cast<size_t>(options.idle));
    for (int i = 0; i < options.idle; ++i) {
        platform::Socket s = platform::ConnectTcp(to, kWaitMs);
        std::string pending;
        if (!s.Valid() || !Expect(s, pending, "220")) {
            std::printf("idle: connection %d failed\n", i);
            break;
        }
        idle.push_back(std::move(s));
    }
    // Let every thread settle into its first wait.
    platform::SleepMs(500);
    long with = ResidentKb(options.pid);
    std::printf("memory  idle=%zu  rss before %ld KB, with them %ld KB: %.1f KB per connection%s\n",
                idle.size(), before, with,
                idle.empty() ? 0.0 : double(with - before) / double(idle.size()),
                options.pid || !options.target ? "" : " (this process, not the server)");
}

bool ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        std::string value = argv[i + 1];
        if (key == "--connect") {
            size_t colon = value.rfind(':');
            o.target = platform::Ipv4Address::Parse(
                value.substr(0, colon),
                colon == std::string::npos ? 25 : std::atoi(value.c_str() + colon + 1));
            if (!o.target) {
                return false;
            }
        } else if (key == "--pid") {
            o.pid = std::atoi(value.c_str());
        } else if (key == "--messages") {
            o.messages = std::atoi(value.c_str());
        } else if (key == "--size") {
            o.size = std::strtoul(value.c_str(), nullptr, 10);
        } else if (key == "--idle") {
            o.idle = std::atoi(value.c_str());
        } else if (key == "--spool") {
            o.spool = value;
        } else {
            return false;
        }
    }
    return (argc % 2) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseArgs(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: smtp_intake [--connect ADDRESS:PORT --pid PID] [--messages N] "
                     "[--size BYTES] [--idle N] [--spool DIR]\n");
        return 2;
    }
    std::unique_ptr<CServer> server;
    platform::Ipv4Address to;
    if (options.target) {
        to = *options.target;
    } else {
        std::string root = options.spool.empty()
                               ? "/tmp/harbor-bench-" + std::to_string(platform::MonotonicMs())
                               : options.spool;
        server = std::make_unique<CServer>(root);
        to = server->Address();
        std::printf("in-process server, spool under %s\n", root.c_str());
    }
    for (int clients : {1, 10, 50}) {
        Throughput(to, options, clients);
    }
    IdleMemory(to, options);
    return 0;
}
