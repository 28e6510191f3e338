#include "platform/dirchanges.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/confine.h"
#include "platform/error.h"

namespace platform {
namespace {

// Everything that can change what a listing holds: an entry made, linked,
// removed or renamed either way, a file written, truncated or closed after
// writing, an entry's attributes; and the directory itself moved or gone.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

DirectoryIdentity IdentityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

}  // namespace

std::optional<DirectoryIdentity> IdentifyDirectory(const std::string& path) {
    internal::CAtPath at(path);
    struct stat st;
    if (!at.Valid() || ::fstatat(at.Dir(), at.Name(), &st, at.StatFlags()) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return IdentityOf(st);
}

CDirectoryChanges::CDirectoryChanges() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        SetLastErrorFromErrno();
    }
}

CDirectoryChanges::~CDirectoryChanges() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<int> CDirectoryChanges::Watch(const std::string& path, DirectoryIdentity& identity) {
    if (fd_ < 0) {
        return std::nullopt;
    }
    const int dir = internal::OpenConfined(path, O_RDONLY | O_DIRECTORY);
    if (dir < 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    // Watched through the handle just opened, so the watch is on the very
    // directory whose identity is taken, whatever the path names meanwhile;
    // its times taken after, so any change they miss is reported.
    const std::string handle = "/proc/self/fd/" + std::to_string(dir);
    int watch = ::inotify_add_watch(fd_, handle.c_str(), kWatchMask);
    struct stat st;
    if (watch >= 0 && ::fstat(dir, &st) == 0) {
        identity = IdentityOf(st);
    } else {
        SetLastErrorFromErrno();
        if (watch >= 0) {
            ::inotify_rm_watch(fd_, watch);
            watch = -1;
        }
    }
    ::close(dir);
    if (watch < 0) {
        return std::nullopt;
    }
    return watch;
}

void CDirectoryChanges::Unwatch(int watch) {
    if (fd_ >= 0) {
        ::inotify_rm_watch(fd_, watch);
    }
}

bool CDirectoryChanges::Drain(std::vector<Change>& changes) {
    if (fd_ < 0) {
        return false;
    }
    alignas(struct inotify_event) char buffer[16384];
    bool whole = true;
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // EAGAIN: nothing more is queued.
            return whole;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                whole = false;
            } else if (event->len > 0) {
                changes.push_back({event->wd, std::string(event->name)});  // NUL-padded
            } else {
                changes.push_back({event->wd, std::string()});
            }
        }
    }
}

}  // namespace platform
