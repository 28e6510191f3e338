// CService: the control rules, the status rules and the ends of a service,
// against the real status records of our service control manager in a
// temporary system directory.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation_testutil.h"
#include "platform/scm.h"
#include "service/service.h"

namespace {

// Drives a CService through a test subclass that counts hook calls and opens up its inner state.
// The first tests feed HandleControl and read the control events behind it; the next set those
// events by hand and run WaitForControls on the test's own thread. The later ones run a whole
// ServiceMain whose Init does what the test gives it, or call SetStatus and ReportError directly.
// Environment variables point the code at a temporary directory, so status, history and event log
// are files which the tests read back. Those files outlast a single service object, so tables that
// search them delete them before each row.
constexpr const char* kName = "HarborTest";
// As a check point or wait hint this passes the rule for pending states, which refuses a 0 in
// either.
constexpr uint32_t kUnchanged = CService::kUnchanged;

// The counters are plain integers without a lock. That holds because the hooks run on the test's
// own thread: WaitForControls is called directly, and ServiceMain gets a control thread that does
// nothing.
class CTestService : public CService {
  public:
    CTestService() : CService(kName, "Harbor Test Keeper", platform::kServiceWin32OwnProcess) {}

    // Returns at once, so ServiceMain runs through to its stopped report without needing a stop
    // control.
    void Run() override {}
    void OnStop() override { ++stops; }
    void OnPause() override { ++pauses; }
    void OnContinue() override { ++continues; }
    void OnShutdown() override { ++shutdowns; }
    // Keeps the codes in order of arrival, so a test sees which repeat was dropped and not just
    // how many.
    void OnUserControl(uint32_t code) override { userControls.push_back(code); }
    // Runs inside ServiceMain, after registration and the start pending report, so an action can
    // call SetStatus or ReportError as a real service would. A null action leaves Init empty.
    void Init() override {
        if (initAction) {
            initAction(*this);
        }
    }

    // Writes the state under the status lock but sends no report, so the history still holds only
    // what the controls cause.
    void SetCurrentState(uint32_t state) {
        std::lock_guard<std::mutex> g(statusLock);
        currentState = state;
    }
    uint32_t LastControl() const { return lastControl; }
    // How often the event was signalled since the last look (the eventfd's
    // counter, which reading resets).
    uint64_t Signals(ControlEvent which) {
        uint64_t count = 0;
        // An event that was not signalled must make this read fail and not block, which then
        // counts as 0. Two Set calls between looks come back as 2.
        if (::read(controlEvents[which]->WaitFd(), &count, sizeof count) != sizeof count) {
            return 0;
        }
        return count;
    }
    // Goes round HandleControl, so neither the rules for repeated controls nor the last control
    // play a part.
    void Signal(ControlEvent which) { controlEvents[which]->Set(); }

    int stops = 0, pauses = 0, continues = 0, shutdowns = 0;
    std::vector<uint32_t> userControls;
    // A plain function pointer takes only lambdas without captures, which is why the tables below
    // pass their row through a static variable.
    void (*initAction)(CTestService&) = nullptr;
};

// Handed to ServiceMain as its control thread; it ends at once, so nothing waits on the events in
// the background.
uint32_t NoControlThread(void*) {
    return 0;
}
void NoHandler(uint32_t) {}

class ServiceFramework : public ::testing::Test {
  protected:
    // mkdir makes a single level, so "services" has to come before the service's own directory.
    // The name in HARBOR_SCM_SERVICE is the one CTestService registers with.
    void SetUp() override {
        ::setenv("HARBOR_SYSTEM_DIR", dir.Path().c_str(), 1);
        ::setenv("HARBOR_SCM_SERVICE", kName, 1);
        ::mkdir(dir.File("services").c_str(), 0755);
        ::mkdir(ServiceDir().c_str(), 0755);
    }
    // The environment outlives the fixture, so the next test in the same process would otherwise
    // inherit these values.
    void TearDown() override {
        ::unsetenv("HARBOR_SCM_SERVICE");
        ::unsetenv("HARBOR_SYSTEM_DIR");
    }

