// POP3 load client. Several clients at once run sessions against one
// server; each session logs in with USER and PASS and then either quits
// (--mode login) or takes STAT, LIST and RETR of every message before QUIT
// (--mode full). Prints one line of figures: logins/s, messages/s, MB/s
// (MB = 10^6 bytes of RETR replies, end lines included).
//
// Every wait on the server is bounded by --timeout-ms; the whole run by
// --max-seconds, after which no new session starts. A session that gets an
// unexpected reply, a time-out or a close counts as an error and the run
// goes on; the figures count completed sessions only.

#include <atomic>
#include <cstdio>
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

// More clients than this is a typing error, not a load.
constexpr long kMaxClients = 1000;

// Filled once by main and then only read, so every client thread shares one instance without a
// lock.
struct SSettings {
    std::string host;
    int port = 110;
    long clients = 1;
    // Total for the whole run, shared out among the clients, not a count per client.
    long sessions = 1;
    // Sessions cycle through the numbers firstUser to firstUser + users - 1.
    long users = 1;
    long firstUser = 1;
    std::string userFormat;
    std::string password;
    bool full = true;
    long expect = -1;  // messages each mailbox must hold; -1: any
    int timeoutMs = 30000;
    long maxSeconds = 300;
};

// Results of all clients. Each thread changes them only while holding lock; main reads them
// without it once every thread has been joined.
struct STotals {
    std::mutex lock;
    long sessions = 0;
    long errors = 0;
    uint64_t messages = 0;
    uint64_t bytes = 0;
    // One entry per completed session; the login time of a failed session is dropped.
    std::vector<double> loginMs;
    std::string firstError;
};

bool IsOk(const std::string& line) {
    return line.rfind("+OK", 0) == 0;
}

// One session; false with a reason on the first fault.
bool RunSession(const SSettings& settings, const std::string& user, uint64_t& messages,
                uint64_t& bytes, double& loginMs, std::string& why) {
    // The clock starts before the connect, so the login time covers the connect, the greeting,
    // USER and PASS.
    int64_t started = bench::NowNs();
    CConnection connection;
    if (!connection.Connect(settings.host, settings.port, settings.timeoutMs)) {
        why = "connect failed";
        return false;
    }
    CReplyReader reader(connection, settings.timeoutMs);
    std::string line;
    // Sends one command and leaves its status line in line, where the STAT step reads it again.
    // The reason for a failure quotes only the first four characters of the command, which keeps
    // the password out of the error output.
    auto command = [&](const std::string& text) {
        if (!connection.SendAll(text + "\r\n", settings.timeoutMs) || !reader.ReadLine(line)) {
            why = text.substr(0, 4) + ": no reply";
            return false;
        }
        if (!IsOk(line)) {
            why = text.substr(0, 4) + ": " + line;
            return false;
        }
        return true;
    };
    // The server speaks first in POP3, so the greeting has to be consumed before USER, or each
    // reply would be matched to the wrong command.
    if (!reader.ReadLine(line) || !IsOk(line)) {
        why = "greeting: " + line;
        return false;
    }
    if (!command("USER " + user) || !command("PASS " + settings.password)) {
        return false;
    }
    loginMs = static_cast<double>(bench::NowNs() - started) / 1e6;
    if (settings.full) {
        if (!command("STAT")) {
            return false;
        }
        // Skips "+OK" and lets strtol pass the blank: "+OK 3 1200" gives 3. A reply without a
        // number gives 0.
        long count = std::strtol(line.c_str() + 3, nullptr, 10);
        if (settings.expect >= 0 && count != settings.expect) {
            why = "STAT: " + line + ", expected " + std::to_string(settings.expect);
            return false;
        }
        // LIST has its own byte counter, so its reply stays out of the RETR figure.
        uint64_t listBytes = 0;
        uint64_t listLines = 0;
        if (!command("LIST") || !reader.SkipMultiline(listBytes, listLines)) {
            // A refused command has already set why; it is still empty only when the status line
            // was good and the listing after it broke off.
            why = why.empty() ? "LIST: incomplete" : why;
            return false;
        }
        // LIST gives one line per message, so it must agree with STAT: 2 lines after a count of 3
        // fail the session.
        if (static_cast<long>(listLines) != count) {
            why = "LIST: " + std::to_string(listLines) + " lines for " + std::to_string(count);
            return false;
        }
        // POP3 numbers messages from 1. Nothing is deleted, so a later session for the same user
        // finds the same mailbox.
        for (long i = 1; i <= count; ++i) {
            uint64_t lines = 0;
            if (!command("RETR " + std::to_string(i)) || !reader.SkipMultiline(bytes, lines)) {
                why = why.empty() ? "RETR: incomplete" : why;
                return false;
            }
            ++messages;
        }
    }
    // A QUIT without "+OK" fails the whole session, and the caller then discards its messages and
    // bytes too.
    return command("QUIT");
}

