/*
 * Turns Linux socket, inotify and file calls into plain results, so callers need no errno
 * handling. The socket and inotify descriptors are non-blocking: Receive and SendAll try their
 * call first and go to PollOne when it would block, while Next waits first and then drains what
 * has queued. A time-out therefore bounds one wait, not a whole transfer. Connect has to succeed
 * before Receive or SendAll, and Open before Next. The file functions keep no state between calls.
 */
#include "bench/compare_sys.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace bench {

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// poll on one descriptor, retrying EINTR with the time left: 1 ready, 0
// time-out, -1 error.
int PollOne(int fd, short events, int timeoutMs) {
    // The deadline is fixed once, so signals cannot stretch the wait: with 1000 ms allowed and a
    // signal after 300, the next poll gets 700.
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        pollfd p{fd, events, 0};
        int left = static_cast<int>(deadline - NowMs());
        // A deadline already past becomes 0, because a negative time-out would make poll wait
        // without end.
        int r = ::poll(&p, 1, left < 0 ? 0 : left);
        if (r >= 0) {
            // Ready also covers POLLERR and POLLHUP, which poll reports unasked; the caller's next
            // system call on the descriptor brings out the error itself.
            return r > 0 ? 1 : 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace

CConnection::~CConnection() {
    Close();
}

// The source is left at -1, which its destructor skips, so the descriptor has one owner and is
// closed once.
CConnection::CConnection(CConnection&& other) noexcept : fd(other.fd) {
    other.fd = -1;
}

CConnection& CConnection::operator=(CConnection&& other) noexcept {
    // Without this test a self-move would close the live connection and end with -1.
    if (this != &other) {
        Close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

// Each failure path leaves fd at -1, so Valid is false after a false return. An earlier connection
// is dropped first, even if the host then fails to parse.
bool CConnection::Connect(const std::string& host, int port, int timeoutMs) {
    Close();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // There is no name lookup: "localhost" is refused here, before a socket exists.
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        return false;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        return true;
    }
    // EINPROGRESS is the usual answer of a non-blocking connect. The socket turns writable when
    // the attempt ends, whether it succeeded or not.
    if (errno != EINPROGRESS || PollOne(fd, POLLOUT, timeoutMs) != 1) {
        Close();
        return false;
    }
    // Writable does not yet mean connected; SO_ERROR holds the outcome, such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        Close();
        return false;
    }
    return true;
}

// Reads before polling, so bytes already pending cost one system call. After a ready poll the loop
// reads again, and a socket error then surfaces through recv.
long CConnection::Receive(char* buffer, size_t n, int timeoutMs) {
    for (;;) {
        ssize_t r = ::recv(fd, buffer, n, 0);
        if (r > 0) {
            return static_cast<long>(r);
        }
        if (r == 0) {
            return kReceiveClosed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return kReceiveError;
        }
        int ready = PollOne(fd, POLLIN, timeoutMs);
        if (ready == 0) {
            return kReceiveTimeout;
        }
        if (ready < 0) {
            return kReceiveError;
        }
    }
}

bool CConnection::SendAll(std::string_view data, int timeoutMs) {
    while (!data.empty()) {
        // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE, which by default
        // ends the process.
        ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (r > 0) {
            data.remove_prefix(static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // The send buffer is full. On false, part of the data may already have gone out, so the
        // caller cannot simply repeat the message on this connection.
        if (PollOne(fd, POLLOUT, timeoutMs) != 1) {
            return false;
        }
    }
    return true;
}

void CConnection::Close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

CDirectoryWatch::~CDirectoryWatch() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool CDirectoryWatch::Open(const std::vector<std::string>& directories) {
    if (directories.size() > kMaxWatchedDirectories) {
        return false;
    }
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    for (size_t i = 0; i < directories.size(); ++i) {
        // A hard link into the directory (a maildir's tmp/ to new/) gives
        // IN_CREATE only; a rename gives IN_MOVED_TO.
        int wd = ::inotify_add_watch(fd, directories[i].c_str(),
                                     IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
        // Watches added so far stay until the destructor closes the descriptor, which drops them
        // all.
        if (wd < 0) {
            return false;
        }
        // A directory listed twice yields the same watch descriptor twice; both pairs are kept,
        // and Next reports the name under each index.
        watches.emplace_back(wd, i);
    }
    return true;
}

std::vector<SAppeared> CDirectoryWatch::Next(int timeoutMs) {
    std::vector<SAppeared> appeared;
    if (fd < 0 || PollOne(fd, POLLIN, timeoutMs) != 1) {
        return appeared;
    }
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r <= 0) {
            break;
        }
        size_t at = 0;
        size_t got = static_cast<size_t>(r);
        while (at + sizeof(inotify_event) <= got) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length, since a padded name follows the header: a 16-byte header
            // with len 16 moves `at` on by 32.
            size_t whole = sizeof(inotify_event) + event->len;
            if (at + whole > got) {
                break;
            }
            // Events without a name, such as a queue overflow, have len 0 and are passed over.
            if (event->len > 0) {
                for (const auto& [wd, index] : watches) {
                    if (wd == event->wd) {
                        appeared.push_back({index, std::string(event->name)});
                    }
                }
            }
            at += whole;
        }
    }
    return appeared;
}

bool RaiseOpenFileLimit(long wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= static_cast<rlim_t>(wanted)) {
        return true;
    }
    limit.rlim_cur = static_cast<rlim_t>(wanted);
    // Raising the hard limit needs privilege; without it setrlimit fails and both limits stay as
    // they were.
    if (limit.rlim_max < limit.rlim_cur) {
        limit.rlim_max = limit.rlim_cur;
    }
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Reads to end of file without asking for the size first. An empty file gives an empty string,
// which differs from nullopt for a failure.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (r == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(r));
    }
    ::close(fd);
    return text;
}

