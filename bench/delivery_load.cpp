// Delivery latency and throughput, end to end: clients send messages over
// SMTP, each to its own local user, and watchers of the users' mailbox
// directories note when each message file appears. Latency is from the
// client's "250 Message received OK" to the file in the mailbox.
//
//   delivery_load --home DIR --domain D --users u0,u1,... [--port 25]
//                 [--messages N] [--size BYTES] [--closed]
//
// One client per user, so a user's k-th file is its client's k-th message
// (the spool is delivered in message-number order). --closed makes each
// client wait for its message's delivery before sending the next (latency
// without a queue); otherwise clients send back to back.
//
// Prints p50, p90, p99 and the largest latency in ms, and messages per
// second from the first send to the last delivery.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/files.h"
#include "platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every wait on the server; far beyond any sane delivery.
constexpr int kWaitMs = 30000;
// Longest reply line the client reads.
constexpr size_t kMaxLine = 4096;

// Filled by ParseOptions before any thread starts and only read afterwards, so the threads share
// it without a lock.
struct Options {
    std::string home;
    std::string domain = "example.test";
    std::vector<std::string> users;
    uint16_t port = 25;
    // Per user, not in total: 4 users with 200 messages each make 800 deliveries.
    int messages = 200;
    size_t size = 4096;
    bool closed = false;
};

// What one client and one watcher share about a user. The client writes acked, the watcher writes
// delivered, and main reads both after joining the threads. Index i in both vectors means the same
// message, which holds only while deliveries keep the sending order.
struct UserRun {
    std::string name;
    std::vector<Clock::time_point> acked;      // by message index
    std::vector<Clock::time_point> delivered;  // by message index
    std::mutex mutex;
    // Guarded by mutex; also the index of the next free slot in delivered.
    size_t deliveredCount = 0;
    // Tells a client in closed mode to look at deliveredCount again; the count, not the event,
    // says whether its message has arrived.
    platform::Event progress{platform::Event::Reset::kAuto};
    bool failed = false;
};

// Speaks the client side of SMTP one command at a time. Bytes received beyond the current line
// stay in buffer for the next reply.
class CLineClient {
  public:
    explicit CLineClient(platform::Socket socket) : socket(std::move(socket)) {}

    // Returns the last line of a reply with its line end. Looks in buffer before receiving,
    // because one receive may bring several lines.
    bool ReadReply(std::string& line) {
        for (;;) {
            size_t lf = buffer.find('\n');
            if (lf != std::string::npos) {
                line = buffer.substr(0, lf + 1);
                buffer.erase(0, lf + 1);
                // In SMTP a hyphen after the code means more lines follow: "250-SIZE" is skipped
                // and "250 OK" is returned.
                if (line.size() >= 4 && line[3] == '-') {
                    continue;  // a multi-line reply goes on
                }
                return true;
            }
            // Reached only when buffer holds no line end, so a server that never ends its line
            // cannot make it grow without bound.
            if (buffer.size() > kMaxLine) {
                return false;
            }
            char chunk[4096];
            long n = socket.Receive(chunk, sizeof chunk, kWaitMs);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // Sends one command and checks the three-digit code of the answer. An empty `send` only reads,
    // as needed for the greeting, which the server gives unasked.
    bool Expect(const std::string& send, const char* code) {
        std::string line;
        if (!send.empty() && !socket.SendAll(send, kWaitMs)) {
            return false;
        }
        return ReadReply(line) && line.compare(0, 3, code) == 0;
    }

  private:
    platform::Socket socket;
    std::string buffer;
};

// Builds headers, body and the closing dot line as one string. The body lines begin with 'x', so
// none needs the extra dot SMTP asks for before a leading dot.
std::string MessageText(size_t size, int index) {
    std::string text = "Subject: load " + std::to_string(index) + "\r\n\r\n";
    std::string line(76, 'x');
    line += "\r\n";
    // Adds whole lines while the text stays below size. For size 4096 and index 0 the 19 header
    // bytes and 52 lines of 78 make 4075, and the dot line brings it to 4078.
    while (text.size() + line.size() < size) {
        text += line;
    }
    // The text so far ends in CRLF even without body lines, so this dot stands alone on its line
    // and ends DATA.
    text += ".\r\n";
    return text;
}

void Client(const Options& options, UserRun& run) {
    auto to = platform::Ipv4Address::Parse("127.0.0.1", options.port);
    CLineClient client(platform::ConnectTcp(*to, kWaitMs));
    std::string address = run.name + "@" + options.domain;
    if (!client.Expect("", "220") || !client.Expect("HELO bench\r\n", "250")) {
        run.failed = true;
        return;
    }
    for (int i = 0; i < options.messages; ++i) {
        // The chain stops at the first unexpected reply, since the following commands would then
        // be out of sequence. The last step returns only once the server has answered the message
        // itself.
        if (!client.Expect("MAIL FROM:<" + address + ">\r\n", "250") ||
            !client.Expect("RCPT TO:<" + address + ">\r\n", "250") ||
            !client.Expect("DATA\r\n", "354") ||
            !client.Expect(MessageText(options.size, i), "250")) {
            run.failed = true;
            return;
        }
        // Taken after the reply was read. No lock is needed: the vector has its full size already,
        // and no other thread touches it before the join.
        run.acked[static_cast<size_t>(i)] = Clock::now();
        if (options.closed) {
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(run.mutex);
                    // Message i has arrived once the count is at least i + 1, so the first message
                    // waits for a count of 1.
                    if (run.deliveredCount > static_cast<size_t>(i)) {
                        break;
                    }
                }
                // Waits outside the block above, so the lock is free for the watcher to record the
                // delivery.
                run.progress.Wait(kWaitMs);
            }
        }
    }
    client.Expect("QUIT\r\n", "221");
}

