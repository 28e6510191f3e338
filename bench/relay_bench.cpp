// Relay throughput: DeliverRemote for N messages, each to one remote
// recipient, against a name server and a sink exchanger of its own on the
// loopback of a private network namespace (the program enters one itself).
//
//   relay_bench [--messages N] [--size BYTES] [--pause-ms MS] [--relays N]
//
// Each delivery is the whole road: MX query (its exchanger is an address, so
// no A query follows), connect, greeting, EHLO (after a pause when
// --pause-ms asks for one; the service makes none), MAIL, RCPT, DATA, the
// body, the reply, QUIT.
//
// Prints recipients per second and the p50 / p99 / largest time per
// recipient in ms. Then the same messages through the delivery queue, as
// the service relays them (spool files, --relays transactions at once, 20
// by default, the finished messages committed out of the spool): messages
// per second, beside the sequential figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "delivery/context.h"
#include "delivery/queue.h"
#include "delivery/remote.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kNameServer = "127.0.0.53";
// Every wait of the sink on the client; far beyond any sane delivery.
constexpr int kSinkWaitMs = 30000;

std::atomic<bool> stopping{false};

// Answers every query with one MX record whose exchange is "127.0.0.1".
void RunNameServer(platform::UdpSocket* udp) {
    char query[1024];
    while (!stopping) {
        platform::Ipv4Address from;
        long n = udp->ReceiveFrom(query, sizeof query, 50, &from);
        if (n < 12) {
            continue;
        }
        std::string answer(query, static_cast<size_t>(n));
        answer[2] = static_cast<char>(0x81);
        answer[3] = static_cast<char>(0x80);
        answer[7] = 1;  // ANCOUNT
        const char exchange[] =
            "\x03"
            "127"
            "\x01"
            "0"
            "\x01"
            "0"
            "\x01"
            "1";
        std::string rdata = std::string("\x00\x0a", 2) + std::string(exchange, sizeof exchange);
        answer += std::string("\xc0\x0c\x00\x0f\x00\x01\x00\x00\x0e\x10", 10);
        answer += static_cast<char>(0);
        answer += static_cast<char>(rdata.size());
        answer += rdata;
        udp->SendTo(answer, from);
    }
}

// One SMTP conversation: 250 to every command, 354 to DATA, the data read
// to its "." line.
void ServeSink(platform::Socket socket) {
    socket.SetNoDelay();
    if (!socket.SendAll("220 sink\r\n", kSinkWaitMs)) {
        return;
    }
    std::string buffer;
    bool inData = false;
    char chunk[16384];
    for (;;) {
        long n = socket.Receive(chunk, sizeof chunk, kSinkWaitMs);
        if (n <= 0) {
            return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = buffer.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::string_view line(buffer.data() + start, end - start);
            const char* reply = nullptr;
            if (inData) {
                if (line == ".") {
                    inData = false;
                    reply = "250 queued\r\n";
                }
            } else if (line == "DATA") {
                inData = true;
                reply = "354 go\r\n";
            } else {
                reply = line.empty() ? "500 empty\r\n" : "250 ok\r\n";
            }
            if (reply != nullptr && !socket.SendAll(reply, kSinkWaitMs)) {
                return;
            }
        }
        buffer.erase(0, start);
    }
}