void RunClient(const SSettings& settings, std::atomic<long>& next, int64_t deadlineNs,
               STotals& totals) {
    for (;;) {
        // Tickets from a shared counter: with 10 sessions, 0 to 9 are run and each client stops at
        // its first ticket of 10 or more. The deadline is tested only here, so a session already
        // under way runs to its end.
        long session = next.fetch_add(1);
        if (session >= settings.sessions || bench::NowNs() > deadlineNs) {
            return;
        }
        char user[256];
        // With firstUser 1 and 3 users, sessions 0, 1, 2, 3 log in as 1, 2, 3, 1. More clients
        // than users can put two sessions on one mailbox at once, which a POP3 server may refuse
        // because it locks the maildrop.
        std::snprintf(user, sizeof user, settings.userFormat.c_str(),
                      static_cast<int>(settings.firstUser + session % settings.users));
        uint64_t messages = 0;
        uint64_t bytes = 0;
        double loginMs = 0;
        std::string why;
        bool ok = RunSession(settings, user, messages, bytes, loginMs, why);
        // Taken only after the session has ended, so clients never wait for each other during
        // network traffic.
        std::lock_guard<std::mutex> hold(totals.lock);
        if (!ok) {
            ++totals.errors;
            if (totals.firstError.empty()) {
                totals.firstError = std::string(user) + ": " + why;
            }
            continue;
        }
        ++totals.sessions;
        totals.messages += messages;
        totals.bytes += bytes;
        totals.loginMs.push_back(loginMs);
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: pop3load --port P [--host 127.0.0.1] --clients C --sessions N\n"
                 "                --users U [--first-user 1] --user-format pop%%d --password PW\n"
                 "                [--mode full|login] [--expect M] [--timeout-ms 30000]\n"
                 "                [--max-seconds 300]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    COptions options(argc, argv, 1);
    SSettings settings;
    settings.host = options.Text("host", "127.0.0.1");
    settings.port = static_cast<int>(options.Number("port", 110));
    settings.clients = options.Number("clients", 1);
    settings.sessions = options.Number("sessions", 1);
    settings.users = options.Number("users", 1);
    settings.firstUser = options.Number("first-user", 1);
    settings.userFormat = options.Text("user-format", "pop%d");
    settings.password = options.Text("password", "");
    std::string mode = options.Text("mode", "full");
    settings.full = mode == "full";
    settings.expect = options.Number("expect", -1);
    settings.timeoutMs = static_cast<int>(options.Number("timeout-ms", 30000));
    settings.maxSeconds = options.Number("max-seconds", 300);
    // Besides catching typing errors, this keeps users above zero, which RunClient needs for its
    // modulo.
    if (options.Bad() || (mode != "full" && mode != "login") || settings.clients < 1 ||
        settings.clients > kMaxClients || settings.sessions < 1 || settings.users < 1 ||
        settings.userFormat.find("%d") == std::string::npos) {
        return Usage();
    }
    bench::RaiseOpenFileLimit(4 * kMaxClients);

    STotals totals;
    std::atomic<long> next{0};
    int64_t started = bench::NowNs();
    int64_t deadline = started + settings.maxSeconds * 1000000000LL;
    std::vector<std::thread> clients;
    for (long i = 0; i < settings.clients; ++i) {
        // std::thread copies its arguments, hence the reference wrappers; the objects live in main
        // and outlast the threads because of the joins below.
        clients.emplace_back(RunClient, std::cref(settings), std::ref(next), deadline,
                             std::ref(totals));
    }
    for (auto& client : clients) {
        client.join();
    }
    double seconds = static_cast<double>(bench::NowNs() - started) / 1e9;

    std::printf(
        "mode=%s clients=%ld sessions=%ld errors=%ld seconds=%.3f logins_per_s=%.1f "
        "messages=%llu msg_per_s=%.1f bytes=%llu mb_per_s=%.1f login_p50_ms=%.2f "
        "login_p99_ms=%.2f\n",
        mode.c_str(), settings.clients, totals.sessions, totals.errors, seconds,
        static_cast<double>(totals.sessions) / seconds,
        static_cast<unsigned long long>(totals.messages),
        static_cast<double>(totals.messages) / seconds,
        static_cast<unsigned long long>(totals.bytes),
        static_cast<double>(totals.bytes) / seconds / 1e6, bench::Percentile(totals.loginMs, 50),
        bench::Percentile(totals.loginMs, 99));
    if (!totals.firstError.empty()) {
        std::fprintf(stderr, "pop3load: %ld failed sessions; first: %s\n", totals.errors,
                     totals.firstError.c_str());
    }
    // Sessions never started because of the deadline also give 1, even with no errors; bad options
    // give 2.
    return totals.errors == 0 && totals.sessions == settings.sessions ? 0 : 1;
}
