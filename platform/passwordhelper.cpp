/*
 * Runs password checks in a separate process and gives the service a client for it.
 * StartPasswordHelper makes the socket pairs, forks, executes this program again and probes each
 * channel before it publishes the client in gClient. A check then borrows one channel, sends a
 * numbered request, waits for the answer with that number and gives the channel back. In the
 * helper, RunPasswordHelperProcess verifies its descriptors and ServePasswordRequests answers
 * until they close. Channels are shared through a locked free list, and refusals through one
 * locked token bucket.
 */
#include "platform/passwordhelper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/accounts.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/wipe.h"

extern char** environ;

namespace platform {
namespace {

// The descriptors are moved this high in the child before they are put in
// place, so no dup2 overwrites one still to be moved.
constexpr int kChildScratchFd = 64;
// The start's probe: how long the fresh helper has to answer it.
constexpr int kProbeWaitMs = 10000;
// Least time between two event-log lines about the rate limit.
constexpr int64_t kRateReportIntervalMs = 60000;

// A SOCK_SEQPACKET send takes the message whole or fails, so there is no loop for a remainder.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
bool SendMessage(int fd, const std::string& bytes) {
    ssize_t n;
    do {
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
}

// One whole message; kMaxRequestBytes + 1 bytes read tell an over-long one.
// Nothing on end of file or an error.
std::optional<std::string> ReceiveMessage(int fd, size_t limit) {
    // Message boundaries are kept by the socket type, so one recv takes exactly one message; what
    // does not fit the buffer is dropped and never shows up in the next read.
    std::string buffer(limit + 1, '\0');
    ssize_t n;
    do {
        n = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        WipeString(buffer);
        return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// Both properties are asked for, since other socket families have a SOCK_SEQPACKET type too. A
// closed descriptor, a file or a terminal fails the first getsockopt.
bool IsSeqpacketSocket(int fd) {
    int type = 0;
    int domain = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) {
        return false;
    }
    // getsockopt writes the length back through size, so it is set again before the second call.
    size = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

// ---- the client ----

class CHelperClient {
  public:
    CHelperClient(std::vector<int> fds, int pidValue, HelperReporter reporterValue)
        : free(std::move(fds)), pid(pidValue), reporter(std::move(reporterValue)) {}

    bool Check(const std::string& user, const std::string& password);
    int Pid() const { return pid; }

  private:
    void Report(const std::string& text, bool isError) {
        if (reporter) {
            reporter(text, isError);
        }
    }
    void Gone();
    void RateLimited();

    std::mutex lock;
    std::condition_variable returned;
    std::vector<int> free;  // guarded by lock
    std::atomic<uint32_t> nextNumber{1};
    std::atomic<bool> gone{false};
    const int pid;
    const HelperReporter reporter;
    std::mutex rateLock;
    int64_t rateReportedMs = 0;    // guarded by rateLock
    uint64_t rateSinceReport = 0;  // guarded by rateLock
};

// exchange lets exactly one of several failing threads report. The flag is never cleared, so later
// checks on this client are refused before they touch a channel.
void CHelperClient::Gone() {
    if (!gone.exchange(true)) {
        Report(
            "The password helper has ended: every login is refused until the service is "
            "started again",
            true);
    }
}

// The first refusal is reported at once, because a rateReportedMs of 0 means no report yet. With
// refusals at 100000, 130000 and 160000 ms, the first reports 1, the second is only counted, and
// the third, exactly 60000 ms later, reports 2.
void CHelperClient::RateLimited() {
    std::lock_guard<std::mutex> hold(rateLock);
    ++rateSinceReport;
    int64_t now = MonotonicMs();
    if (rateReportedMs != 0 && now - rateReportedMs < kRateReportIntervalMs) {
        return;
    }
    Report("Password checks refused at the helper's limit of " +
               std::to_string(static_cast<int>(kHelperRefusalsPerSecond)) +
               " wrong passwords a second: " + std::to_string(rateSinceReport) +
               " since the last such entry",
           false);
    rateReportedMs = now;
    rateSinceReport = 0;
}

bool CHelperClient::Check(const std::string& user, const std::string& password) {
    // No return below sets an error code of its own, so the refusal's code is put in place first.
    SetLastError(kErrorLogonFailure);
    if (gone.load()) {
        return false;
    }
    // The number ties an answer to its request; the atomic counter gives checks running at once
    // different ones.
    const uint32_t number = nextNumber.fetch_add(1);
    std::optional<std::string> request = EncodeRequest(number, user, password);
    if (!request) {
        Report("A password check was refused without asking the helper: the user name (" +
                   std::to_string(user.size()) + " bytes) or the password is longer than " +
                   std::to_string(kMaxRequestBytes) + " bytes together, or holds a NUL",
               false);
        return false;
    }
    // One deadline covers both waits: a check that waited 9000 ms for a channel has about 6000 ms
    // left for the answer.
    const int64_t deadline = MonotonicMs() + kHelperWaitMs;
    int fd = -1;
    {
        std::unique_lock<std::mutex> hold(lock);
        if (!returned.wait_until(
                hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelperWaitMs),
                [&] { return !free.empty(); })) {
            WipeString(*request);
            Report("A password check found no free channel to the helper within " +
                       std::to_string(kHelperWaitMs / 1000) + " s: the login is refused",
                   true);
            return false;
        }
        // From here until giveBack this thread alone reads and writes fd, so every return below
        // must go through giveBack first, or the channel is lost to later checks.
        fd = free.back();
        free.pop_back();
    }
    // The lock is released before the notify, so the woken thread can take it at once. One
    // returned channel can serve just one waiter.
    auto giveBack = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            free.push_back(fd);
        }
        returned.notify_one();
    };
    bool sent = SendMessage(fd, *request);
    // Wiped before the result is looked at, so the password leaves this buffer on the failure path
    // too.
    WipeString(*request);
    if (!sent) {
        // A dead channel goes back as well: threads already waiting for one then wake and fail on
        // their own send, rather than sit out the full wait.
        giveBack();
        Gone();
        return false;
    }
    for (;;) {
        // Worked out anew on each pass, so neither a signal nor a skipped answer extends the wait.
        // With nothing left, poll is not called and the case counts as a time-out.
        int left = static_cast<int>(deadline - MonotonicMs());
        struct pollfd p = {fd, POLLIN, 0};
        int ready = left > 0 ? ::poll(&p, 1, left) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            // The channel returns to the list with its answer still to come; the number check
            // below lets the next borrower cope with that.
            giveBack();
            Report("A password check had no answer from the helper within " +
                       std::to_string(kHelperWaitMs / 1000) + " s: the login is refused",
                   true);
            return false;
        }
        std::optional<std::string> bytes = ReceiveMessage(fd, kAnswerBytes);
        if (!bytes) {
            giveBack();
            Gone();
            return false;
        }
        std::optional<HelperReply> reply = DecodeAnswer(*bytes);
        // Say request 7 timed out and request 8 now uses the channel: answer 7 is read, does not
        // match and is dropped, and the loop polls again for 8. The helper serves a channel in
        // order, so 8 follows 7.
        if (!reply || reply->number != number) {
            continue;  // the late answer to a request whose wait ran out
        }
        giveBack();
        switch (reply->answer) {
            case HelperAnswer::kAccepted:
                return true;
            case HelperAnswer::kRateLimited:
                RateLimited();
                return false;
            case HelperAnswer::kBadRequest:
                Report("The password helper refused a malformed request", true);
                return false;
            case HelperAnswer::kRefused:
                return false;
        }
        return false;
    }
}

std::mutex gClientLock;
std::shared_ptr<CHelperClient> gClient;  // guarded by gClientLock

// Returns a copy of the pointer, so a check in progress keeps its client alive even if another is
// installed meanwhile, and the lock is not held during the check.
std::shared_ptr<CHelperClient> Client() {
    std::lock_guard<std::mutex> hold(gClientLock);
    return gClient;
}

}  // namespace

