// Our service control manager: a small, persistent, machine-wide database
// of services and the two sides that use it.
//
// Database: $HARBOR_SYSTEM_DIR/services/<name>/ holds "config" (the record
// made at installation), "status" (the last status the service reported,
// with its process, replaced atomically at every report), "history" (every
// report since the last start, one line each) and, while the service runs,
// "control.sock", on which its dispatcher takes control requests.
//
// Command side: create, delete, start, query and control, each a single
// call that takes the service's name. Service side: the dispatcher, which
// runs the service's main function on a thread of its own and hands each
// control request (and SIGTERM / SIGINT, as a stop) to the registered
// handler on the dispatcher's thread; and the status reports.
//
// Errors (the calling thread's last error): 2 program not found, 5 access
// denied, 6 invalid status handle, 1052 control not accepted now, 1053 no
// answer in time, 1056 already running, 1060 no such service, 1061 start or
// stop pending, 1062 not running, 1063 not started by this manager, 1067
// the process ended without reporting stopped, 1072 marked for deletion,
// 1073 already exists.
//
// Thread safety: every call is safe from any thread; commands of several
// processes on one service are serialised by a lock file. Limits: the
// socket path must fit a Unix socket address (about 100 characters).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Service types, states, controls and accepted-control bits, with the
// values the commands and the status record use.
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceErrorNormal = 1;

constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceContinuePending = 5;
constexpr uint32_t kServicePausePending = 6;
constexpr uint32_t kServicePaused = 7;

constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlPause = 2;
constexpr uint32_t kServiceControlContinue = 3;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;

constexpr uint32_t kServiceAcceptStop = 1;
constexpr uint32_t kServiceAcceptPauseContinue = 2;
constexpr uint32_t kServiceAcceptShutdown = 4;

struct ServiceStatus {
    uint32_t serviceType = 0;
    uint32_t currentState = kServiceStopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

struct ServiceConfig {
    std::string displayName;
    std::string binaryPathName;  // the program's path, in double quotes
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t startType = kServiceDemandStart;
    uint32_t errorControl = kServiceErrorNormal;
    std::string account;  // empty: the local system account
};

// ---- command side ----

// Connects to the database; with `forChanges`, also makes sure it exists
// and may be written (5 otherwise).
bool OpenServiceManager(bool forChanges);
// True when the service is installed (also while marked for deletion).
bool ServiceExists(const std::string& name);
bool CreateServiceRecord(const std::string& name, const ServiceConfig& config);
bool ReadServiceConfig(const std::string& name, ServiceConfig& config);
// A stopped service goes at once; a running one is marked and goes when it
// stops.
bool DeleteServiceRecord(const std::string& name);
// Spawns the recorded program detached, with HARBOR_SCM_SERVICE=<name>
// added to the caller's environment; true once its dispatcher has
// connected, 1053 when it has not within 30 s (the process is then ended).
bool StartServiceProcess(const std::string& name);
// The last reported status; a service whose process has gone without
// reporting stopped is stopped with exit code 1067.
bool QueryServiceStatus(const std::string& name, ServiceStatus& status);
// Hands the control code to the running service's handler; `status` is the
// status after it was handed over.
bool SendServiceControl(const std::string& name, uint32_t control, ServiceStatus& status);

// ---- service side ----

using ServiceMainFunction = void (*)(int argc, char** argv);
using ControlHandlerFunction = void (*)(uint32_t control);
using ServiceStatusHandle = uintptr_t;  // 0: none

// The dispatch entry of a service that runs in a process of its own: it is
// started through this one entry whatever the entry's name.
struct ServiceTableEntry {
    const char* name;
    ServiceMainFunction serviceMain;
};

// Runs the service: fails at once (1063) unless this process was started
// by StartServiceProcess or by systemd. Started by StartServiceProcess, it
// runs the entry's main function on a new thread, serves control requests
// on this thread until it returns, and then returns true.
//
// Started by systemd ($NOTIFY_SOCKET set and HARBOR_SCM_SERVICE not),
// systemd takes our manager's part: the status reports become its
// notifications (READY=1 when running, also after a reload; STOPPING=1 when
// the stop begins; a STATUS line at every change of state), SIGTERM and
// SIGINT are the stop control, SIGHUP is a pause followed by a continue
// (RELOADING=1 first), and our database is neither read nor written. Then
// it never returns: the process ends once the service has stopped, with 0
// after a clean stop and 1 when it stopped with an error.
bool RunServiceDispatcher(const ServiceTableEntry& entry);
// A short text that the manager shows beside the running state (systemd's
// STATUS line: "Running: <text>"); our own manager's records keep only
// the state.
void SetServiceStatusText(const std::string& text);
// The handler for the controls of this process's service; 0 with 1060 when
// this process does not run a service of that name.
ServiceStatusHandle RegisterControlHandler(const std::string& name, ControlHandlerFunction handler);
// Records the status (and this process) in the database; 6 for a bad handle.
bool ReportServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);
// From now on a processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) anywhere
// in the process reports stopped with the fault's code (0xC0000005, ...)
// as the Win32 exit code before the process dies.
void ReportStoppedOnFault(ServiceStatusHandle handle);

// The database directory of one service (for tests and the harness).
std::string ServiceDirectory(const std::string& name);

}  // namespace platform
