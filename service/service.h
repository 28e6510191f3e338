// CService: the service framework. It registers the control handler,
// reports the service's status, turns control codes into calls of virtual
// hooks on a control thread of its own, and reports its failures to the
// application event log.
//
// Threads: HandleControl runs on the dispatcher's thread and only signals
// events, so it never blocks; ServiceMain runs on the service thread (Init,
// Run, Cleanup); the control thread runs OnStop, OnPause, OnContinue and
// OnShutdown. statusLock guards the stored status values.
//
// Errors: every system failure goes through ReportError, which writes an
// event-log entry and raises a CServiceError carrying the Win32 error
// number. ServiceMain catches it (and any other exception) and reports
// stopped with that number as the Win32 exit code; a processor fault ends
// in a stopped report with the fault's code. Raised on the control thread
// or the dispatcher's thread, the error ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/scm.h"

// The error ReportError raises; ServiceMain turns it into the exit code.
struct CServiceError {
    uint32_t code;
};

class CService;
// The one service object, for the entry functions the system calls
// without an object.
extern CService* g_pService;

// Entry functions that forward through g_pService.
void ServiceMainEntry(int argc, char** argv);
void ControlHandlerEntry(uint32_t code);
uint32_t ControlThreadEntry(void* ignored);

using HandlerEntry = void (*)(uint32_t code);
using ThreadEntry = uint32_t (*)(void* ignored);

class CService {
  public:
    // Index of each event in controlEvents.
    enum ControlEvent { kStopEvent, kPauseEvent, kContinueEvent, kShutdownEvent, kEventCount };

    // Means "leave the stored value" for check point, wait hint and controls.
    static constexpr uint32_t kUnchanged = 0xFFFFFFFFu;
    // The control thread gets this long to end at clean-up.
    static constexpr int kControlThreadWaitMs = 10000;
    // Longest event-log text; longer texts are cut.
    static constexpr size_t kMaxReportText = 1024;

    CService(const char* name, const char* displayName, uint32_t type);
    virtual ~CService();
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    void ServiceMain(int argc, char** argv, HandlerEntry handler, ThreadEntry threadEntry);
    bool RegisterHandler(HandlerEntry handler);
    void HandleControl(uint32_t code);
    void SetStatus(uint32_t state, uint32_t checkPointValue, uint32_t waitHintValue,
                   uint32_t controls, uint32_t win32ExitCode, uint32_t serviceExitCode);
    uint32_t ReportError(const char* what, bool toEventLog, bool raise, uint32_t error);
    void LogEvent(const std::string& text, bool isError);

    // What a service overrides: its start, its work and its answers to the
    // controls.
    virtual void StartControlThread(ThreadEntry entry);
    virtual uint32_t WaitForControls();
    virtual void CreateControlEvents();
    virtual void Init() {}
    virtual void Cleanup();
    virtual void ParseArguments(int /*argc*/, char** /*argv*/) {}
    virtual void OnPause() {}
    virtual void OnContinue() {}
    virtual void OnShutdown() {}
    virtual void OnUserControl(uint32_t /*code*/) {}
    virtual void Run() = 0;
    virtual void OnStop() = 0;

  protected:
    std::mutex statusLock;
    // Set once on the service thread, read by every thread that reports.
    std::atomic<platform::ServiceStatusHandle> statusHandle{0};
    uint32_t currentState = 0;      // guarded by statusLock
    uint32_t controlsAccepted = 0;  // guarded by statusLock
    uint32_t checkPoint = 0;        // guarded by statusLock
    uint32_t waitHint = 0;          // guarded by statusLock
    uint32_t lastControl = 0;       // dispatcher thread only
    std::unique_ptr<platform::Event> controlEvents[kEventCount];
    std::thread controlThread;
    // Set when the control thread ends, so clean-up can wait for it with a
    // bound.
    platform::Event controlThreadDone{platform::Event::Reset::kManual};
    std::string serviceName;
    std::string displayName;
    uint32_t serviceType;
};