// ---- the helper ----

void ServePasswordRequests(const std::vector<int>& fds, const PasswordChecker& checker,
                           const HelperLimits& limits) {
    // The bucket and its lock are shared by all the serving threads, which makes the limit one for
    // the whole helper and not one per channel. The threads hold references to these locals, so
    // the function must join them before it returns.
    std::mutex bucketLock;
    CTokenBucket bucket(limits.perSecond, limits.burst);
    auto clock = limits.clockMs ? limits.clockMs : [] { return MonotonicMs(); };
    auto serve = [&](int fd) {
        for (;;) {
            std::optional<std::string> bytes = ReceiveMessage(fd, kMaxRequestBytes);
            if (!bytes) {
                return;  // the service closed its end
            }
            std::optional<HelperRequest> request = DecodeRequest(*bytes);
            HelperAnswer answer = HelperAnswer::kBadRequest;
            // Read before the bytes are wiped, so that even a request that does not decode is
            // answered under a number its sender can match.
            uint32_t number = RequestNumber(*bytes);
            WipeString(*bytes);
            if (request) {
                number = request->number;
                bool allowed;
                {
                    // Held for the look at the bucket only; the checker may take seconds, and
                    // holding the lock across it would make the channels wait for each other.
                    std::lock_guard<std::mutex> hold(bucketLock);
                    allowed = bucket.Available(clock());
                }
                if (!allowed) {
                    answer = HelperAnswer::kRateLimited;
                } else if (checker(request->user, request->password)) {
                    answer = HelperAnswer::kAccepted;
                } else {
                    // Checks running at once on other channels may take the
                    // bucket a few below empty: bounded by the channels.
                    std::lock_guard<std::mutex> hold(bucketLock);
                    bucket.Take(clock());
                    answer = HelperAnswer::kRefused;
                }
                WipeString(request->password);
            }
            if (!SendMessage(fd, EncodeAnswer(number, answer))) {
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    // The calling thread serves the first channel itself, so eight descriptors need seven threads.
    // The call returns once every channel has ended.
    for (size_t i = 1; i < fds.size(); ++i) {
        threads.emplace_back(serve, fds[i]);
    }
    if (!fds.empty()) {
        serve(fds[0]);
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

int RunPasswordHelperProcess() {
    std::vector<int> fds;
    // All the channels must be in place, or the process refuses to run. Close-on-exec is set again
    // because dup2 left it off; otherwise a program started from here would inherit the sockets.
    for (int i = 0; i < kHelperChannels; ++i) {
        int fd = kHelperFirstFd + i;
        if (!IsSeqpacketSocket(fd)) {
            return 1;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        fds.push_back(fd);
    }
    // A core would hold passwords; the parent may have ended before the
    // signal was armed.
    ForbidCoreDumps();
    ::signal(SIGPIPE, SIG_IGN);
    ServePasswordRequests(fds, [](const std::string& user, const std::string& password) {
        return LogonUser(user, password);
    });
    return 0;
}

// The client is published only after every step has succeeded. Each failure before that closes the
// sockets, and once the child exists it is reaped as well.
bool StartPasswordHelper(HelperReporter reporter, std::string& error) {
    std::vector<int> ours;
    std::vector<int> theirs;
    auto closeAll = [&] {
        for (int fd : ours) {
            ::close(fd);
        }
        for (int fd : theirs) {
            ::close(fd);
        }
    };
    for (int i = 0; i < kHelperChannels; ++i) {
        int pair[2];
        // Close-on-exec keeps both ends out of other programs the service may start. A stray copy
        // of the service's end would stop the helper from seeing end of file when the service
        // goes.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            error = "socketpair: " + std::to_string(errno);
            closeAll();
            return false;
        }
        ours.push_back(pair[0]);
        theirs.push_back(pair[1]);
    }
    // Everything the child needs exists before the fork: after it, only
    // async-signal-safe calls are allowed in a threaded parent. The
    // environment stays as it is (preloaded wrappers reach the helper).
    // The exec goes through /proc/self/exe, so the helper is this very
    // program even if its file was replaced since; ps shows its real name.
    char program[] = "/proc/self/exe";
    std::string shownName = ExecutablePath();
    if (shownName.empty()) {
        shownName = program;
    }
    std::string helperSwitch = kHelperSwitch;
    char* argv[] = {shownName.data(), helperSwitch.data(), nullptr};
    // Tells the parent how the exec went: success closes the write end and the read gives 0 bytes,
    // while failure sends the errno through it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = "pipe: " + std::to_string(errno);
        closeAll();
        return false;
    }
    // Taken before the fork so the child can compare. If the parent died before prctl armed the
    // signal, none would come, but getppid already differs. Linux ties this signal to the thread
    // that forked, so that thread must live as long as the helper is needed.
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
        error = "fork: " + std::to_string(errno);
        ::close(report[0]);
        ::close(report[1]);
        closeAll();
        return false;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        int moved[kHelperChannels];
        for (int i = 0; i < kHelperChannels; ++i) {
            // The copies land at 64 or above, clear of the targets 3 to 10. Without them, if
            // theirs[1] were descriptor 3, placing theirs[0] there would destroy it.
            moved[i] = ::fcntl(theirs[static_cast<size_t>(i)], F_DUPFD_CLOEXEC, kChildScratchFd);
            if (moved[i] < 0) {
                ::_exit(127);
            }
        }
        for (int i = 0; i < kHelperChannels; ++i) {
            // dup2 leaves the copy without close-on-exec.
            if (::dup2(moved[i], kHelperFirstFd + i) < 0) {
                ::_exit(127);
            }
        }
        // Everything else closes at the exec, the report pipe included.
        ::close_range(kHelperFirstFd + kHelperChannels, ~0U, CLOSE_RANGE_CLOEXEC);
        // A blocked-signal mask and ignored signals survive an exec, so the helper would otherwise
        // start with whatever the service had set.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
            ::signal(sig, SIG_DFL);
        }
        ::execve(program, argv, environ);
        // Saved at once, since the write that follows may change errno.
        int e = errno;
        ssize_t ignored = ::write(report[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    // While the parent held these ends open, a helper that died would not show as end of file on
    // the service's sockets.
    for (int fd : theirs) {
        ::close(fd);
    }
    // Emptied so that a later closeAll does not close these numbers again, when another thread may
    // already have been given them.
    theirs.clear();
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A full int means that the exec failed. An empty pipe is not yet proof of success: a child
    // that left before the exec wrote nothing either, and the probe below catches that one.
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        error = "exec of the program as the helper: " + std::to_string(childErrno);
        closeAll();
        return false;
    }
    // A probe (a request too short to check) on every socket: the helper
    // runs and serves each before the service counts on it.
    for (int fd : ours) {
        struct pollfd p = {fd, POLLIN, 0};
        std::optional<std::string> answer;
        if (SendMessage(fd, std::string(4, '\0')) && ::poll(&p, 1, kProbeWaitMs) == 1) {
            answer = ReceiveMessage(fd, kAnswerBytes);
        }
        std::optional<HelperReply> reply = answer ? DecodeAnswer(*answer) : std::nullopt;
        // Silence within the wait, a closed socket and any other answer all count as failure. The
        // child is then killed and reaped, so neither a running helper nor a zombie stays behind.
        if (!reply || reply->answer != HelperAnswer::kBadRequest) {
            error = "the helper did not answer its first request";
            ::kill(child, SIGKILL);
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            closeAll();
            return false;
        }
    }
    std::lock_guard<std::mutex> hold(gClientLock);
    gClient = std::make_shared<CHelperClient>(ours, static_cast<int>(child), std::move(reporter));
    return true;
}

bool PasswordHelperActive() {
    return Client() != nullptr;
}

int PasswordHelperPid() {
    auto client = Client();
    return client ? client->Pid() : 0;
}

// Without a client the login is refused; there is no fallback to a check in this process.
bool CheckWithHelper(const std::string& user, const std::string& password) {
    auto client = Client();
    if (!client) {
        SetLastError(kErrorLogonFailure);
        return false;
    }
    return client->Check(user, password);
}

}  // namespace platform
