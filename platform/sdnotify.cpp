/*
 * Sends one message as a single datagram to the socket named in the environment. The name is
 * checked and turned into an address before a descriptor is opened, so a bad name fails early.
 * Nothing is kept between calls, and the environment is read anew for each message.
 */
#include "platform/sdnotify.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/sysconfig.h"

namespace platform {

std::optional<std::string> NotifySocket() {
    auto name = GetEnv("NOTIFY_SOCKET");
    // The caller looks at the name's first character, so an empty name must not get through.
    if (!name || name->empty()) {
        return std::nullopt;
    }
    return name;
}

bool NotifyServiceManager(const std::string& message) {
    auto name = NotifySocket();
    if (!name) {
        SetLastError(kErrorFailedServiceControllerConnect);
        return false;
    }
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    bool abstract = name->front() == '@';
    if (!abstract && name->front() != '/') {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // A path needs room for its NUL; an abstract name has none.
    if (name->size() + (abstract ? 0 : 1) > sizeof addr.sun_path) {
        SetLastError(kErrorFilenameTooLong);
        return false;
    }
    std::memcpy(addr.sun_path, name->data(), name->size());
    // The '@' is swapped for the NUL that marks an abstract name, leaving the length unchanged.
    if (abstract) {
        addr.sun_path[0] = '\0';
    }
    // The length must be exact, since trailing zeros would become part of an abstract name: "@ab"
    // counts 3 bytes, "/ab" counts 4.
    socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size() + (abstract ? 0 : 1));

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // Connected, so that poll tells when the manager's queue has room.
    bool sent = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        SetLastErrorFromErrno();
    } else {
        // Fixed once, so retries share one time limit.
        int64_t deadline = MonotonicMs() + kNotifyTimeoutMs;
        for (;;) {
            ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(message.size())) {
                sent = true;
                break;
            }
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
                SetLastErrorFromErrno();
                break;
            }
            int left = static_cast<int>(deadline - MonotonicMs());
            struct pollfd p = {fd, POLLOUT, 0};
            // The sign is tested first because a negative timeout would make poll wait forever.
            if (left <= 0 || (::poll(&p, 1, left) == 0)) {
                SetLastError(kErrorWaitTimeout);
                break;
            }
        }
    }
    ::close(fd);
    return sent;
}

}  // namespace platform
