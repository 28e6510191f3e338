/*
 * Runs services in the manner of the Win32 service manager, with no manager process: each service
 * is a directory of small text files, and commands and services meet through those files and two
 * local sockets. A start spawns the program and waits on start.sock until its dispatcher says
 * hello; later controls go to control.sock, where the dispatcher hands them to the registered
 * handler. Status travels the other way, through the status file, and is checked against the live
 * process when read. When systemd started the process, signals become controls and reports become
 * notifications instead. The service's lock file orders start, delete and cleanup between
 * processes, while one Dispatcher object with two mutexes holds the state within the service
 * process.
 */
#include "platform/scm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sdnotify.h"
#include "platform/sysconfig.h"

namespace platform {
namespace {

// How long a start waits for the new process's dispatcher to connect.
constexpr int kStartTimeoutMs = 30000;
// How long a control waits for the dispatcher to take it.
constexpr int kControlTimeoutMs = 30000;
// How long either side of a socket waits for the other's one short line;
// both ends are local processes of ours, so this only guards against a
// stuck or foreign peer.
constexpr int kHandshakeTimeoutMs = 5000;
// Longest request or reply line on the sockets ("control 4294967295\n").
constexpr size_t kMaxLine = 64;
// Poll slice of the start wait, so a process that dies early is noticed.
constexpr int kStartPollSliceMs = 50;

// Set by StartServiceProcess in the child's environment to tell it which service it is. Its
// presence also makes RunServiceDispatcher use our own sockets even when a systemd notify socket
// is there too.
constexpr const char* kEnvService = "HARBOR_SCM_SERVICE";
// A process hosts one service, so one constant serves as the handle; 0 is what a failed
// registration returns.
constexpr ServiceStatusHandle kTheHandle = 1;

// Processor-fault codes reported as the Win32 exit code.
constexpr uint32_t kStatusIllegalInstruction = 0xC000001D;
constexpr uint32_t kStatusIntegerDivideByZero = 0xC0000094;

// What the status file says: the last report and the process that made it. `present` tells a
// service with no status file from one whose fields read as 0.
struct ProcessRecord {
    ServiceStatus status;
    ProcessId process;
    bool present = false;
};

std::string ServicesRoot() {
    return SystemDirectory() + "/services";
}

// The name becomes one component of a path, so a slash, "." or ".." would lead to another
// directory. The bound of 255 bytes is also the longest file name Linux takes.
bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() < 256;
}

std::string Path(const std::string& name, const char* file) {
    return ServiceDirectory(name) + "/" + file;
}

// ---- records: "key=value" lines ----

std::optional<std::string> Field(const std::string& text, const std::string& key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + pos, end - pos);
        // The line must be longer than the key, or line[key.size()] would lie outside it.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == '=') {
            return std::string(line.substr(key.size() + 1));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// A missing key and text that is no number both read as 0, so callers cannot tell either from a
// written 0.
uint64_t NumberField(const std::string& text, const std::string& key) {
    auto value = Field(text, key);
    return value ? std::strtoull(value->c_str(), nullptr, 10) : 0;
}

// Every pair is followed by the separator, the last one too: '\n' makes the status file, ' ' a
// history line. ReadStatusRecord looks for the same keys, and ComposeFaultRecord repeats them by
// hand for the fault handler, so a new field has to be added in all three.
std::string FormatStatus(const ServiceStatus& s, const ProcessId& p, char separator) {
    std::string out;
    auto add = [&](const char* key, uint64_t value) {
        out += key;
        out += '=';
        out += std::to_string(value);
        out += separator;
    };
    add("serviceType", s.serviceType);
    add("state", s.currentState);
    add("controlsAccepted", s.controlsAccepted);
    add("win32ExitCode", s.win32ExitCode);
    add("serviceExitCode", s.serviceSpecificExitCode);
    add("checkPoint", s.checkPoint);
    add("waitHint", s.waitHint);
    add("pid", static_cast<uint64_t>(p.pid));
    add("startTime", p.startTime);
    return out;
}

ProcessRecord ReadStatusRecord(const std::string& name) {
    ProcessRecord r;
    // A status file that cannot be read, for whatever reason, counts as absent.
    auto text = ReadWholeFile(Path(name, "status"));
    if (!text) {
        return r;
    }
    r.present = true;
    r.status.serviceType = static_cast<uint32_t>(NumberField(*text, "serviceType"));
    r.status.currentState = static_cast<uint32_t>(NumberField(*text, "state"));
    r.status.controlsAccepted = static_cast<uint32_t>(NumberField(*text, "controlsAccepted"));
    r.status.win32ExitCode = static_cast<uint32_t>(NumberField(*text, "win32ExitCode"));
    r.status.serviceSpecificExitCode = static_cast<uint32_t>(NumberField(*text, "serviceExitCode"));
    r.status.checkPoint = static_cast<uint32_t>(NumberField(*text, "checkPoint"));
    r.status.waitHint = static_cast<uint32_t>(NumberField(*text, "waitHint"));
    r.process.pid = static_cast<int>(NumberField(*text, "pid"));
    r.process.startTime = NumberField(*text, "startTime");
    return r;
}

// Best effort: when the history cannot be opened or written, the status report still goes on.
void AppendHistory(const std::string& name, const ServiceStatus& s, const ProcessId& p) {
    File history;
    if (history.Open(Path(name, "history"), File::Mode::kAppend)) {
        std::string line = "time=" + std::to_string(MonotonicMs()) + " " + FormatStatus(s, p, ' ');
        // FormatStatus ended the line with a space; the line break takes its place.
        line.back() = '\n';
        history.Write(line);
    }
}

// The history line goes first, so whoever sees a status also finds it in
// the history.
bool WriteStatusRecord(const std::string& name, const ServiceStatus& s, const ProcessId& p) {
    AppendHistory(name, s, p);
    return ReplaceFileAtomically(Path(name, "status"), FormatStatus(s, p, '\n'));
}

// The status as the commands see it: a process that is gone without a
// stopped report has ended unexpectedly.
ServiceStatus EffectiveStatus(const std::string& name, const ProcessRecord& r) {
    ServiceStatus s = r.status;
    // Never started, or no record left: the default status stands, with just the type taken from
    // the configuration.
    if (!r.present) {
        ServiceConfig config;
        if (ReadServiceConfig(name, config)) {
            s.serviceType = config.serviceType;
        }
        return s;
    }
    // A record outlives a process that was killed. With "state" saying running and its pid gone,
    // or given to a process with another start time, the reader gets stopped with
    // kErrorProcessAborted. The file itself is left as it is.
    if (s.currentState != kServiceStopped && !IsProcessAlive(r.process)) {
        s.currentState = kServiceStopped;
        s.controlsAccepted = 0;
        s.win32ExitCode = kErrorProcessAborted;
        s.serviceSpecificExitCode = 0;
        s.checkPoint = 0;
        s.waitHint = 0;
    }
    return s;
}

// Any state but stopped counts, the pending ones included, so a service still starting can neither
// be started again nor have its directory removed.
bool IsRunning(const std::string& name) {
    return EffectiveStatus(name, ReadStatusRecord(name)).currentState != kServiceStopped;
}

bool MarkedForDelete(const std::string& name) {
    return FileExists(Path(name, "deleted"));
}

// Removes the plain files of the directory and then the directory, the lock file included, so
// callers take that lock first. Errors are ignored: an entry that cannot be unlinked makes rmdir
// fail and the directory stay.
void RemoveServiceDirectory(const std::string& name) {
    std::string dir = ServiceDirectory(name);
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                ::unlink((dir + "/" + e->d_name).c_str());
            }
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

// ---- local sockets ----

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux, so the longest path is 107: the cleared buffer must keep
    // at least one NUL after it. A longer path is refused, since cutting it would name another
    // socket.
    if (path.size() >= sizeof addr.sun_path) {
        SetLastError(kErrorFilenameTooLong);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

// Gives a listening descriptor, or -1 with the last error set. An old socket file is unlinked
// first, because bind refuses a path that exists, even one left by a dead process. The listener
// does not block, so a peer that gives up between poll and accept cannot hang the caller.
int ListenLocal(const std::string& path) {
    sockaddr_un addr;
    if (!MakeAddress(path, addr)) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    ::unlink(path.c_str());
    // Only this user may connect: the socket carries control of the service.
    mode_t old = ::umask(077);
    // The socket file gets its mode from the umask at this moment. The umask belongs to the whole
    // process, so it is put back right after.
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Taken before close, which may change errno.
        SetLastErrorFromErrno();
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectLocal(const std::string& path) {
    sockaddr_un addr;
    if (!MakeAddress(path, addr)) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for fd to become readable: true when it did within the time-out.
bool WaitReadable(int fd, int timeoutMs) {
    int64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // Worked out anew after each interruption, so signals cannot stretch the wait. It is held
        // at 0 or more because poll takes a negative time-out as no limit.
        int left = static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
        int n = ::poll(&p, 1, left);
        if (n > 0) {
            // A hang-up or error also counts as readable; the recv or accept that follows then
            // finds it out.
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

// One line without its LF, bounded in length and time.
std::optional<std::string> ReadLocalLine(int fd, int timeoutMs) {
    std::string line;
    int64_t deadline = MonotonicMs() + timeoutMs;
    while (line.size() < kMaxLine) {
        int left = static_cast<int>(deadline - MonotonicMs());
        if (left <= 0 || !WaitReadable(fd, left)) {
            return std::nullopt;
        }
        char c;
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return std::nullopt;
}

bool SendLocal(int fd, const std::string& text) {
    // Lines are a few bytes: a local stream socket takes them at once.
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE would
        // end the process. A partly sent line counts as failed.
        n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

// ---- the dispatcher's side of this process ----

// Under systemd, a reload is a pause and a continue, each taken in turn.
enum class ReloadPhase { kNone, kPausing, kContinuing };

// The state shared by the dispatcher's thread, the service's thread and any thread that reports.
// `lock` covers who the service is and its handler, `reportLock` what has been reported. The code
// here never holds both at once, and holds neither while it calls the handler; keep it so, since
// handlers report from inside the call.
struct Dispatcher {
    std::mutex lock;
    std::string name;                          // guarded by lock
    // May still be null after a registration, so `registered` is kept apart from it.
    ControlHandlerFunction handler = nullptr;  // guarded by lock
    bool registered = false;                   // guarded by lock
    std::mutex reportLock;                     // serialises status writes
    // Set once before the service thread starts: systemd, not our
    // database, takes the status reports.
    bool systemd = false;
    // What systemd was last told, and the reload in progress; guarded by
    // reportLock.
    uint32_t notifiedState = 0;
    // The Win32 exit code that came with the last change of state; RunUnderSystemd turns it into
    // this process's own exit code.
    uint32_t exitCode = 0;
    std::string statusText;
    ReloadPhase reload = ReloadPhase::kNone;
    // Stays set while another reload is under way, so several SIGHUPs in that time lead to one
    // more reload.
    bool reloadAsked = false;
    // Set at every report under systemd, so the dispatcher's thread can
    // take the next step of a reload.
    Event reported{Event::Reset::kAuto};
};

Dispatcher& TheDispatcher() {
    static Dispatcher d;
    return d;
}

// The handler is copied under the lock and called outside it, because it may well call
// ReportServiceStatus, which takes the same lock and would deadlock. Without a handler the control
// is dropped.
void Deliver(uint32_t control) {
    ControlHandlerFunction handler;
    {
        std::lock_guard<std::mutex> g(TheDispatcher().lock);
        handler = TheDispatcher().handler;
    }
    if (handler != nullptr) {
        handler(control);
    }
}

// Takes one request, such as "control 1", and answers "ok" or "error <code>". It runs on the
// dispatcher's thread, so requests are served one after another and a slow handler delays the
// next.
void ServeControlRequest(int fd) {
    auto line = ReadLocalLine(fd, kHandshakeTimeoutMs);
    const std::string prefix = "control ";
    if (!line || line->compare(0, prefix.size(), prefix) != 0) {
        SendLocal(fd, "error " + std::to_string(kErrorInvalidParameter) + "\n");
        return;
    }
    uint32_t control =
        static_cast<uint32_t>(std::strtoul(line->c_str() + prefix.size(), nullptr, 10));
    bool haveHandler;
    {
        std::lock_guard<std::mutex> g(TheDispatcher().lock);
        haveHandler = TheDispatcher().handler != nullptr;
    }
    if (!haveHandler) {
        SendLocal(fd, "error " + std::to_string(kErrorServiceCannotAcceptCtrl) + "\n");
        return;
    }
    Deliver(control);
    // Sent after the handler has returned, so what the handler reported during the call is already
    // in the status file when the sender reads it again.
    SendLocal(fd, "ok\n");
}

// ---- the fault report ----

// Everything the fault handler writes is prepared beforehand: it may only
// make async-signal-safe calls.
struct FaultReport {
    char statusPath[512];
    char tempPath[512];
    char historyPath[512];
    std::atomic<uint32_t> serviceType{0};
    int pid = 0;
    uint64_t startTime = 0;
    std::atomic<bool> armed{false};
};
FaultReport gFault;
// The alternate stack lets a stack overflow in the service thread still be
// reported.
constexpr size_t kFaultStackSize = 64 * 1024;
alignas(16) char gFaultStack[kFaultStackSize];

// Copies up to `end` and gives the new position, so calls can be chained. No NUL is written: the
// callers work with lengths.
char* AppendText(char* p, char* end, const char* text) {
    while (*text != '\0' && p < end) {
        *p++ = *text++;
    }
    return p;
}

// The digits come out last first and are then copied backwards: 507 is stored as 7, 0, 5 and
// written as "507". The loop runs at least once, so 0 gives "0". The buffer of 24 holds the 20
// digits of the largest 64-bit value. The printf family is not async-signal-safe and so cannot be
// used here.
char* AppendNumber(char* p, char* end, uint64_t value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && p < end) {
        *p++ = digits[--n];
    }
    return p;
}

// FormatStatus over again without allocation, with the state fixed at stopped and the fault's code
// as the exit code. The keys must match those ReadStatusRecord looks for.
size_t ComposeFaultRecord(char* buffer, size_t size, uint32_t code, char separator) {
    char* p = buffer;
    char* end = buffer + size;
    const char sep[2] = {separator, '\0'};
    struct {
        const char* key;
        uint64_t value;
    } fields[] = {
        {"serviceType=", gFault.serviceType.load()},
        {"state=", kServiceStopped},
        {"controlsAccepted=", 0},
        {"win32ExitCode=", code},
        {"serviceExitCode=", 0},
        {"checkPoint=", 0},
        {"waitHint=", 0},
        {"pid=", static_cast<uint64_t>(gFault.pid)},
        {"startTime=", gFault.startTime},
    };
    for (const auto& f : fields) {
        p = AppendText(p, end, f.key);
        p = AppendNumber(p, end, f.value);
        p = AppendText(p, end, sep);
    }
    return static_cast<size_t>(p - buffer);
}

// A write may take just part of the data, so the rest is sent again. On an error it gives up,
// since a fault handler has nobody to tell.
void WriteAllRaw(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void OnFault(int sig) {
    int savedErrno = errno;
    // The exchange lets one thread through. A second fault, even one on another thread at the same
    // time, skips the writing and goes on to the signal's default action.
    if (gFault.armed.exchange(false)) {
        uint32_t code = sig == SIGFPE   ? kStatusIntegerDivideByZero
                        : sig == SIGILL ? kStatusIllegalInstruction
                                        : static_cast<uint32_t>(kStatusAccessViolation);
        char line[512];
        char* p = AppendText(line, line + sizeof line, "fault=");
        p = AppendNumber(p, line + sizeof line, static_cast<uint64_t>(sig));
        p = AppendText(p, line + sizeof line, " ");
        size_t used = static_cast<size_t>(p - line);
        // The record follows "fault=<signal> " in the same buffer, and its last separator then
        // becomes the line break. History comes before status here too, as in WriteStatusRecord.
        used += ComposeFaultRecord(p, sizeof line - used - 1, code, ' ');
        line[used - 1] = '\n';
        int fd = ::open(gFault.historyPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            WriteAllRaw(fd, line, used);
            ::close(fd);
        }
        char record[512];
        size_t n = ComposeFaultRecord(record, sizeof record, code, '\n');
        // Written aside and renamed over the status file, so a reader sees the old record or the
        // new one whole. If the temporary file cannot be opened, the old record stays and
        // EffectiveStatus sees from the dead process that the service has ended.
        fd = ::open(gFault.tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            WriteAllRaw(fd, record, n);
            ::fsync(fd);
            ::close(fd);
            ::rename(gFault.tempPath, gFault.statusPath);
        }
    }
    // SA_RESETHAND restored the default action: the fault, met again on
    // return (or raised here), ends the process as it would have.
    errno = savedErrno;
    ::raise(sig);
}

bool CopyPath(char* dest, size_t size, const std::string& path) {
    // The NUL has to fit as well: a buffer of 512 takes a path of at most 511 characters.
    if (path.size() >= size) {
        return false;
    }
    std::memcpy(dest, path.c_str(), path.size() + 1);
    return true;
}

// ---- systemd in the manager's part ----

bool HandlerRegistered() {
    std::lock_guard<std::mutex> g(TheDispatcher().lock);
    return TheDispatcher().handler != nullptr;
}

// The text of the STATUS line for the last notified state. REQUIRES: reportLock held. The
// service's own text is added while it runs, so "3 users" gives "Running: 3 users". During a
// reload the states on the way from pause to running read as one reload.
std::string StateText(const Dispatcher& d) {
    std::string text = d.statusText.empty() ? "" : ": " + d.statusText;
    switch (d.notifiedState) {
        case kServiceStartPending:
            return "Starting";
        case kServiceRunning:
            return "Running" + text;
        case kServicePausePending:
        case kServicePaused:
        case kServiceContinuePending:
            return d.reload != ReloadPhase::kNone      ? "Reloading the settings"
                   : d.notifiedState == kServicePaused ? "Paused"
                                                       : "Pausing";
        case kServiceStopPending:
            return "Stopping";
        default:
            break;
    }
    if (d.exitCode == 0) {
        return "Stopped";
    }
    std::string error = ErrorText(d.exitCode).value_or("");
    // A notification is made of lines, so a line break at the end of the system's error text must
    // not get into it.
    while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) {
        error.pop_back();
    }
    return "Stopped after error " + std::to_string(d.exitCode) +
           (error.empty() ? "" : ": " + error);
}

// The report as systemd's notifications: READY=1 whenever the service
// runs (so also at the end of a reload), STOPPING=1 when the stop begins,
// and a STATUS line at every change of state. REQUIRES: reportLock held.
void NotifyStatus(Dispatcher& d, const ServiceStatus& status) {
    // Progress reports within one state, such as a new check point, send nothing and do not wake
    // the dispatcher's thread. The exit code is taken over on a change of state alone.
    if (status.currentState == d.notifiedState) {
        return;
    }
    d.notifiedState = status.currentState;
    d.exitCode = status.win32ExitCode;
    std::string message;
    if (status.currentState == kServiceRunning) {
        message = "READY=1\n";
    } else if (status.currentState == kServiceStopPending) {
        message = "STOPPING=1\n";
    }
    // A failed notification changes nothing for the service: systemd then
    // ends it at its own time-out.
    NotifyServiceManager(message + "STATUS=" + StateText(d));
    // Wakes the loop in RunUnderSystemd, which may now take the next step of a reload or hand over
    // a stop that was waiting.
    d.reported.Set();
}

// systemd wants this time beside RELOADING=1 to tell the READY=1 that ends this reload from an
// earlier one. It is CLOCK_MONOTONIC in microseconds: 12 s and 345678000 ns give 12345678.
uint64_t MonotonicUsec() {
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// The next step of a reload, on the dispatcher's thread: a pause once the
// service runs, then a continue once it is paused, then done once it runs
// again. A reload asked for meanwhile follows the one in progress.
void StepReload() {
    Dispatcher& d = TheDispatcher();
    // The control is chosen under reportLock but delivered after it is released, because the
    // handler's own report takes that lock.
    uint32_t deliver = 0;
    {
        std::lock_guard<std::mutex> g(d.reportLock);
        if (d.reload == ReloadPhase::kPausing && d.notifiedState == kServicePaused) {
            d.reload = ReloadPhase::kContinuing;
            deliver = kServiceControlContinue;
        } else if (d.reload == ReloadPhase::kContinuing && d.notifiedState == kServiceRunning) {
            d.reload = ReloadPhase::kNone;
        } else if (d.reload != ReloadPhase::kNone && d.notifiedState == kServiceStopPending) {
            d.reload = ReloadPhase::kNone;
            d.reloadAsked = false;
        }
        // Tested after the steps above, so a reload that has just finished can lead straight into
        // the next. A SIGHUP that came before the service first ran waits here until it does.
        if (d.reload == ReloadPhase::kNone && d.reloadAsked && d.notifiedState == kServiceRunning) {
            d.reloadAsked = false;
            d.reload = ReloadPhase::kPausing;
            deliver = kServiceControlPause;
            NotifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicUsec()) +
                                 "\nSTATUS=Reloading the settings");
        }
    }
    if (deliver != 0) {
        Deliver(deliver);
    }
}

// The dispatcher when systemd started this process: the service's main
// function on its own thread; SIGTERM and SIGINT a stop, SIGHUP a reload
// (what a continue after a pause reads again). Ends the process when the
// service has stopped: 0 after a clean stop, 1 after a failure (the event
// log and the last STATUS line name it).
[[noreturn]] void RunUnderSystemd(ServiceMainFunction serviceMain) {
    Dispatcher& d = TheDispatcher();
    d.systemd = true;
    // Blocked before any other thread exists, as under our own manager.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int sigfd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd < 0) {
        NotifyServiceManager("STATUS=Cannot take signals: " + std::to_string(errno));
        ExitProcess(1);
    }

    // Kept until a handler is registered, since Deliver would drop the stop. The service's next
    // change of state wakes the loop to try again.
    bool stopAsked = false;
    Event done(Event::Reset::kManual);
    std::thread serviceThread([&] {
        char arg0[] = "";
        char* argv[] = {arg0, nullptr};
        serviceMain(1, argv);
        done.Set();
    });
    for (;;) {
        struct pollfd p[3] = {
            {sigfd, POLLIN, 0}, {d.reported.WaitFd(), POLLIN, 0}, {done.WaitFd(), POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) {
            continue;  // EINTR
        }
        // Looked at first: once the main function has returned, signals and reports no longer
        // matter.
        if (p[2].revents != 0) {
            break;
        }
        if (p[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            // The descriptor does not block, so this empties it and ends when no signal is left.
            // Several stop signals become one stop.
            while (::read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGHUP) {
                    std::lock_guard<std::mutex> g(d.reportLock);
                    d.reloadAsked = true;
                } else {
                    stopAsked = true;
                }
            }
        }
        if (p[1].revents & POLLIN) {
            d.reported.Consume();
        }
        // A stop that came before the service registered its handler is
        // handed over once it has.
        if (stopAsked && HandlerRegistered()) {
            stopAsked = false;
            Deliver(kServiceControlStop);
        }
        StepReload();
    }
    // With the service's thread finished, the exit code read below includes the last report it
    // made.
    serviceThread.join();
    uint32_t exitCode;
    {
        std::lock_guard<std::mutex> g(d.reportLock);
        exitCode = d.exitCode;
    }
    // Connection threads are not waited for: they end with the process.
    ExitProcess(exitCode == 0 ? 0 : 1);
}

}  // namespace

// Joins without checking the name; the functions here that take one from outside test it with
// ValidName before they use the path.
std::string ServiceDirectory(const std::string& name) {
    return ServicesRoot() + "/" + name;
}

// ---- command side ----

bool OpenServiceManager(bool forChanges) {
    std::string system = SystemDirectory();
    std::string root = ServicesRoot();
    // Reading needs no database: a missing services directory passes and simply holds no services.
    // It is refused when it is there but cannot be listed.
    if (!forChanges) {
        if (DirectoryExists(root) && ::access(root.c_str(), R_OK | X_OK) != 0) {
            SetLastError(kErrorAccessDenied);
            return false;
        }
        return true;
    }
    if (!MakeDirectory(system, 0755) || !MakeDirectory(root, 0755)) {
        return false;
    }
    if (::access(root.c_str(), W_OK | X_OK) != 0) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    return true;
}

// The config file is what makes a service exist. A directory without one does not count, while a
// service marked for deletion still does.
bool ServiceExists(const std::string& name) {
    if (!ValidName(name) || !FileExists(Path(name, "config"))) {
        SetLastError(kErrorServiceDoesNotExist);
        return false;
    }
    return true;
}

// Any failure to read the file is reported as a service that does not exist. Missing text fields
// come back empty and missing numbers as 0.
bool ReadServiceConfig(const std::string& name, ServiceConfig& config) {
    if (!ValidName(name)) {
        SetLastError(kErrorServiceDoesNotExist);
        return false;
    }
    auto text = ReadWholeFile(Path(name, "config"));
    if (!text) {
        SetLastError(kErrorServiceDoesNotExist);
        return false;
    }
    config.displayName = Field(*text, "displayName").value_or("");
    config.binaryPathName = Field(*text, "binaryPathName").value_or("");
    config.serviceType = static_cast<uint32_t>(NumberField(*text, "serviceType"));
    config.startType = static_cast<uint32_t>(NumberField(*text, "startType"));
    config.errorControl = static_cast<uint32_t>(NumberField(*text, "errorControl"));
    config.account = Field(*text, "account").value_or("");
    return true;
}

bool CreateServiceRecord(const std::string& name, const ServiceConfig& config) {
    // Records are made of lines, so a line break in a value would cut it short and let the rest
    // read back as another field.
    if (!ValidName(name) || config.displayName.find('\n') != std::string::npos ||
        config.binaryPathName.find('\n') != std::string::npos ||
        config.account.find('\n') != std::string::npos) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // The lock of the whole database, because the service's own directory, where its lock file
    // lives, may not exist yet. It keeps two creations of one name from both finding it free.
    FileLock lock(ServicesRoot() + "/.lock");
    if (!lock.Held()) {
        return false;
    }
    if (FileExists(Path(name, "config"))) {
        // A service marked for deletion keeps its config until its directory goes, so its name
        // cannot be used again before then.
        SetLastError(MarkedForDelete(name) ? kErrorServiceMarkedForDelete : kErrorServiceExists);
        return false;
    }
    if (!MakeDirectory(ServiceDirectory(name), 0755)) {
        return false;
    }
    std::string text = "displayName=" + config.displayName + "\n" +
                       "binaryPathName=" + config.binaryPathName + "\n" +
                       "serviceType=" + std::to_string(config.serviceType) + "\n" +
                       "startType=" + std::to_string(config.startType) + "\n" +
                       "errorControl=" + std::to_string(config.errorControl) + "\n" +
                       "account=" + config.account + "\n";
    // Written last: if creation stops before this, the service does not exist for anyone, and a
    // new attempt can go ahead.
    return ReplaceFileAtomically(Path(name, "config"), text);
}

bool DeleteServiceRecord(const std::string& name) {
    if (!ServiceExists(name)) {
        return false;
    }
    // StartServiceProcess takes the same lock, so no start can slip in between the test for a
    // running process and the removal.
    FileLock lock(Path(name, "lock"));
    if (!lock.Held()) {
        return false;
    }
    if (MarkedForDelete(name)) {
        SetLastError(kErrorServiceMarkedForDelete);
        return false;
    }
    if (IsRunning(name)) {
        // A running service still needs its directory for status and controls, so it is only
        // marked, by a file whose presence alone counts. The dispatcher removes the directory when
        // the service ends, or QueryServiceStatus does once it finds the process gone.
        return ReplaceFileAtomically(Path(name, "deleted"), "");
    }
    RemoveServiceDirectory(name);
    return true;
}

// True means that the new process's dispatcher has connected, not that the service runs: it may
// still report start pending. The service lock is held through the whole wait, which keeps a
// second start or a deletion out.
bool StartServiceProcess(const std::string& name) {
    ServiceConfig config;
    if (!ServiceExists(name) || !ReadServiceConfig(name, config)) {
        return false;
    }
    FileLock lock(Path(name, "lock"));
    if (!lock.Held()) {
        return false;
    }
    if (MarkedForDelete(name)) {
        SetLastError(kErrorServiceMarkedForDelete);
        return false;
    }
    if (IsRunning(name)) {
        SetLastError(kErrorServiceAlreadyRunning);
        return false;
    }
    std::string program = config.binaryPathName;
    // One pair of quotes around the whole path is dropped. The path carries no arguments, so
    // spaces in it belong to the file name.
    if (program.size() >= 2 && program.front() == '"' && program.back() == '"') {
        program = program.substr(1, program.size() - 2);
    }
    std::string startPath = Path(name, "start.sock");
    // Listens before the program is spawned, or a quick child would find no socket and give up.
    int listener = ListenLocal(startPath);
    if (listener < 0) {
        return false;
    }
    auto cleanup = [&] {
        ::close(listener);
        ::unlink(startPath.c_str());
    };
    // Each start begins with an empty history, so the file covers one run.
    ReplaceFileAtomically(Path(name, "history"), "");
    auto child = SpawnDetached(program, {program}, {{kEnvService, name}});
    if (!child) {
        uint32_t error = GetLastError();
        cleanup();
        SetLastError(error);
        return false;
    }
    // Recorded before the child's connection is answered. The child runs the service's main
    // function only after that answer, so this record cannot overwrite one of its own reports.
    ServiceStatus pending;
    pending.serviceType = config.serviceType;
    pending.currentState = kServiceStartPending;
    pending.waitHint = kStartTimeoutMs;
    WriteStatusRecord(name, pending, *child);

    // The caller gets kErrorServiceRequestTimeout in either case; what happened stands in the
    // record's exit code.
    auto fail = [&](uint32_t exitCode) {
        ServiceStatus stopped;
        stopped.serviceType = config.serviceType;
        stopped.win32ExitCode = exitCode;
        WriteStatusRecord(name, stopped, *child);
        cleanup();
        SetLastError(kErrorServiceRequestTimeout);
        return false;
    };
    int64_t deadline = MonotonicMs() + kStartTimeoutMs;
    while (MonotonicMs() < deadline) {
        if (WaitReadable(listener, kStartPollSliceMs)) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                auto hello = ReadLocalLine(fd, kHandshakeTimeoutMs);
                // The hello must carry the pid of the child just spawned, such as "started 4711"
                // for pid 4711. Another process that connects is answered "no", and the wait goes
                // on.
                bool ours = hello && *hello == "started " + std::to_string(child->pid);
                SendLocal(fd, ours ? "ok\n" : "no\n");
                ::close(fd);
                if (ours) {
                    cleanup();
                    return true;
                }
            }
        }
        // Checked after each slice, so a program that ends at once is reported soon after and not
        // at the end of the 30 seconds.
        if (ChildHasEnded(*child)) {
            return fail(kErrorProcessAborted);
        }
    }
    // A process that did not connect in time is not left half-started.
    KillProcess(*child);
    ChildHasEnded(*child);
    return fail(kErrorServiceRequestTimeout);
}

bool QueryServiceStatus(const std::string& name, ServiceStatus& status) {
    if (!ServiceExists(name)) {
        return false;
    }
    status = EffectiveStatus(name, ReadStatusRecord(name));
    // Finishes a deletion whose dispatcher could not, for example because its process was killed.
    // The state is tested again under the lock, as the first look was taken without it. The caller
    // still gets the status read before the removal.
    if (status.currentState == kServiceStopped && MarkedForDelete(name)) {
        FileLock lock(Path(name, "lock"));
        if (lock.Held() && !IsRunning(name)) {
            RemoveServiceDirectory(name);
        }
    }
    return true;
}

bool SendServiceControl(const std::string& name, uint32_t control, ServiceStatus& status) {
    ServiceStatus now;
    if (!QueryServiceStatus(name, now)) {
        return false;
    }
    // Filled before any refusal below, so the caller learns the state that led to it.
    status = now;
    if (now.currentState == kServiceStopped) {
        SetLastError(kErrorServiceNotActive);
        return false;
    }
    // While a start or stop is pending nothing is passed on, not even an interrogate.
    if (now.currentState == kServiceStartPending || now.currentState == kServiceStopPending) {
        SetLastError(kErrorServiceCannotAcceptCtrl);
        return false;
    }
    bool accepted;
    switch (control) {
        case kServiceControlStop:
            accepted = (now.controlsAccepted & kServiceAcceptStop) != 0;
            break;
        case kServiceControlPause:
        case kServiceControlContinue:
            accepted = (now.controlsAccepted & kServiceAcceptPauseContinue) != 0;
            break;
        case kServiceControlInterrogate:
            accepted = true;
            break;
        case kServiceControlShutdown:
            accepted = (now.controlsAccepted & kServiceAcceptShutdown) != 0;
            break;
        default:
            // User-defined controls are 128..255.
            accepted = control >= 128 && control <= 255;
            break;
    }
    if (!accepted) {
        SetLastError(kErrorInvalidServiceControl);
        return false;
    }
    int fd = ConnectLocal(Path(name, "control.sock"));
    // The record named a live process but its socket cannot be reached. Whatever the cause, the
    // caller is told that the service is not active.
    if (fd < 0) {
        SetLastError(kErrorServiceNotActive);
        return false;
    }
    bool sent = SendLocal(fd, "control " + std::to_string(control) + "\n");
    auto reply = sent ? ReadLocalLine(fd, kControlTimeoutMs) : std::nullopt;
    ::close(fd);
    if (!reply) {
        SetLastError(kErrorServiceRequestTimeout);
        return false;
    }
    // The dispatcher refused: its code becomes this side's last error, so "error 87" sets 87.
    if (reply->compare(0, 6, "error ") == 0) {
        SetLastError(static_cast<uint32_t>(std::strtoul(reply->c_str() + 6, nullptr, 10)));
        return false;
    }
    // Read again to show what the handler reported. The result is not tested because the control
    // has been taken; if this fails, the earlier status stays.
    QueryServiceStatus(name, status);
    return true;
}

// ---- service side ----

bool RunServiceDispatcher(const ServiceTableEntry& entry) {
    ServiceMainFunction serviceMain = entry.serviceMain;
    auto name = GetEnv(kEnvService);
    // Does not return: under systemd the process ends inside RunUnderSystemd.
    if (!name && NotifySocket()) {
        RunUnderSystemd(serviceMain);
    }
    if (!name || !ValidName(*name) || !DirectoryExists(ServiceDirectory(*name))) {
        SetLastError(kErrorFailedServiceControllerConnect);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(TheDispatcher().lock);
        TheDispatcher().name = *name;
    }
    // Blocked here, before any other thread exists, so every thread of the
    // service inherits the mask and the signals arrive only through sigfd.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t oldMask;
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, &oldMask);
    int sigfd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    std::string controlPath = Path(*name, "control.sock");
    // Bound before the hello goes out, so once the starter returns, a control finds a socket to
    // connect to.
    int listener = ListenLocal(controlPath);
    struct stat own = {};
    if (listener >= 0) {
        ::stat(controlPath.c_str(), &own);
    }
    // Used on the failure path and at the end. The inode noted after binding tells whether the
    // socket file is still this process's own.
    auto closeAll = [&] {
        if (listener >= 0) {
            ::close(listener);
            // A new instance may already have bound its own socket here.
            struct stat now = {};
            if (::stat(controlPath.c_str(), &now) == 0 && now.st_ino == own.st_ino) {
                ::unlink(controlPath.c_str());
            }
        }
        if (sigfd >= 0) {
            ::close(sigfd);
        }
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    };
    // Tell the starter that this process is ready for controls.
    bool connected = false;
    if (listener >= 0 && sigfd >= 0) {
        int fd = ConnectLocal(Path(*name, "start.sock"));
        if (fd >= 0) {
            // The starter answers once it has written its start-pending record. Anything but "ok"
            // means that this process is not the one it waits for, and the service is not run.
            connected = SendLocal(fd, "started " + std::to_string(::getpid()) + "\n") &&
                        ReadLocalLine(fd, kHandshakeTimeoutMs).value_or("") == "ok";
            ::close(fd);
        }
    }
    if (!connected) {
        closeAll();
        SetLastError(kErrorFailedServiceControllerConnect);
        return false;
    }

    Event done(Event::Reset::kManual);
    std::thread serviceThread([&] {
        // A copy owned by the service's thread, so argv[0] can be written to and lives as long as
        // the main function runs.
        std::string arg0 = *name;
        char* argv[] = {arg0.data(), nullptr};
        serviceMain(1, argv);
        done.Set();
    });
    for (;;) {
        struct pollfd p[3] = {
            {listener, POLLIN, 0}, {sigfd, POLLIN, 0}, {done.WaitFd(), POLLIN, 0}};
        int n = ::poll(p, 3, -1);
        if (n < 0) {
            continue;  // EINTR
        }
        // The return of the main function is what ends the loop; a stop merely asks for it.
        // Requests still waiting then go unanswered.
        if (p[2].revents != 0) {
            break;
        }
        if (p[1].revents & POLLIN) {
            struct signalfd_siginfo info;
            while (::read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                Deliver(kServiceControlStop);
            }
        }
        if (p[0].revents & POLLIN) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ServeControlRequest(fd);
                ::close(fd);
            }
        }
    }
    // The service's thread uses `done` and `name` from this frame, so it has to finish before the
    // function returns.
    serviceThread.join();
    closeAll();
    // The service was deleted while it ran, which left the removal to this process. The sockets
    // are closed by now, so nothing here uses the directory any more.
    if (MarkedForDelete(*name)) {
        FileLock lock(Path(*name, "lock"));
        RemoveServiceDirectory(*name);
    }
    return true;
}