    std::string ServiceDir() const { return dir.File("services/") + kName; }
    // Gives one entry for each report. ControlRules deletes the file and then expects 0 entries,
    // so a missing file has to read as empty text.
    std::vector<std::string> History() const {
        std::vector<std::string> lines;
        std::string text = ReadTextFile(ServiceDir() + "/history");
        size_t start = 0;
        // A part without a closing line feed is left out: "a\nb\nc" gives "a" and "b".
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }
    std::string Status() const { return ReadTextFile(ServiceDir() + "/status"); }
    std::string EventLog() const { return ReadTextFile(dir.File("eventlog/Application.log")); }

    // Built with the fixture, before SetUp, and destroyed after TearDown, so its path can be used
    // in both.
    CTempDir dir;
};

// A bare substring search, so callers include the separator that follows a value: "state=1\n" does
// not match "state=16\n".
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(ServiceFramework, ControlRules) {
    using platform::kServicePaused;
    using platform::kServiceRunning;
    constexpr uint32_t kStop = platform::kServiceControlStop;
    constexpr uint32_t kPause = platform::kServiceControlPause;
    constexpr uint32_t kContinue = platform::kServiceControlContinue;
    constexpr uint32_t kInterrogate = platform::kServiceControlInterrogate;
    constexpr uint32_t kShutdown = platform::kServiceControlShutdown;
    struct Case {
        const char* label;
        uint32_t state;
        std::vector<uint32_t> controls;
        // Counts and not flags: pause, continue, pause has to give 2 for pause and 1 for continue.
        uint64_t stop, pause, cont, shutdown;  // signals of each event
        // 0 when no control was remembered, as after a dropped continue.
        uint32_t lastControl;
        size_t reports;  // status reports sent (interrogate re-sends)
    } cases[] = {
        {"a second stop while stopping is dropped",
         kServiceRunning,
         {kStop, kStop},
         1,
         0,
         0,
         0,
         kStop,
         0},
        {"a second pause is dropped", kServiceRunning, {kPause, kPause}, 0, 1, 0, 0, kPause, 0},
        {"continue while running is dropped and not remembered",
         kServiceRunning,
         {kContinue},
         0,
         0,
         0,
         0,
         0,
         0},
        {"continue while paused", kServicePaused, {kContinue}, 0, 0, 1, 0, kContinue, 0},
        {"interrogate does not become the last control",
         kServiceRunning,
         {kPause, kInterrogate, kPause},
         0,
         1,
         0,
         0,
         kPause,
         1},
        {"pause, continue, pause all act",
         kServicePaused,
         {kPause, kContinue, kPause},
         0,
         2,
         1,
         0,
         kPause,
         0},
        {"shutdown", kServiceRunning, {kShutdown, kShutdown}, 0, 0, 0, 1, kShutdown, 0},
        {"stop after pause", kServiceRunning, {kPause, kStop}, 1, 1, 0, 0, kStop, 0},
    };
    // The history file is removed for each row because the report count is taken from its full
    // length.
    for (const Case& c : cases) {
        ::unlink((ServiceDir() + "/history").c_str());
        CTestService service;
        // Has to come before the first control, since HandleControl signals these events and
        // Signals reads them.
        service.CreateControlEvents();
        // Interrogate sends a status report, and a report without a registered handle throws, as
        // StatusWithoutRegistrationIsAnInvalidHandle shows.
        ASSERT_TRUE(service.RegisterHandler(NoHandler)) << c.label;
        service.SetCurrentState(c.state);
        // Nothing takes the events while the controls arrive, so the signals add up in the
        // counters until they are read below.
        for (uint32_t control : c.controls) {
            service.HandleControl(control);
        }
        // Reading resets a counter, so each event is read just once per row.
        EXPECT_EQ(service.Signals(CService::kStopEvent), c.stop) << c.label;
        EXPECT_EQ(service.Signals(CService::kPauseEvent), c.pause) << c.label;
        EXPECT_EQ(service.Signals(CService::kContinueEvent), c.cont) << c.label;
        EXPECT_EQ(service.Signals(CService::kShutdownEvent), c.shutdown) << c.label;
        // In pause, interrogate, pause the second pause is dropped because pause is still the last
        // control. Were interrogate remembered, the pause count would be 2 and not 1.
        EXPECT_EQ(service.LastControl(), c.lastControl) << c.label;
        EXPECT_EQ(History().size(), c.reports) << c.label;
    }
}

TEST_F(ServiceFramework, UserControlsGoToTheirHookOnceEach) {
    CTestService service;
    service.CreateControlEvents();
    // Only a direct repeat is dropped: the second 200 follows a 200 and goes, while the last one
    // follows 201 and reaches the hook again.
    for (uint32_t code : {200u, 200u, 201u, 200u}) {
        service.HandleControl(code);
    }
    EXPECT_EQ(service.userControls, (std::vector<uint32_t>{200, 201, 200}));
}

TEST_F(ServiceFramework, StopWinsOverPauseAndEndsTheControlThread) {
    CTestService service;
    service.CreateControlEvents();
    // Pause is signalled first, so stop wins by rank and not by order of arrival.
    service.Signal(CService::kPauseEvent);
    service.Signal(CService::kStopEvent);
    // A stop is already waiting, so the call returns on this thread without blocking; 0 is its
    // normal end. The pause is left unserved.
    EXPECT_EQ(service.WaitForControls(), 0u);
    EXPECT_EQ(service.stops, 1);
    EXPECT_EQ(service.pauses, 0);
}

TEST_F(ServiceFramework, PauseAndContinueComeBackForMoreUntilShutdown) {
    CTestService service;
    service.CreateControlEvents();
    service.Signal(CService::kContinueEvent);
    // Shutdown ends the loop, yet it is signalled before pause. Both other hooks can reach 1 only
    // if pause and continue are served ahead of it.
    service.Signal(CService::kShutdownEvent);
    service.Signal(CService::kPauseEvent);
    EXPECT_EQ(service.WaitForControls(), 0u);
    EXPECT_EQ(service.pauses, 1);
    EXPECT_EQ(service.continues, 1);
    EXPECT_EQ(service.shutdowns, 1);
    EXPECT_EQ(service.stops, 0);
}

TEST_F(ServiceFramework, PendingStatusNeedsCheckPointAndWaitHint) {
    struct Case {
        const char* label;
        uint32_t checkPoint, waitHint;
        bool refused;
    } cases[] = {
        {"check point 0", 0, 6000, true},
        {"wait hint 0", 1, 0, true},
        {"both 0", 0, 0, true},
        {"unchanged counts as nonzero", kUnchanged, kUnchanged, false},
        {"both set", 2, 6000, false},
    };
    for (const Case& c : cases) {
        ::unlink(dir.File("eventlog/Application.log").c_str());
        // The lambda below cannot capture, but it can use a static. It has to point at the row
        // before ServiceMain calls Init.
        static const Case* current;
        current = &c;
        CTestService service;
        service.initAction = [](CTestService& s) {
            s.SetStatus(platform::kServicePausePending, current->checkPoint, current->waitHint,
                        kUnchanged, 0, 0);
        };
        service.ServiceMain(1, nullptr, NoHandler, NoControlThread);
        // One entry per line: the text's own line feed ends the entry.
        const std::string text =
            "ERROR CService::SetStatus: Pending statuses require a hint and checkpoint\n";
        // Compares both ways, so an accepted row must also leave the text out. The log is deleted
        // per row, or an earlier refusal would be found here.
        EXPECT_EQ(Has(EventLog(), text), c.refused) << c.label << ": " << EventLog();
        // Refused or not, the service ends with code 0.
        EXPECT_TRUE(Has(Status(), "state=1\n")) << c.label;
        EXPECT_TRUE(Has(Status(), "win32ExitCode=0\n")) << c.label;
    }
}

TEST_F(ServiceFramework, RaisedErrorEndsTheServiceWithItsCode) {
    struct Case {
        const char* label;
        uint32_t error;
        const char* logged;
        const char* exitCode;
    } cases[] = {
        {"known error", 10048, "ERROR Listening failed: The address is already in use.\n",
         "win32ExitCode=10048\n"},
        {"unknown error", 4242, "ERROR Listening failed: Unknown error 4242\n",
         "win32ExitCode=4242\n"},
    };
    for (const Case& c : cases) {
        ::unlink(dir.File("eventlog/Application.log").c_str());
        ::unlink((ServiceDir() + "/history").c_str());
        // Carries the row's code into the lambda, which has to stay free of captures.
        static uint32_t error;
        error = c.error;
        CTestService service;
        // The third argument makes ReportError raise instead of returning. Nothing here catches
        // the error, so ServiceMain has to, and it turns the code into the exit code.
        service.initAction = [](CTestService& s) { s.ReportError("Listening", true, true, error); };
        service.ServiceMain(1, nullptr, NoHandler, NoControlThread);
        EXPECT_TRUE(Has(EventLog(), c.logged)) << c.label << ": " << EventLog();
        EXPECT_TRUE(Has(Status(), "state=1\n")) << c.label;
        EXPECT_TRUE(Has(Status(), c.exitCode)) << c.label << ": " << Status();
        // Start pending, stopped at once, and stopped again after clean-up.
        std::vector<std::string> history = History();
        // An assertion that ends the test, because the lines below index entries 0 to 2.
        ASSERT_EQ(history.size(), 3u) << c.label;
        // A history entry holds its fields on one line, parted by spaces, where the status file
        // has one field per line; hence the space after the value.
        EXPECT_TRUE(Has(history[0], "state=2 ")) << c.label;
        EXPECT_TRUE(Has(history[0], "checkPoint=1 waitHint=5000 ")) << c.label;
        EXPECT_TRUE(Has(history[1], "state=1 ")) << c.label;
        EXPECT_TRUE(Has(history[2], "state=1 ")) << c.label;
    }
}

TEST_F(ServiceFramework, ReportErrorWithoutRaiseReturnsTheError) {
    CTestService service;
    // With raise off the error is logged and handed back. No handler is registered, and none is
    // needed, as no status is sent.
    EXPECT_EQ(service.ReportError("Probe", true, false, 5), 5u);
    EXPECT_TRUE(Has(EventLog(), "ERROR Probe failed: Access is denied.\n")) << EventLog();
}

TEST_F(ServiceFramework, StatusWithoutRegistrationIsAnInvalidHandle) {
    CTestService service;
    try {
        // Running is not a pending state, so the zero check point and hint pass that rule and the
        // missing handle is what fails.
        service.SetStatus(platform::kServiceRunning, 0, 0, 3, 0, 0);
        // Reached only if nothing was thrown, a case the catch block alone would let by.
        ADD_FAILURE() << "SetStatus without a handle returned";
    } catch (const CServiceError& e) {
        EXPECT_EQ(e.code, 6u);
    }
    EXPECT_TRUE(Has(EventLog(), "ERROR SetServiceStatus failed: The handle is not valid.\n"))
        << EventLog();
}

// A real processor fault; the undefined-behaviour sanitizer would report
// the store itself and exit instead.
__attribute__((no_sanitize("undefined"))) void StoreThroughNull() {
    // Through a volatile, so the compiler cannot see the null.
    static volatile uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
}

TEST_F(ServiceFramework, ProcessorFaultInInitReportsStoppedWithTheFaultCode) {
    // The fast style forks without starting the program again, so the child keeps this fixture's
    // directory and the parent can read what it wrote. The threadsafe style would run SetUp anew
    // in a directory of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child has to record the stop and still die of the signal. Should ServiceMain return, the
    // _exit(0) gives an ordinary exit, which the predicate rejects.
    EXPECT_EXIT(
        {
            CTestService service;
            service.initAction = [](CTestService&) { StoreThroughNull(); };
            service.ServiceMain(1, nullptr, NoHandler, NoControlThread);
            ::_exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_TRUE(Has(Status(), "state=1\n")) << Status();
    EXPECT_TRUE(Has(Status(), "win32ExitCode=3221225477\n")) << Status();  // 0xC0000005
    // 11 is the number of SIGSEGV on Linux.
    EXPECT_TRUE(Has(History().back(), "fault=11 ")) << History().back();
}

}  // namespace
