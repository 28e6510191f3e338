// The service manager's notification protocol of systemd (sd_notify): one
// datagram of "KEY=value" lines, sent to the Unix socket that
// $NOTIFY_SOCKET names: a path, or an abstract name written with a
// leading '@'. Written here rather than linking libsystemd: it is one
// datagram, and the rest of that library is not needed.
//
// Safe from several threads (each message opens a socket of its own).
// Errors (the calling thread's last error): 1063 when this process has no
// notification socket, 206 when its name does not fit a socket address,
// 87 when it is neither a path nor an abstract name, 258 when the
// manager took no datagram within kNotifyTimeoutMs, else the
// failure of the send.
#pragma once

#include <optional>
#include <string>

namespace platform {

// How long one message may wait for room in the manager's queue: systemd
// reads it at once, so this only keeps a stuck manager from holding a
// status report.
constexpr int kNotifyTimeoutMs = 5000;

// $NOTIFY_SOCKET when set and not empty: systemd started this process and
// listens there.
std::optional<std::string> NotifySocket();
// Sends the lines (e.g. "READY=1\nSTATUS=Running") as one datagram.
bool NotifyServiceManager(const std::string& message);

}  // namespace platform
