#include "platform/eventlog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/sysconfig.h"

namespace platform {
namespace {

// Serialises the entries of all threads; also guards gIdent, which syslog
// keeps using after openlog.
std::mutex gLogLock;
std::string gIdent;

// One entry is one line: line breaks inside the text (error texts end in
// CR LF) become blanks, trailing ones go.
std::string OneLine(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    for (char& c : line) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return line;
}

// How long one entry may wait for room in the journal's stream: the
// journal reads at once, and a stuck one must not hold up the service.
constexpr int kJournalTimeoutMs = 1000;

// True when standard error is the journal's stream for this process:
// systemd names it in $JOURNAL_STREAM as "device:inode".
bool StderrIsJournal() {
    auto named = GetEnv("JOURNAL_STREAM");
    struct stat own = {};
    if (!named || ::fstat(2, &own) != 0) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    return std::sscanf(named->c_str(), "%llu:%llu%c", &device, &inode, &end) == 2 &&
           device == static_cast<unsigned long long>(own.st_dev) &&
           inode == static_cast<unsigned long long>(own.st_ino);
}

// One line to the journal with its severity in the "<N>" prefix that the
// journal's streams read (sd-daemon(3)). A stream socket may take part of
// it: the rest follows within the bound, so lines never run together.
void WriteToJournal(const std::string& line, bool isError) {
    std::string entry = (isError ? "<3>" : "<6>") + line + "\n";
    size_t sent = 0;
    int64_t deadline = MonotonicMs() + kJournalTimeoutMs;
    while (sent < entry.size()) {
        ssize_t n =
            ::send(2, entry.data() + sent, entry.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        }
        int left = static_cast<int>(deadline - MonotonicMs());
        struct pollfd p = {2, POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, left) == 0) {
            return;
        }
    }
}

}  // namespace

std::string EventLogPath() {
    return SystemDirectory() + "/eventlog/Application.log";
}

void ReportEvent(const std::string& source, const std::string& text, bool isError) {
    const std::string line = OneLine(text);
    const std::string stamp = FormatTime("%Y-%m-%d %H:%M:%S", LocalTime(Now()));
    const std::string entry =
        stamp + " " + source + " " + (isError ? "ERROR" : "INFO") + " " + line + "\n";

    // Read once: systemd sets it before the process starts.
    static const bool toJournal = StderrIsJournal();
    std::lock_guard<std::mutex> hold(gLogLock);
    if (toJournal) {
        // Instead of syslog, which the journal would also take: each entry
        // once, and tied to the unit even when the process has just ended.
        WriteToJournal(line, isError);
    } else {
        if (gIdent != source) {
            ::closelog();
            gIdent = source;
            ::openlog(gIdent.c_str(), LOG_PID, LOG_DAEMON);
        }
        ::syslog(isError ? LOG_ERR : LOG_INFO, "%s", line.c_str());
    }

    const std::string systemDir = SystemDirectory();
    MakeDirectory(systemDir);
    MakeDirectory(systemDir + "/eventlog");
    // Never through a link: once the service runs as its account, the log
    // is that account's, and root (a command, the next start) appends too.
    int fd = ::open(EventLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                    0644);
    if (fd >= 0) {
        size_t done = 0;
        while (done < entry.size()) {
            ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
}

}  // namespace platform
