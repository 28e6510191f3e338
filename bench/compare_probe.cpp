// Probes of the side-by-side benchmark, one per subcommand; each prints one
// line of key=value figures on standard output.
//
//   accept  sequential connections; time from connect to the greeting
//   e2e     SMTP sessions, one message per connection, each waiting for its
//           message to land in a watched mailbox directory; time from the
//           "250" after the data to the file
//   idle    holds many connections open after their greetings, until the
//           ready file it wrote is removed (or the hold time ends)
//   wait    polls mailbox directories until they hold a number of files;
//           prints the wall-clock time when they did
//   fill    writes messages straight into a mailbox directory, in Harbor's
//           layout or as maildir files
//
// Every wait on the server is bounded by --timeout-ms; a probe that misses
// a reply counts an error and goes on.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/compare_client.h"
#include "bench/compare_sys.h"

namespace {

using bench::CConnection;
using bench::COptions;
using bench::CReplyReader;

// Mailbox-layout limits of the filler: a typing error, not a load.
constexpr long kMaxFillCount = 1000000;
constexpr long kMaxFillSize = 64L * 1024 * 1024;
// Header that tells the e2e probe which of its messages a file holds.
constexpr const char* kSeqHeader = "X-Bench-Seq: ";
// Body lines as mail clients write them (RFC 5322 asks for at most 78).
constexpr size_t kBodyLine = 76;

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

double Ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

void PrintLatencies(const char* what, long count, long errors, const std::vector<double>& ms,
                    const std::string& extra) {
    double sum = 0;
    double max = 0;
    for (double v : ms) {
        sum += v;
        max = std::max(max, v);
    }
    std::printf(
        "probe=%s count=%ld errors=%ld p50_ms=%.3f p99_ms=%.3f max_ms=%.3f mean_ms=%.3f%s\n", what,
        count, errors, bench::Percentile(ms, 50), bench::Percentile(ms, 99), max,
        ms.empty() ? 0.0 : sum / static_cast<double>(ms.size()), extra.c_str());
}

// A body of about `size` bytes in lines of kBodyLine, each ending in `eol`;
// no line begins with a dot, so no stuffing is needed.
std::string Body(size_t size, const char* eol) {
    std::string body;
    std::string line(kBodyLine, 'x');
    size_t eolLength = std::strlen(eol);
    while (body.size() + kBodyLine + eolLength <= size) {
        body += line;
        body += eol;
    }
    if (body.size() + eolLength < size) {
        body.append(size - body.size() - eolLength, 'y');
        body += eol;
    }
    return body;
}

// --- accept ---------------------------------------------------------------

int Accept(const COptions& options) {
    std::string host = options.Text("host", "127.0.0.1");
    int port = static_cast<int>(options.Number("port", 25));
    long count = options.Number("count", 1000);
    int timeoutMs = static_cast<int>(options.Number("timeout-ms", 10000));
    bool pop3 = options.Text("protocol", "smtp") == "pop3";
    const std::string expected = pop3 ? "+OK" : "220";
    std::vector<double> ms;
    long errors = 0;
    for (long i = 0; i < count; ++i) {
        int64_t started = bench::NowNs();
        CConnection connection;
        std::string line;
        if (!connection.Connect(host, port, timeoutMs)) {
            ++errors;
            continue;
        }
        CReplyReader reader(connection, timeoutMs);
        if (!reader.ReadLine(line) || line.rfind(expected, 0) != 0) {
            ++errors;
            continue;
        }
        ms.push_back(Ms(bench::NowNs() - started));
        // Wait for the reply to QUIT so connections do not pile up.
        if (!connection.SendAll("QUIT\r\n", timeoutMs) || !reader.ReadLine(line)) {
            ++errors;
        }
    }
    PrintLatencies("accept", count, errors, ms, "");
    return errors == 0 ? 0 : 1;
}

// --- e2e ------------------------------------------------------------------

struct SArrivals {
    std::mutex lock;
    std::condition_variable arrived;
    std::map<long, int64_t> at;  // sequence number -> time the file was seen
};

// Watches the mailbox directories, reads each new file for its sequence
// number and removes it, so the directories stay small.
void WatchMailboxes(const std::vector<std::string>& dirs, const std::string& suffix,
                    const std::string& nonce, bench::CDirectoryWatch& watch,
                    std::atomic<bool>& stop, SArrivals& arrivals) {
    const std::string marker = std::string(kSeqHeader) + nonce + "-";
    while (!stop.load()) {
        std::vector<bench::SAppeared> appeared = watch.Next(100);
        int64_t now = bench::NowNs();
        for (const auto& file : appeared) {
            if (file.name.empty() || file.name[0] == '.') {
                continue;
            }
            if (!EndsWithNoCase(file.name, suffix)) {
                continue;
            }
            std::string path = dirs[file.directory] + "/" + file.name;
            auto text = bench::ReadWholeFile(path);
            if (!text) {
                continue;  // a repeated event for a file already taken
            }
            size_t at = text->find(marker);
            if (at == std::string::npos) {
                continue;  // not complete yet; its close brings another event
            }
            long seq = std::strtol(text->c_str() + at + marker.size(), nullptr, 10);
            bench::RemoveFile(path);
            std::lock_guard<std::mutex> hold(arrivals.lock);
            arrivals.at.emplace(seq, now);
            arrivals.arrived.notify_all();
        }
    }
}

struct SE2eSettings {
    std::string host;
    int port = 25;
    long count = 1000;
    long users = 4;
    std::string rcptFormat;
    std::string sender;
    std::string helo;
    size_t size = 4096;
    int timeoutMs = 30000;
    std::string nonce;
};

// One message on its own connection; the time of its "250", or 0.
int64_t SendOne(const SE2eSettings& settings, long seq) {
    CConnection connection;
    if (!connection.Connect(settings.host, settings.port, settings.timeoutMs)) {
        return 0;
    }
    CReplyReader reader(connection, settings.timeoutMs);
    int code = 0;
    std::string line;
    auto step = [&](const std::string& text, int want) {
        return (text.empty() || connection.SendAll(text, settings.timeoutMs)) &&
               reader.ReadSmtpReply(code, line) && code == want;
    };
    char rcpt[256];
    std::snprintf(rcpt, sizeof rcpt, settings.rcptFormat.c_str(),
                  static_cast<int>(1 + seq % settings.users));
    std::string message = "From: <" + settings.sender + ">\r\nTo: <" + rcpt +
                          ">\r\nSubject: end to end\r\n" + kSeqHeader + settings.nonce + "-" +
                          std::to_string(seq) + "\r\n\r\n" + Body(settings.size, "\r\n") + ".\r\n";
    if (!step("", 220) || !step("HELO " + settings.helo + "\r\n", 250) ||
        !step("MAIL FROM:<" + settings.sender + ">\r\n", 250) ||
        !step(std::string("RCPT TO:<") + rcpt + ">\r\n", 250) || !step("DATA\r\n", 354) ||
        !step(message, 250)) {
        return 0;
    }
    int64_t accepted = bench::NowNs();
    step("QUIT\r\n", 221);
    return accepted;
}

int EndToEnd(const COptions& options) {
    SE2eSettings settings;
    settings.host = options.Text("host", "127.0.0.1");
    settings.port = static_cast<int>(options.Number("port", 25));
    settings.count = options.Number("count", 1000);
    settings.users = options.Number("users", 4);
    settings.rcptFormat = options.Text("rcpt-format", "user%d@example.com");
    settings.sender = options.Text("from", "bench@client.example");
    settings.helo = options.Text("helo", "client.example");
    settings.size = static_cast<size_t>(options.Number("size", 4096));
    settings.timeoutMs = static_cast<int>(options.Number("timeout-ms", 30000));
    settings.nonce = std::to_string(bench::NowNs() % 1000000007);
    long sessions = options.Number("sessions", 10);
    std::vector<std::string> dirs = bench::SplitList(options.Text("dirs", ""));
    std::string suffix = options.Text("suffix", "");
    if (dirs.empty() || sessions < 1 || settings.users < 1 ||
        settings.rcptFormat.find("%d") == std::string::npos) {
        std::fprintf(stderr, "e2e: --dirs and --rcpt-format with %%d are required\n");
        return 2;
    }
    bench::CDirectoryWatch watch;
    if (!watch.Open(dirs)) {
        std::fprintf(stderr, "e2e: cannot watch %s\n", options.Text("dirs", "").c_str());
        return 2;
    }
    SArrivals arrivals;
    std::atomic<bool> stop{false};
    std::thread watcher(WatchMailboxes, std::cref(dirs), std::cref(suffix),
                        std::cref(settings.nonce), std::ref(watch), std::ref(stop),
                        std::ref(arrivals));

    std::atomic<long> next{0};
    std::atomic<long> errors{0};
    std::atomic<long> missing{0};
    std::mutex samplesLock;
    std::vector<double> ms;
    auto session = [&]() {
        for (long seq = next.fetch_add(1); seq < settings.count; seq = next.fetch_add(1)) {
            int64_t accepted = SendOne(settings, seq);
            if (accepted == 0) {
                ++errors;
                continue;
            }
            std::unique_lock<std::mutex> hold(arrivals.lock);
            bool seen =
                arrivals.arrived.wait_for(hold, std::chrono::milliseconds(settings.timeoutMs),
                                          [&] { return arrivals.at.count(seq) > 0; });
            if (!seen) {
                ++missing;
                continue;
            }
            // A file seen before the client read the "250" is there at once.
            double latency = std::max(0.0, Ms(arrivals.at[seq] - accepted));
            hold.unlock();
            std::lock_guard<std::mutex> keep(samplesLock);
            ms.push_back(latency);
        }
    };
    std::vector<std::thread> threads;
    for (long i = 0; i < sessions; ++i) {
        threads.emplace_back(session);
    }
    for (auto& t : threads) {
        t.join();
    }
    stop = true;
    watcher.join();
    PrintLatencies("e2e", settings.count, errors.load(), ms,
                   " missing=" + std::to_string(missing.load()));
    return errors == 0 && missing == 0 ? 0 : 1;
}

// --- idle -----------------------------------------------------------------

int Idle(const COptions& options) {
    std::string host = options.Text("host", "127.0.0.1");
    int port = static_cast<int>(options.Number("port", 25));
    long count = options.Number("count", 1000);
    int timeoutMs = static_cast<int>(options.Number("timeout-ms", 30000));
    long holdSeconds = options.Number("hold-seconds", 120);
    std::string readyFile = options.Text("ready-file", "");
    if (readyFile.empty() || count < 1) {
        std::fprintf(stderr, "idle: --ready-file is required\n");
        return 2;
    }
    // Room for every connection plus the process's own descriptors.
    if (!bench::RaiseOpenFileLimit(count + 64)) {
        std::fprintf(stderr, "idle: cannot raise the open-file limit to %ld\n", count + 64);
        return 2;
    }
    std::vector<CConnection> connections(static_cast<size_t>(count));
    long greeted = 0;
    int64_t started = bench::NowNs();
    for (auto& connection : connections) {
        if (!connection.Connect(host, port, timeoutMs)) {
            continue;
        }
        CReplyReader reader(connection, timeoutMs);
        std::string line;
        if (reader.ReadLine(line) && line.rfind("220", 0) == 0) {
            ++greeted;
        }
    }
    char figures[256];
    std::snprintf(figures, sizeof figures, "probe=idle count=%ld greeted=%ld open_seconds=%.1f\n",
                  count, greeted, static_cast<double>(bench::NowNs() - started) / 1e9);
    bench::WriteWholeFile(readyFile, figures, 0644);
    std::fputs(figures, stdout);
    std::fflush(stdout);
    int64_t until = bench::NowNs() + holdSeconds * 1000000000LL;
    while (bench::FileExists(readyFile) && bench::NowNs() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return greeted == count ? 0 : 1;
}

// --- wait -----------------------------------------------------------------

// Often enough that the poll adds little to a figure of seconds, seldom
// enough that reading four directories of 2500 entries costs the servers
// little.
constexpr int kWaitPollMs = 10;

int Wait(const COptions& options) {
    std::vector<std::string> dirs = bench::SplitList(options.Text("dirs", ""));
    long want = options.Number("count", 0);
    std::string suffix = options.Text("suffix", "");
    long timeoutMs = options.Number("timeout-ms", 600000);
    if (dirs.empty()) {
        std::fprintf(stderr, "wait: --dirs is required\n");
        return 2;
    }
    int64_t deadline = bench::NowNs() + timeoutMs * 1000000LL;
    long seen = 0;
    for (;;) {
        seen = 0;
        for (const auto& dir : dirs) {
            seen += std::max(0L, bench::CountFiles(dir, suffix));
        }
        if (seen >= want || bench::NowNs() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMs));
    }
    double epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("probe=wait count=%ld seen=%ld reached_at=%.6f\n", want, seen, epoch);
    return seen >= want ? 0 : 1;
}

// --- fill -----------------------------------------------------------------

int Fill(const COptions& options) {
    std::string format = options.Text("format", "harbor");
    std::string dir = options.Text("dir", "");
    long first = options.Number("first", 1);
    long count = options.Number("count", 0);
    long size = options.Number("size", 4096);
    std::string to = options.Text("to", "user@example.com");
    bool maildir = format == "maildir";
    if (dir.empty() || (!maildir && format != "harbor") || count < 0 || count > kMaxFillCount ||
        size < 1 || size > kMaxFillSize) {
        std::fprintf(stderr, "fill: --format harbor|maildir --dir D --count N --size S\n");
        return 2;
    }
    if (!bench::MakeDirectories(dir, 0700)) {
        std::fprintf(stderr, "fill: cannot create %s\n", dir.c_str());
        return 1;
    }
    // Both sides send the same bytes: Harbor's file holds the text with CR LF
    // and its end line; the maildir file holds it with LF, as a delivery
    // agent writes it, and Dovecot adds CR and the end line when sending.
    const char* eol = maildir ? "\n" : "\r\n";
    for (long n = first; n < first + count; ++n) {
        std::string text = std::string("Return-Path: <bench@client.example>") + eol +
                           "From: <bench@client.example>" + eol + "To: <" + to + ">" + eol +
                           "Subject: message " + std::to_string(n) + eol + "Message-ID: <" +
                           std::to_string(n) + "@client.example>" + eol + eol;
        text += Body(static_cast<size_t>(size) > text.size() ? size - text.size() : 1, eol);
        char name[128];
        if (maildir) {
            size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
            // S= and W= (size with CR LF) let Dovecot list without reading.
            std::snprintf(name, sizeof name, "1700000000.M%ldP1.bench,S=%zu,W=%zu:2,S", n,
                          text.size(), text.size() + lines);
        } else {
            text += ".\r\n";
            std::snprintf(name, sizeof name, "B%010ld.msg", n);
        }
        if (!bench::WriteWholeFile(dir + "/" + name, text, 0600)) {
            std::fprintf(stderr, "fill: cannot write %s/%s\n", dir.c_str(), name);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    COptions options(argc, argv, 2);
    if (options.Bad()) {
        command.clear();
    }
    if (command == "accept") {
        return Accept(options);
    }
    if (command == "e2e") {
        return EndToEnd(options);
    }
    if (command == "idle") {
        return Idle(options);
    }
    if (command == "wait") {
        return Wait(options);
    }
    if (command == "fill") {
        return Fill(options);
    }
    std::fprintf(stderr,
                 "usage: compare_probe accept|e2e|idle|wait|fill [--name value ...]\n"
                 "  accept --port P --count N [--protocol smtp|pop3]\n"
                 "  e2e    --port P --sessions S --count N --dirs D1,D2,.. [--suffix .msg]\n"
                 "         [--users 4] [--rcpt-format user%%d@example.com] [--size 4096]\n"
                 "  idle   --port P --count N --ready-file F [--hold-seconds 120]\n"
                 "  wait   --dirs D1,D2,.. --count N [--suffix .msg] [--timeout-ms T]\n"
                 "  fill   --format harbor|maildir --dir D --first K --count N --size S\n");
    return 2;
}