ServiceStatusHandle RegisterControlHandler(const std::string& name,
                                           ControlHandlerFunction handler) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> g(d.lock);
    // Outside the dispatcher (unit tests of the framework) the environment
    // alone names the service.
    // Under systemd the service is whichever registers.
    std::string own = d.systemd ? name : d.name.empty() ? GetEnv(kEnvService).value_or("") : d.name;
    // A process may register just the service it was started as. Under systemd the name is its
    // own, so there only an invalid one is refused.
    if (own.empty() || own != name || !ValidName(name)) {
        SetLastError(kErrorServiceDoesNotExist);
        return 0;
    }
    d.name = own;
    // A later registration replaces the handler, and controls delivered from then on go to the new
    // one.
    d.handler = handler;
    d.registered = true;
    return kTheHandle;
}

bool ReportServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    Dispatcher& d = TheDispatcher();
    std::string name;
    {
        std::lock_guard<std::mutex> g(d.lock);
        if (handle != kTheHandle || !d.registered) {
            SetLastError(kErrorInvalidHandle);
            return false;
        }
        name = d.name;
    }
    // Held over both the history line and the status file, so reports from several threads stand
    // in both in the same order.
    std::lock_guard<std::mutex> g(d.reportLock);
    if (d.systemd) {
        NotifyStatus(d, status);
        return true;
    }
    // Kept up to date here because the fault handler cannot look it up.
    gFault.serviceType = status.serviceType;
    return WriteStatusRecord(name, status, CurrentProcess());
}