void RunSink(platform::TcpListener* listener) {
    while (!stopping) {
        if (!platform::WaitForAny({listener}, 50).IsSignalled(0)) {
            continue;
        }
        platform::Socket s = listener->Accept(nullptr);
        if (s.Valid()) {
            std::thread(ServeSink, std::move(s)).detach();
        }
    }
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

int Relay(SpoolWatcherContext& context, const std::string& dir, int messages, size_t size,
          int pauseMs) {
    std::string body;
    body.reserve(size + 80);
    body += "Subject: relay bench\r\n\r\n";
    while (body.size() < size) {
        body += std::string(76, 'r') + "\r\n";
    }
    body += ".\r\n";
    std::vector<std::string> paths;
    for (int i = 0; i < messages; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/B%010d.MSG", i + 1);
        paths.push_back(dir + name);
        if (!platform::ReplaceFileAtomically(paths.back(), body)) {
            std::fprintf(stderr, "cannot write %s\n", paths.back().c_str());
            return 1;
        }
    }
    RemoteTimeouts timeouts;
    timeouts.greetingPauseMs = pauseMs;
    std::vector<double> ms;
    int delivered = 0;
    Clock::time_point begin = Clock::now();
    for (int i = 0; i < messages; ++i) {
        Clock::time_point t0 = Clock::now();
        std::string recipient = "user" + std::to_string(i) + "@example.net";
        std::vector<RecipientOutcome> outcomes =
            DeliverRemote(&context, "alice@example.test", {recipient}, paths[i], timeouts);
        delivered += outcomes.size() == 1 && outcomes[0].outcome == RemoteOutcome::kDelivered;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (const std::string& p : paths) {
        platform::DeleteFile(p);
    }
    std::printf(
        "relay: %d messages of %zu bytes, pause %d ms: %d delivered, %.1f recipients/s, "
        "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        messages, body.size(), pauseMs, delivered, delivered / seconds, Percentile(ms, 0.5),
        Percentile(ms, 0.99), Percentile(ms, 1.0));
    return delivered == messages ? 0 : 1;
}

// The messages queued as the intake leaves them, one remote recipient each
// (spread over ten domains, so the per-domain bound does not decide), then
// relayed by the queue's workers until every one has left the spool.
int RelayQueued(SpoolWatcherContext& context, const std::string& dir, int messages, size_t size,
                int relays) {
    std::string body = "Subject: relay bench\r\n\r\n";
    while (body.size() < size) {
        body += std::string(76, 'q') + "\r\n";
    }
    body += ".\r\n";
    std::vector<QueueEntry> entries;
    for (int i = 0; i < messages; ++i) {
        const int number = 100000 + i;
        const std::string recipient =
            "user" + std::to_string(i) + "@d" + std::to_string(i % 10) + ".example.net";
        const std::string envelope =
            FormatEnvelope(number, "bench.example.test", nullptr, std::vector{recipient});
        QueueEntry entry;
        entry.bodyPath = SpoolFilePath(dir, number, SpoolFile::kBody);
        entry.envelopePath = SpoolFilePath(dir, number, SpoolFile::kEnvelope);
        entry.returnPath = "alice@example.test";
        entry.state.accepted = platform::Now();
        entry.remote.push_back({1, recipient});
        if (!platform::ReplaceFileAtomically(entry.bodyPath, body) ||
            !WriteEnvelopeFile(dir, number, envelope)) {
            std::fprintf(stderr, "cannot queue message %d\n", number);
            return 1;
        }
        entries.push_back(std::move(entry));
    }
    QueueLimits limits;
    limits.maxRelays = relays;
    limits.maxRelaysPerDomain = relays;
    Clock::time_point begin = Clock::now();
    {
        CDeliveryQueue queue(&context, limits, relays);
        for (QueueEntry& entry : entries) {
            queue.Add(std::move(entry));
        }
        while (queue.Size() > 0) {
            platform::SleepMs(1);
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    int left = static_cast<int>(platform::ListDirectory(dir, "*.rcp").size());
    std::printf(
        "queued: %d messages of %zu bytes, %d relays at once: %d left the spool, %.1f "
        "messages/s\n",
        messages, body.size(), relays, messages - left, (messages - left) / seconds);
    return left == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 1000;
    size_t size = 4096;
    int pauseMs = -1;
    int relays = QueueLimits().maxRelays;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--relays") == 0) {
            relays = std::max(1, std::atoi(argv[i + 1]));
        }
        if (std::strcmp(argv[i], "--messages") == 0) {
            messages = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--size") == 0) {
            size = static_cast<size_t>(std::max(0, std::atoi(argv[i + 1])));
        } else if (std::strcmp(argv[i], "--pause-ms") == 0) {
            pauseMs = std::max(0, std::atoi(argv[i + 1]));
        }
    }
    // The program runs itself again inside a namespace, with the resolver
    // configuration of its own name server in the environment.
    const char* inner = std::getenv("HARBOR_RELAY_BENCH_DIR");
    if (inner == nullptr) {
        std::string dir = "/tmp/harbor-relay-bench-" + std::to_string(platform::MonotonicMs());
        std::string command = "unshare -rn sh -c 'ip link set lo up && exec \"$0\" \"$@\"' '" +
                              platform::ExecutablePath() + "'";
        for (int i = 1; i < argc; ++i) {
            command += std::string(" '") + argv[i] + "'";
        }
        command = "HARBOR_RELAY_BENCH_DIR='" + dir + "' HARBOR_RESOLV_CONF='" + dir +
                  "/resolv.conf' " + command;
        int rc = std::system(command.c_str());
        std::system(("rm -rf '" + dir + "'").c_str());
        return rc == 0 ? 0 : 1;
    }
    const std::string dir = inner;
    if (!platform::MakeDirectory(dir) || !platform::MakeDirectory(dir + "/outlog") ||
        !platform::ReplaceFileAtomically(dir + "/resolv.conf",
                                         std::string("nameserver ") + kNameServer + "\n")) {
        std::fprintf(stderr, "cannot prepare %s\n", dir.c_str());
        return 1;
    }

    platform::UdpSocket udp;
    platform::TcpListener listener;
    if (!udp.Bind(*platform::Ipv4Address::Parse(kNameServer, 53)) || !listener.Open(25)) {
        std::fprintf(stderr, "cannot bind port 53 or 25\n");
        return 1;
    }
    std::thread nameServer(RunNameServer, &udp);
    std::thread sink(RunSink, &listener);

    auto site = std::make_shared<SiteContext>();

    SpoolWatcherContext context{site};
    site->domainName = "example.test";
    site->mailRoot = dir;
    site->spoolDirectory = dir;
    int rc = Relay(context, dir, messages, size,
                   pauseMs >= 0 ? pauseMs : RemoteTimeouts().greetingPauseMs);
    rc |= RelayQueued(context, dir, messages, size, relays);
    stopping = true;
    nameServer.join();
    sink.join();
    return rc;
}
