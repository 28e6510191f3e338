// The password helper: a small process that stays root while the service
// drops to its account, and only answers "is this the password of this
// account" (passwordprotocol.h) through PAM.
//
// The service starts it by fork and exec of its own program with the
// helper's switch (the service is already multi-threaded then, and a
// forked copy of it would inherit its threads' locks), handing it
// kHelperChannels SOCK_SEQPACKET sockets on the fixed descriptors from
// kHelperFirstFd. The helper serves each socket on a thread of its own, so
// that many connection threads check passwords at once, all under one
// token bucket of refused checks (kHelperRefusalsPerSecond; once it is
// spent the helper answers 'R' at once, without checking). It ends when every socket has closed
// (the service ended) and, through the parent-death signal, when its parent does.
//
// The client side (StartPasswordHelper, CheckWithHelper) is what
// LogonUser (accounts.h) goes through once a helper runs. Each check takes
// a free socket (waiting at most kHelperWaitMs for one and for its
// answer); a time-out, a helper that has gone, a malformed request and the
// rate limit all refuse the login, and each is written through the
// reporter (a helper gone, once; the rate limit, once a minute with the
// count). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/passwordprotocol.h"

namespace platform {

constexpr int kHelperFirstFd = 3;
// Checks at once: each is a PAM conversation that may take its module's
// failure delay (about 2 s with pam_unix).
constexpr int kHelperChannels = 8;
// A check's whole wait: for a free socket and for its answer. PAM with a
// network directory behind it may be slow; a hung one must not hold a
// connection thread for ever.
constexpr int kHelperWaitMs = 15000;
// The helper's rate of refused checks: far below what makes guessing
// worthwhile, yet never in the way of a busy site's good logins, which cost
// nothing. Once it is spent every check is refused unchecked until it
// refills (the login throttle keeps one address from spending it).
constexpr double kHelperRefusalsPerSecond = 20;
constexpr double kHelperBurst = 20;
// The switch that makes the program the helper; no user command.
constexpr const char* kHelperSwitch = "-authhelper";

using PasswordChecker = std::function<bool(const std::string& user, const std::string& password)>;
using HelperReporter = std::function<void(const std::string& text, bool isError)>;

struct HelperLimits {
    double perSecond = kHelperRefusalsPerSecond;
    double burst = kHelperBurst;
    // Milliseconds of a monotonic clock; the tests give their own.
    std::function<int64_t()> clockMs;
};

// The helper's work on sockets already open: answers every request until
// each socket has closed. The checker is LogonUser's PAM check in the
// helper process; the tests give their own.
void ServePasswordRequests(const std::vector<int>& fds, const PasswordChecker& checker,
                           const HelperLimits& limits = {});

// The helper process's entry (the switch): 0 when every socket closed, 1
// when the fixed descriptors are not its sockets (it refuses to run).
int RunPasswordHelperProcess();

// Starts the helper (this process's own program) and makes LogonUser go
// through it; false with the reason when it could not be started.
bool StartPasswordHelper(HelperReporter reporter, std::string& error);
// True while this process's LogonUser goes through a helper.
bool PasswordHelperActive();
// The helper's process id (0 when none runs).
int PasswordHelperPid();

// One check through the running helper: true for 'Y' only.
bool CheckWithHelper(const std::string& user, const std::string& password);

}  // namespace platform