// Runs until every expected file has been seen, stop is set, or nothing happens for kWaitMs. It
// counts files instead of matching names, so the mailbox should hold no .msg files at the start
// and lose none during the run.
void Watcher(const Options& options, UserRun& run, platform::Event& stop) {
    const std::string mailbox = options.home + "/" + run.name + "/MAILBOX";
    platform::DirectoryWatch watch;
    // The watch is opened before the first listing; a file arriving between the two would
    // otherwise go unnoticed.
    if (!watch.Open(mailbox)) {
        std::fprintf(stderr, "cannot watch %s\n", mailbox.c_str());
        run.failed = true;
        return;
    }
    const size_t expected = static_cast<size_t>(options.messages);
    for (;;) {
        size_t count = platform::ListDirectory(mailbox, "*.msg").size();
        // One time serves all files new in this listing: if the count goes from 3 to 5, messages 3
        // and 4 get the same moment.
        Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            // The second bound keeps surplus files from writing past the end of delivered.
            for (; run.deliveredCount < count && run.deliveredCount < expected;
                 ++run.deliveredCount) {
                run.delivered[run.deliveredCount] = now;
            }
            if (run.deliveredCount >= expected) {
                // Set before returning too, or a closed-mode client waiting for its last message
                // would not be woken.
                run.progress.Set();
                return;
            }
        }
        run.progress.Set();
        // Index 1 is the watch, as second in the list. Stop alone or a time-out leaves it
        // unsignalled, and the run counts as failed.
        if (!platform::WaitForAny({&stop, &watch}, kWaitMs).IsSignalled(1)) {
            run.failed = true;
            return;
        }
    }
}

// Takes the vector by value, so sorting does not disturb the caller's order.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Adding 0.5 rounds to the nearest rank: for 200 values p50 gives index 100, p99 gives 197.51
    // and so 197, and p100 gives 199, the largest.
    size_t index = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// False for an unknown argument or when home, users or a positive message count is missing. Text
