/*
 * Runs a service from its start to its final stopped report. ServiceMain creates the control
 * events, registers the handler, starts the control thread and then calls Init and Run; whatever
 * they throw becomes an exit code, and Cleanup follows in either case. Meanwhile HandleControl
 * turns control codes into events, and WaitForControls, on the control thread, turns those events
 * into hook calls. Status reports from these threads go through SetStatus, which keeps the last
 * reported values under statusLock so that an interrogation can repeat them.
 */
#include "service/service.h"

#include <new>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/process.h"

namespace {

// A failed wait on the control events is retried after this pause, so a
// broken descriptor cannot make the control thread spin.
constexpr int kFailedWaitPauseMs = 10;
constexpr uint32_t kStartPendingHintMs = 5000;

bool IsPending(uint32_t state) {
    return state == platform::kServiceStartPending || state == platform::kServiceStopPending ||
           state == platform::kServiceContinuePending || state == platform::kServicePausePending;
}

}  // namespace

// Must be set before the dispatcher starts, since the entry functions below use it without a null
// check.
CService* g_pService = nullptr;

void ServiceMainEntry(int argc, char** argv) {
    g_pService->ServiceMain(argc, argv, ControlHandlerEntry, ControlThreadEntry);
}

void ControlHandlerEntry(uint32_t code) {
    try {
        g_pService->HandleControl(code);
    } catch (const CServiceError& e) {
        // Nothing on the dispatcher's thread can carry on after a failed
        // status report: the error ends the process.
        platform::ExitProcess(e.code);
    }
}

// Runs inside a std::thread, where an escaping exception would call std::terminate; catching the
// error here lets the process end with the error's own code.
uint32_t ControlThreadEntry(void*) {
    try {
        return g_pService->WaitForControls();
    } catch (const CServiceError& e) {
        platform::ExitProcess(e.code);
    }
}

CService::CService(const char* name, const char* display, uint32_t type)
    : serviceName(name), displayName(display), serviceType(type) {}

CService::~CService() {
    // Still joinable means that Cleanup did not join it. Destroying a joinable std::thread ends
    // the process through std::terminate, so it has to be detached.
    if (controlThread.joinable()) {
        // The control thread outlived clean-up and still waits on the
        // events: they stay open until the process ends.
        controlThread.detach();
        for (auto& event : controlEvents) {
            (void)event.release();
        }
    }
}

void CService::ServiceMain(int argc, char** argv, HandlerEntry handler, ThreadEntry threadEntry) {
    uint32_t exitCode = 0;
    bool raised = true;
    try {
        // The events come before the handler, because a control may arrive as soon as the handler
        // is registered and would find nothing to signal.
        CreateControlEvents();
        if (RegisterHandler(handler)) {
            platform::ReportStoppedOnFault(statusHandle);
            SetStatus(platform::kServiceStartPending, 1, kStartPendingHintMs, kUnchanged, 0, 0);
        } else {
            ReportError("RegisterServiceCtrlHandler", true, true, platform::GetLastError());
        }
        ParseArguments(argc, argv);
        // From here on the hooks can be called while Init is still at work, so they must not rely
        // on Init having finished.
        StartControlThread(threadEntry);
        Init();
        Run();
        raised = false;
    } catch (const CServiceError& e) {
        exitCode = e.code;
    } catch (const std::bad_alloc&) {
        exitCode = platform::kErrorNotEnoughMemory;
    } catch (...) {
        exitCode = platform::kErrorExceptionInService;
    }
    // After an exception the manager is told before Cleanup, which may wait up to
    // kControlThreadWaitMs for the control thread. Without a handle there is nobody to report to.
    // When Run returns normally, raised is false and the report after Cleanup is the only one made
    // here.
    if (raised && statusHandle != 0) {
        try {
            SetStatus(platform::kServiceStopped, 0, 0, 0, exitCode, 0);
        } catch (...) {
        }
    }
    try {
        Cleanup();
    } catch (...) {
    }
    try {
        SetStatus(platform::kServiceStopped, 0, 0, 0, exitCode, 0);
    } catch (...) {
    }
}

bool CService::RegisterHandler(HandlerEntry handler) {
    statusHandle = platform::RegisterControlHandler(serviceName, handler);
    return statusHandle != 0;
}

void CService::HandleControl(uint32_t code) {
    // A code equal to the last recorded one is dropped: pause, pause signals once, while pause,
    // continue, pause signals three times if the service has left the running state by the
    // continue. Interrogate is never recorded, so it is answered each time and does not disturb
    // this comparison.
    if (code == lastControl) {
        return;
    }
    auto signal = [this](ControlEvent which) {
        if (controlEvents[which]) {
            controlEvents[which]->Set();
        }
    };
    switch (code) {
        case platform::kServiceControlStop:
            lastControl = code;
            signal(kStopEvent);
            break;
        case platform::kServiceControlPause:
            lastControl = code;
            signal(kPauseEvent);
            break;
        case platform::kServiceControlContinue: {
            bool running;
            {
                std::lock_guard<std::mutex> g(statusLock);
                running = currentState == platform::kServiceRunning;
            }
            // Leaves before lastControl is recorded, so a continue ignored while running does not
            // make a later, real one look like a repeat.
            if (running) {
                return;
            }
            lastControl = code;
            signal(kContinueEvent);
            break;
        }
        case platform::kServiceControlInterrogate: {
            uint32_t state;
            {
                std::lock_guard<std::mutex> g(statusLock);
                state = currentState;
            }
            // The lock above is released first because SetStatus takes statusLock itself and
            // std::mutex is not recursive. kUnchanged makes a pending state repeat its stored
            // check point and hint.
            SetStatus(state, kUnchanged, kUnchanged, kUnchanged, 0, 0);
            break;
        }
        case platform::kServiceControlShutdown:
            lastControl = code;
            signal(kShutdownEvent);
            break;
        default:
            lastControl = code;
            // Called directly on the thread that delivered the control, unlike the pause, continue
            // and stop hooks, so a slow override holds up further controls.
            OnUserControl(code);
            break;
    }
}

