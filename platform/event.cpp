/*
 * Builds waitable objects on kernel descriptors and waits for several of them with one poll.
 * WaitForAny polls the descriptors and then asks each ready object to Consume its signal; only
 * when that succeeds does the wait end. An Event keeps its signal in an eventfd counter, while a
 * DirectoryWatch reads inotify records and stores their names until TakeNames. Failures leave
 * their number in the thread's last error.
 */
#include "platform/event.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "platform/error.h"

namespace platform {
namespace {

// Drains an eventfd; true when it held a signal.
bool DrainEventFd(int fd) {
    // An eventfd read needs a buffer of at least 8 bytes. It returns the whole counter and sets it
    // to zero, so three calls of Set before one read make a single signal.
    uint64_t value = 0;
    for (;;) {
        ssize_t n = ::read(fd, &value, sizeof value);
        if (n == static_cast<ssize_t>(sizeof value)) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Normally EAGAIN: the counter was zero, because nothing was set or another thread read it
        // first.
        return false;
    }
}

}  // namespace

// On failure fd_ stays -1: Valid is false, Set does nothing and waits fail with
// kErrorInvalidHandle.
Event::Event(Reset reset, bool initiallySignalled) : reset_(reset) {
    // Without EFD_NONBLOCK, draining an event that is not set would block the caller.
    fd_ = ::eventfd(initiallySignalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) {
        SetLastErrorFromErrno();
    }
}

Event::~Event() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Event::Set() {
    if (fd_ < 0) {
        return;
    }
    // The value is added to the counter, and any nonzero counter keeps the descriptor readable.
    uint64_t one = 1;
    // EAGAIN means the counter is at its maximum: it is signalled anyway.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::ResetEvent() {
    if (fd_ >= 0) {
        DrainEventFd(fd_);
    }
}

// Polls without waiting and reads nothing, so even an auto-reset event keeps its signal.
bool Event::IsSet() const {
    if (fd_ < 0) {
        return false;
    }
    struct pollfd p = {fd_, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & POLLIN) != 0;
}

// False covers both a time-out and a failure; the last error tells them apart.
bool Event::Wait(int timeoutMs) {
    return WaitForAny({this}, timeoutMs).IsSignalled(0);
}

// A manual-reset event leaves its counter alone, so every waiter sees it until ResetEvent.
bool Event::Consume() {
    if (reset_ == Reset::kManual) {
        return true;
    }
    // Two waiters may both see the descriptor readable; only the one whose
    // read succeeds takes the signal.
    return DrainEventFd(fd_);
}

// When several objects are ready, the lowest index that can be consumed wins and the later ones
// keep their signals for the next wait. The caller keeps ownership and must keep the objects alive
// throughout.
WaitResult WaitForAny(const std::vector<Waitable*>& objects, int timeoutMs) {
    if (objects.empty()) {
        SetLastError(kErrorInvalidParameter);
        return WaitResult::Failed();
    }
    std::vector<struct pollfd> fds(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i] == nullptr || objects[i]->WaitFd() < 0) {
            SetLastError(kErrorInvalidHandle);
            return WaitResult::Failed();
        }
        fds[i] = {objects[i]->WaitFd(), POLLIN, 0};
    }
    // Fixed once, so retries do not lengthen the wait: with 500 ms given and an interruption after
    // 200, the next poll gets 300.
    const int64_t deadline = timeoutMs < 0 ? 0 : MonotonicMs() + timeoutMs;
    for (;;) {
        int wait = -1;  // poll's own "no time-out"
        if (timeoutMs >= 0) {
            int64_t left = deadline - MonotonicMs();
            // Zero still polls once, so a time-out of 0 checks the objects without waiting.
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int n = ::poll(fds.data(), fds.size(), wait);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastErrorFromErrno();
            return WaitResult::Failed();
        }
        if (n > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                // An error or hang-up counts as signalled, so the owner
                // finds out on its next operation instead of spinning here.
                if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && objects[i]->Consume()) {
                    return WaitResult::Signalled(i);
                }
                if ((fds[i].revents & POLLNVAL) != 0) {
                    SetLastError(kErrorInvalidHandle);
                    return WaitResult::Failed();
                }
            }
        }
        // Also reached when objects were ready but other waiters took their signals; the loop then
        // polls again if time is left.
        if (timeoutMs >= 0 && MonotonicMs() >= deadline) {
            SetLastError(kErrorWaitTimeout);
            return WaitResult::TimedOut();
        }
    }
}

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool DirectoryWatch::Open(const std::string& dir) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (::inotify_add_watch(fd, dir.c_str(),
                            IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return false;
    }
    // Stored only once the watch exists, so a failed Open leaves the object not Valid.
    fd_ = fd;
    return true;
}

// Reads until the queue is empty; false means another reader had already taken the changes.
bool DirectoryWatch::Consume() {
    // Taking them all leaves one wake-up per batch.
    alignas(struct inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            // Records vary in length: a 16-byte header, then len bytes of name, so a record with
            // len 16 moves on by 32.
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                if ((event->mask & IN_Q_OVERFLOW) != 0 || names_.size() >= kMaxKeptNames) {
                    lost_ = true;
                } else if (event->len > 0) {
                    names_.emplace_back(event->name);  // NUL-padded by the kernel
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return any;
    }
}

// The swap hands over the names without copying; the clear drops whatever the caller's vector held
// before.
bool DirectoryWatch::TakeNames(std::vector<std::string>& names) {
    names.swap(names_);
    names_.clear();
    const bool whole = !lost_;
    lost_ = false;
    return whole;
}

void SleepMs(int ms) {
    if (ms <= 0) {
        return;
    }
    struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept time back into left, so an interrupted sleep resumes with the
    // remainder.
    while (::nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

int64_t MonotonicMs() {
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace platform
