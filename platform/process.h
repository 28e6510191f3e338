// Processes: the identity of a running process, starting a detached one,
// the limits of this one, and ending it.
//
// A process is named by its pid together with its start time, so a pid that
// the system has since given to another process is not mistaken for it.
// All functions are safe from several threads. Failures set the calling
// thread's last error (error.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ProcessId {
    int pid = 0;
    uint64_t startTime = 0;  // clock ticks after boot, as /proc gives it
};

ProcessId CurrentProcess();
// The process of this pid now; nothing when there is none.
std::optional<ProcessId> FindProcess(int pid);
// True while the process runs (an exited, unreaped child counts as ended).
bool IsProcessAlive(const ProcessId& process);

// Starts `program` with `args` (argv[0] included) in a new session, with its
// standard streams on /dev/null, "/" as its directory, no blocked signals,
// and this process's environment plus `extraEnv`. Errors: 2 when the program
// does not exist, 5 when it may not be run.
std::optional<ProcessId> SpawnDetached(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extraEnv);

// Runs `program` (found in PATH when it holds no "/") with `args`
// (argv[0] included) and waits for it: its exit code, or nothing when it
// could not be run or ended by a signal. Its standard streams are this
// process's.
std::optional<int> RunProgram(const std::string& program, const std::vector<std::string>& args);

// For a child of this process: true once it has ended (it is then reaped).
bool ChildHasEnded(const ProcessId& child);
void KillProcess(const ProcessId& process);

// Raises this process's soft descriptor limit to its hard limit: the new
// soft limit, or nothing when the limit could not be read.
std::optional<long> RaiseDescriptorLimit();
// No core file and no reading of this process's memory by others of its
// user: a core would hold passwords and mail. False when either step
// failed.
bool ForbidCoreDumps();

// Ends this process at once with the exit code, running no destructors.
[[noreturn]] void ExitProcess(uint32_t code);

}  // namespace platform