void CService::SetStatus(uint32_t state, uint32_t checkPointValue, uint32_t waitHintValue,
                         uint32_t controls, uint32_t win32ExitCode, uint32_t serviceExitCode) {
    if (state == platform::kServiceStopped) {
        checkPointValue = 0;
        waitHintValue = 0;
    } else if (state == platform::kServiceRunning || state == platform::kServicePaused) {
        checkPointValue = 0;
        waitHintValue = 0;
        win32ExitCode = 0;
        serviceExitCode = 0;
    } else if (IsPending(state)) {
        // kUnchanged is not zero and passes this test. The start report, with check point 1 and
        // hint 5000, passes too and leaves controlsAccepted at its initial 0.
        if (checkPointValue == 0 || waitHintValue == 0) {
            ReportError("CService::SetStatus: Pending statuses require a hint and checkpoint", true,
                        true, 0);
        }
        win32ExitCode = 0;
        serviceExitCode = 0;
    }
    platform::ServiceStatus status;
    {
        std::lock_guard<std::mutex> g(statusLock);
        currentState = state;
        if (checkPointValue != kUnchanged) {
            checkPoint = checkPointValue;
        }
        if (waitHintValue != kUnchanged) {
            waitHint = waitHintValue;
        }
        if (controls != kUnchanged) {
            controlsAccepted = controls;
        }
        status.serviceType = serviceType;
        status.currentState = currentState;
        status.controlsAccepted = controlsAccepted;
        status.win32ExitCode = win32ExitCode;
        status.serviceSpecificExitCode = serviceExitCode;
        status.checkPoint = checkPoint;
        status.waitHint = waitHint;
    }
    // Reported outside the lock: two threads reporting at once may reach
    // the manager in either order.
    if (!platform::ReportServiceStatus(statusHandle, status)) {
        ReportError("SetServiceStatus", true, true, platform::GetLastError());
    }
}

uint32_t CService::ReportError(const char* what, bool toEventLog, bool raise, uint32_t error) {
    std::string text;
    if (error != 0) {
        if (auto system = platform::ErrorText(error)) {
            text = std::string(what) + " failed: " + *system;
        } else {
            text = std::string(what) + " failed: Unknown error " + std::to_string(error);
        }
    } else {
        text = std::string(what) + "\n";
    }
    // Cuts to 1023 characters, which leaves room for a terminating NUL within kMaxReportText.
    if (text.size() > kMaxReportText - 1) {
        text.resize(kMaxReportText - 1);
    }
    if (toEventLog) {
        LogEvent(text, true);
    }
    if (raise) {
        throw CServiceError{error};
    }
    return error;
}

void CService::LogEvent(const std::string& text, bool isError) {
    platform::ReportEvent(displayName, text, isError);
}

void CService::StartControlThread(ThreadEntry entry) {
    try {
        controlThread = std::thread([this, entry] {
            entry(nullptr);
            // Set as the thread's last act, so the join in Cleanup has next to nothing left to
            // wait for.
            controlThreadDone.Set();
        });
    } catch (const std::system_error& e) {
        ReportError("_beginthreadex", true, true, platform::ErrorFromErrno(e.code().value()));
    }
}

uint32_t CService::WaitForControls() {
    // Filled in the order of ControlEvent, so woken.index can be compared with the enumerators.
    // The events must already exist.
    std::vector<platform::Waitable*> events;
    for (auto& event : controlEvents) {
        events.push_back(event.get());
    }
    for (;;) {
        platform::WaitResult woken = platform::WaitForAny(events, platform::kWaitInfinite);
        if (woken.status != platform::WaitResult::Status::kSignalled) {
            platform::SleepMs(kFailedWaitPauseMs);
            continue;
        }
        switch (woken.index) {
            case kStopEvent:
                OnStop();
                return 0;
            case kPauseEvent:
                OnPause();
                // The wait has already cleared this auto-reset event; resetting it again discards
                // a pause signalled while OnPause was running.
                controlEvents[kPauseEvent]->ResetEvent();
                break;
            case kContinueEvent:
                OnContinue();
                controlEvents[kContinueEvent]->ResetEvent();
                break;
            case kShutdownEvent:
                OnShutdown();
                return 0;
            default:
                break;
        }
    }
}

void CService::CreateControlEvents() {
    for (auto& event : controlEvents) {
        event = std::make_unique<platform::Event>(platform::Event::Reset::kAuto);
        if (!event->Valid()) {
            ReportError("CreateEvent", true, true, platform::GetLastError());
        }
    }
}

// The join is tried only once the thread has announced its end, so clean-up stays bounded. If Init
// failed and no stop was asked, the thread is still waiting for controls: the full 10000 ms pass
// and it stays joinable for the destructor to detach.
void CService::Cleanup() {
    // The events are closed with the object: a control thread still
    // waiting here past the bound must not find them gone.
    if (controlThread.joinable() && controlThreadDone.Wait(kControlThreadWaitMs)) {
        controlThread.join();
    }
}