// that is no number becomes 0 through atoi, so "--messages abc" is refused.
bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i onto the value, so the loop does not take it for an option. A missing value
        // gives an empty string.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--home") {
            options.home = value();
        } else if (arg == "--domain") {
            options.domain = value();
        } else if (arg == "--users") {
            std::string list = value();
            // Empty names are dropped: "u0,,u1" yields u0 and u1. Start always moves past the
            // comma, or past the end after the last name, which ends the loop.
            for (size_t start = 0; start <= list.size();) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) {
                    comma = list.size();
                }
                if (comma > start) {
                    options.users.push_back(list.substr(start, comma - start));
                }
                start = comma + 1;
            }
        } else if (arg == "--port") {
            options.port = static_cast<uint16_t>(std::atoi(value().c_str()));
        } else if (arg == "--messages") {
            options.messages = std::atoi(value().c_str());
        } else if (arg == "--size") {
            options.size = static_cast<size_t>(std::atol(value().c_str()));
        } else if (arg == "--closed") {
            options.closed = true;
        } else {
            return false;
        }
    }
    return !options.home.empty() && !options.users.empty() && options.messages > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: delivery_load --home DIR --domain D --users u0,u1,... [--port P] "
                     "[--messages N] [--size BYTES] [--closed]\n");
        return 2;
    }
    // Held by pointer because a UserRun contains a mutex and cannot be moved; the threads'
    // references also stay valid as the vector grows.
    std::vector<std::unique_ptr<UserRun>> runs;
    for (const std::string& user : options.users) {
        auto run = std::make_unique<UserRun>();
        run->name = user;
        run->acked.resize(static_cast<size_t>(options.messages));
        run->delivered.resize(static_cast<size_t>(options.messages));
        runs.push_back(std::move(run));
    }
    // One event for all watchers, hence manual reset: a single Set has to reach each of them.
    platform::Event stop(platform::Event::Reset::kManual);
    std::vector<std::thread> watchers;
    for (auto& run : runs) {
        watchers.emplace_back(Watcher, std::cref(options), std::ref(*run), std::ref(stop));
    }
    // Taken before the client threads exist, so connecting and greeting count towards the
    // throughput time.
    Clock::time_point start = Clock::now();
    std::vector<std::thread> clients;
    for (auto& run : runs) {
        clients.emplace_back(Client, std::cref(options), std::ref(*run));
    }
    // Clients are joined first. When they succeed, the watchers end by themselves at the expected
    // count; after a failure the missing files will not come, and stop spares the watchers the
    // full wait.
    for (std::thread& t : clients) {
        t.join();
    }
    bool failed = std::any_of(runs.begin(), runs.end(), [](auto& r) { return r->failed; });
    if (failed) {
        stop.Set();
    }
    for (std::thread& t : watchers) {
        t.join();
    }
    if (failed || std::any_of(runs.begin(), runs.end(), [](auto& r) { return r->failed; })) {
        std::fprintf(stderr, "a client or a watcher failed\n");
        return 1;
    }

    std::vector<double> latencies;
    Clock::time_point last = start;
    for (auto& run : runs) {
        for (size_t i = 0; i < run->acked.size(); ++i) {
            // The file can appear before the client has read its "250".
            double ms = std::chrono::duration<double, std::milli>(run->delivered[i] - run->acked[i])
                            .count();
            latencies.push_back(std::max(ms, 0.0));
            // The latest delivery over all users ends the measured time, so one slow mailbox
            // lowers the overall rate.
            last = std::max(last, run->delivered[i]);
        }
    }
    double seconds = std::chrono::duration<double>(last - start).count();
    std::printf("mode               %s\n",
                options.closed ? "closed (wait for each delivery)" : "open (back to back)");
    std::printf("clients            %zu\n", runs.size());
    std::printf("messages           %zu of %zu bytes\n", latencies.size(), options.size);
    std::printf("latency p50        %.2f ms\n", Percentile(latencies, 50));
    std::printf("latency p90        %.2f ms\n", Percentile(latencies, 90));
    std::printf("latency p99        %.2f ms\n", Percentile(latencies, 99));
    std::printf("latency max        %.2f ms\n", Percentile(latencies, 100));
    std::printf("delivered          %.0f messages/s\n",
                static_cast<double>(latencies.size()) / seconds);
    return 0;
}