// Call it on the service's thread: an alternate stack belongs to the calling thread alone, while
// the signal actions hold for the whole process. It does nothing for a wrong handle, before a
// registration and under systemd.
void ReportStoppedOnFault(ServiceStatusHandle handle) {
    std::string name;
    {
        std::lock_guard<std::mutex> g(TheDispatcher().lock);
        // systemd sees the fault's signal itself.
        if (handle != kTheHandle || !TheDispatcher().registered || TheDispatcher().systemd) {
            return;
        }
        name = TheDispatcher().name;
    }
    ProcessId self = CurrentProcess();
    // If a path does not fit its buffer, no handler is installed and a fault ends the process as
    // usual. The temporary file lies beside the status file because rename works within one file
    // system.
    if (!CopyPath(gFault.statusPath, sizeof gFault.statusPath, Path(name, "status")) ||
        !CopyPath(gFault.tempPath, sizeof gFault.tempPath, Path(name, ".status.fault.tmp")) ||
        !CopyPath(gFault.historyPath, sizeof gFault.historyPath, Path(name, "history"))) {
        return;
    }
    gFault.pid = self.pid;
    gFault.startTime = self.startTime;
    // Set after the paths and the process identity, so a fault on another thread cannot use them
    // half filled.
    gFault.armed = true;

    // A runtime that already gave this thread an alternate stack (the
    // sanitizers do) keeps it: it will also free it.
    stack_t current = {};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t stack = {};
        stack.ss_sp = gFaultStack;
        stack.ss_size = sizeof gFaultStack;
        ::sigaltstack(&stack, nullptr);
    }
    struct sigaction action = {};
    action.sa_handler = OnFault;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace platform

namespace platform {

// Only stores the text. systemd gets it with the next change of state to running, since
// NotifyStatus ignores repeated reports of one state.
void SetServiceStatusText(const std::string& text) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> g(d.reportLock);
    d.statusText = text;
}

}  // namespace platform