bool WriteWholeFile(const std::string& path, std::string_view data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    while (ok && !data.empty()) {
        ssize_t r = ::write(fd, data.data(), data.size());
        if (r < 0 && errno == EINTR) {
            continue;
        }
        ok = r > 0;
        if (ok) {
            data.remove_prefix(static_cast<size_t>(r));
        }
    }
    // The umask can cut the mode given to open, and a file that already existed keeps its old one,
    // so the mode is set again. The call stands before `&& ok` so that it runs after a failed
    // write too.
    ok = ::fchmod(fd, mode) == 0 && ok;
    // close also runs in every case, and its own error counts, as some file systems report a
    // failed write only then.
    return ::close(fd) == 0 && ok;
}

bool RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool MakeDirectories(const std::string& path, unsigned mode) {
    // Works from the top down: "/a/b" makes "/a", then "/a/b" when no slash is left. The search
    // starts at 1 so that a leading slash does not yield an empty part.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

// Follows symbolic links and is true for directories as well; false can also mean that the path
// could not be examined.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

long CountFiles(const std::string& dir, const std::string& suffix) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return -1;
    }
    long count = 0;
    while (const dirent* entry = ::readdir(d)) {
        size_t length = std::strlen(entry->d_name);
        if (entry->d_name[0] == '.' || length < suffix.size()) {
            continue;
        }
        // For "m1.MSG" and ".msg" the tail starts at 6 - 4 = 2. The length test above keeps this
        // pointer inside the name.
        const char* tail = entry->d_name + length - suffix.size();
        bool match = true;
        for (size_t i = 0; i < suffix.size() && match; ++i) {
            match = std::tolower(static_cast<unsigned char>(tail[i])) ==
                    std::tolower(static_cast<unsigned char>(suffix[i]));
        }
        count += match ? 1 : 0;
    }
    ::closedir(d);
    return count;
}

}  // namespace bench
