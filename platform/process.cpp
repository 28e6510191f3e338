#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/error.h"
#include "platform/files.h"

extern char** environ;

namespace platform {
namespace {

// The state letter and start time from /proc/<pid>/stat; false when gone.
bool ReadStat(int pid, char& state, uint64_t& startTime) {
    auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) {
        return false;
    }
    // The command name may hold blanks and parentheses: fields follow the
    // last ")".
    size_t close = text->rfind(')');
    if (close == std::string::npos || close + 2 >= text->size()) {
        return false;
    }
    const char* p = text->c_str() + close + 2;
    state = *p;
    // Field 22 is the start time; the state is field 3.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) {
            return false;
        }
        ++p;
    }
    startTime = std::strtoull(p, nullptr, 10);
    return true;
}

size_t TaskCount(int pid) {
    size_t count = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            count += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return count;
}

void CloseRetry(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace

ProcessId CurrentProcess() {
    int pid = static_cast<int>(::getpid());
    return FindProcess(pid).value_or(ProcessId{pid, 0});
}

std::optional<ProcessId> FindProcess(int pid) {
    char state = 0;
    uint64_t startTime = 0;
    if (pid <= 0 || !ReadStat(pid, state, startTime)) {
        return std::nullopt;
    }
    return ProcessId{pid, startTime};
}

bool IsProcessAlive(const ProcessId& process) {
    char state = 0;
    uint64_t startTime = 0;
    if (process.pid <= 0 || !ReadStat(process.pid, state, startTime) ||
        startTime != process.startTime) {
        return false;
    }
    if (state != 'Z' && state != 'X') {
        return true;
    }
    // A leader that has ended waits as a zombie for its other threads, and
    // until the last of them has gone the process's descriptors (its
    // listeners) are still open: it has not ended yet.
    return TaskCount(process.pid) > 1;
}

std::optional<ProcessId> SpawnDetached(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    // Everything the child needs is built before the fork: after it, only
    // async-signal-safe calls are allowed in a threaded parent.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : extraEnv) {
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) {
            envStrings.push_back(std::move(entry));
        }
    }
    for (const auto& [name, value] : extraEnv) {
        envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = args.empty() ? std::vector<std::string>{program} : args;
    std::vector<char*> argv;
    for (std::string& s : argStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it (close-on-exec), so the parent reads end of file.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    pid_t child = ::fork();
    if (child < 0) {
        SetLastErrorFromErrno();
        CloseRetry(report[0]);
        CloseRetry(report[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (report[1] > 3) {
            ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
        }
        ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
            ::signal(sig, SIG_DFL);
        }
        if (::chdir("/") != 0) {
            // The program finds its files from its own path, not the cwd.
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        int error = errno;
        ssize_t ignored = ::write(report[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    CloseRetry(report[1]);
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    CloseRetry(report[0]);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        SetLastError(ErrorFromErrno(childErrno));
        return std::nullopt;
    }
    ProcessId id{static_cast<int>(child), 0};
    if (auto found = FindProcess(id.pid)) {
        id = *found;
    }
    return id;
}

std::optional<int> RunProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argStrings = args.empty() ? std::vector<std::string>{program} : args;
    std::vector<char*> argv;
    for (std::string& s : argStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    int rc = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        SetLastError(ErrorFromErrno(rc));
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            SetLastErrorFromErrno();
            return std::nullopt;
        }
    }
    if (!WIFEXITED(status)) {
        SetLastError(kErrorProcessAborted);
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

bool ChildHasEnded(const ProcessId& child) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(child.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == child.pid) {
        return true;
    }
    // Not our child (or already reaped): fall back to looking at it.
    return r < 0 && !IsProcessAlive(child);
}

void KillProcess(const ProcessId& process) {
    if (IsProcessAlive(process)) {
        ::kill(process.pid, SIGKILL);
    }
}

std::optional<long> RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            SetLastErrorFromErrno();
        }
    }
    return static_cast<long>(limit.rlim_cur);
}

bool ForbidCoreDumps() {
    // Both: a zero limit is only advice to a core-dump pipe helper, and not
    // being dumpable ends at an exec while the limit is inherited. Not
    // dumpable also keeps ptrace and /proc/<pid>/mem from other processes
    // of the same user; the process itself still reads its own /proc/self.
    rlimit none{0, 0};
    bool ok = ::setrlimit(RLIMIT_CORE, &none) == 0;
    ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ok;
    if (!ok) {
        SetLastErrorFromErrno();
    }
    return ok;
}

void ExitProcess(uint32_t code) {
    ::_exit(static_cast<int>(code & 0xff));
}

}  // namespace platform
