// Our service control manager's database and its refusals, with records
// written by hand where a running service is needed.
#include "platform/scm.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation_testutil.h"
#include "platform/error.h"
#include "platform/process.h"

namespace {

// Exercises the service manager's record database and the error code behind each refusal, with no
// real service running. A fixture gives every test an empty system directory and installs one
// service name in it. Where a test needs a running service it writes the status file itself,
// naming a process that is alive or one that is gone, and then asks the manager. The functions
// answer true or false and leave the reason in the last error, so that has to be read before
// another call can change it.
constexpr const char* kName = "ScmTest";

class ServiceManager : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HARBOR_SYSTEM_DIR", dir.Path().c_str(), 1);
        // The variable above has to be set first, as the database lies below that directory. A
        // failed assertion here skips the test body.
        ASSERT_TRUE(platform::OpenServiceManager(true));
    }
    void TearDown() override { ::unsetenv("HARBOR_SYSTEM_DIR"); }

    // Puts the program in quotes, the form ReadServiceConfig gives back. Service type and start
    // type keep the defaults of ServiceConfig, which the first test reads back.
    bool Install(const std::string& program = "/bin/true") {
        platform::ServiceConfig config;
        config.displayName = "Scm Test";
        config.binaryPathName = "\"" + program + "\"";
        return platform::CreateServiceRecord(kName, config);
    }
    // A status record as a service in state `state` run by `process` leaves.
    void WriteStatus(uint32_t state, uint32_t controls, const platform::ProcessId& process) {
        // Needs an installed service, whose directory takes the file. Pid and start time together
        // say who wrote the record, and the manager believes the state only while that process
        // lives. The exit code is fixed at 0, so any other code a query returns comes from the
        // manager.
        WriteTextFile(platform::ServiceDirectory(kName) + "/status",
                      "serviceType=16\nstate=" + std::to_string(state) +
                          "\ncontrolsAccepted=" + std::to_string(controls) +
                          "\nwin32ExitCode=0\nserviceExitCode=0\ncheckPoint=0\nwaitHint=0\npid=" +
                          std::to_string(process.pid) +
                          "\nstartTime=" + std::to_string(process.startTime) + "\n");
    }
    // For controls that must be refused: one that succeeds fails the test. The last error is
    // cleared first, so a stale code cannot pass for the answer.
    uint32_t Control(uint32_t code) {
        platform::ServiceStatus status;
        platform::SetLastError(0);
        EXPECT_FALSE(platform::SendServiceControl(kName, code, status));
        return platform::GetLastError();
    }

    CTempDir dir;
};

TEST_F(ServiceManager, InstallQueryAndDeleteAStoppedService) {
    EXPECT_FALSE(platform::ServiceExists(kName));
    // A plain "no" also sets the last error, so callers can tell a missing service from other
    // failures.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorServiceDoesNotExist);
    ASSERT_TRUE(Install());
    EXPECT_TRUE(platform::ServiceExists(kName));
    platform::ServiceConfig config;
    ASSERT_TRUE(platform::ReadServiceConfig(kName, config));
    EXPECT_EQ(config.displayName, "Scm Test");
    EXPECT_EQ(config.binaryPathName, "\"/bin/true\"");
    // Install set neither this nor the start type, so both are defaults that went through the
    // record.
    EXPECT_EQ(config.serviceType, platform::kServiceWin32OwnProcess);
    EXPECT_EQ(config.startType, platform::kServiceDemandStart);

    // The same name and configuration again; the existing record is not replaced.
    EXPECT_FALSE(Install());
    EXPECT_EQ(platform::GetLastError(), platform::kErrorServiceExists);

    platform::ServiceStatus status;
    ASSERT_TRUE(platform::QueryServiceStatus(kName, status));
    // Installed but not yet started, a service answers as stopped with code 0 and the query does
    // not fail.
    EXPECT_EQ(status.currentState, platform::kServiceStopped);
    EXPECT_EQ(status.win32ExitCode, 0u);

    EXPECT_EQ(Control(platform::kServiceControlStop), platform::kErrorServiceNotActive);

    ASSERT_TRUE(platform::DeleteServiceRecord(kName));
    EXPECT_FALSE(platform::ServiceExists(kName));
    // Deleting a stopped service takes effect at once, so the second call finds nothing.
    EXPECT_FALSE(platform::DeleteServiceRecord(kName));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorServiceDoesNotExist);
    EXPECT_TRUE(Install()) << "the name is free again";
}

TEST_F(ServiceManager, DeadProcessIsStoppedWithCode1067) {
    ASSERT_TRUE(Install());
    // A pid with a start time no process has: gone without a stopped report.
    platform::ProcessId gone = platform::CurrentProcess();
    // The pid is this test's own and therefore alive; only the start time tells the process that
    // wrote the record from a later one with the same pid.
    gone.startTime += 1;
    WriteStatus(platform::kServiceRunning, 3, gone);
    platform::ServiceStatus status;
    ASSERT_TRUE(platform::QueryServiceStatus(kName, status));
    EXPECT_EQ(status.currentState, platform::kServiceStopped);
    // The record says running with exit code 0. The manager answers stopped with its own code
    // instead, and the accepted controls go from 3 to 0.
    EXPECT_EQ(status.win32ExitCode, platform::kErrorProcessAborted);
    EXPECT_EQ(status.controlsAccepted, 0u);
    EXPECT_EQ(Control(platform::kServiceControlStop), platform::kErrorServiceNotActive);
}

TEST_F(ServiceManager, ControlsTheStatusDoesNotAllow) {
    ASSERT_TRUE(Install());
    // A live process is needed here: with a dead one each row would count as stopped and give
    // kErrorServiceNotActive.
    const platform::ProcessId self = platform::CurrentProcess();
    struct Case {
        const char* label;
        // In controls, 1 allows stop and 2 allows pause, so 3 allows both but not shutdown. The
        // state is judged before these bits: pause while stop pending fails as "cannot accept"
        // although 3 includes pause.
        uint32_t state, controls, control, error;
    } cases[] = {
        {"stop while start pending", platform::kServiceStartPending, 0,
         platform::kServiceControlStop, platform::kErrorServiceCannotAcceptCtrl},
        {"pause while stop pending", platform::kServiceStopPending, 3,
         platform::kServiceControlPause, platform::kErrorServiceCannotAcceptCtrl},
        {"stop not accepted", platform::kServiceRunning, 2, platform::kServiceControlStop,
         platform::kErrorInvalidServiceControl},
        {"pause not accepted", platform::kServiceRunning, 1, platform::kServiceControlPause,
         platform::kErrorInvalidServiceControl},
        {"shutdown not accepted", platform::kServiceRunning, 3, platform::kServiceControlShutdown,
         platform::kErrorInvalidServiceControl},
        {"a reserved code", platform::kServiceRunning, 3, 17,
         platform::kErrorInvalidServiceControl},
        // Allowed, but nobody listens on the control socket.
        {"running without a dispatcher", platform::kServiceRunning, 3,
         platform::kServiceControlStop, platform::kErrorServiceNotActive},
    };
    for (const Case& c : cases) {
        // Replaces the whole record, so no row sees the state of the one before.
        WriteStatus(c.state, c.controls, self);
        EXPECT_EQ(Control(c.control), c.error) << c.label;
    }
}

TEST_F(ServiceManager, DeleteOfARunningServiceMarksItUntilItStops) {
    ASSERT_TRUE(Install());
    WriteStatus(platform::kServiceRunning, 3, platform::CurrentProcess());
    // Succeeds although the service runs: the delete is noted now and carried out later.
    ASSERT_TRUE(platform::DeleteServiceRecord(kName));
    EXPECT_TRUE(platform::ServiceExists(kName)) << "still there while it runs";

    EXPECT_FALSE(platform::DeleteServiceRecord(kName));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorServiceMarkedForDelete);
    EXPECT_FALSE(Install());
    EXPECT_EQ(platform::GetLastError(), platform::kErrorServiceMarkedForDelete);
    // The record still says running, yet the answer is the delete mark and not
    // kErrorServiceAlreadyRunning, so the mark is looked at first.
    EXPECT_FALSE(platform::StartServiceProcess(kName));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorServiceMarkedForDelete);

    WriteStatus(platform::kServiceStopped, 0, platform::CurrentProcess());
    platform::ServiceStatus status;
    // The query still succeeds for the marked service, and after it the name is gone.
    ASSERT_TRUE(platform::QueryServiceStatus(kName, status));
    EXPECT_FALSE(platform::ServiceExists(kName)) << "gone once seen stopped";
}

TEST_F(ServiceManager, StartFailures) {
    struct Case {
        const char* label;
        std::string program;
        uint32_t error;
        // What a later query finds, which can differ from the error of the start: a program that
        // ends without connecting gives a time-out to the caller but leaves kErrorProcessAborted
        // in the record.
        uint32_t recordedExitCode;  // in the status left behind; 0: none
    } cases[] = {
        {"no such program", dir.File("missing"), platform::kErrorFileNotFound, 0},
        {"not executable", dir.File("plain"), platform::kErrorAccessDenied, 0},
        // It never connects to the manager and ends at once.
        {"ends without connecting", "/bin/true", platform::kErrorServiceRequestTimeout,
         platform::kErrorProcessAborted},
    };
    // The table needs only the path, so the file can be written after it, but before the loop. The
    // file "missing" is left uncreated on purpose.
    WriteTextFile(dir.File("plain"), "not a program\n");
    for (const Case& c : cases) {
        // The result is ignored, since the first row has nothing to delete. Later rows need the
        // name free, because Install refuses one that exists.
        platform::DeleteServiceRecord(kName);
        ASSERT_TRUE(Install(c.program)) << c.label;
        platform::SetLastError(0);
        // Each row fails, but at a different point: finding the file, executing it, or waiting for
        // it to connect.
        EXPECT_FALSE(platform::StartServiceProcess(kName)) << c.label;
        EXPECT_EQ(platform::GetLastError(), c.error) << c.label;
        platform::ServiceStatus status;
        ASSERT_TRUE(platform::QueryServiceStatus(kName, status)) << c.label;
        EXPECT_EQ(status.currentState, platform::kServiceStopped) << c.label;
        EXPECT_EQ(status.win32ExitCode, c.recordedExitCode) << c.label;
    }
}

TEST_F(ServiceManager, StartOfARunningServiceIsRefused) {
    ASSERT_TRUE(Install());
    // The live process behind the record is what makes the service count as running, even though
    // the manager did not start it.
    WriteStatus(platform::kServiceRunning, 3, platform::CurrentProcess());
    EXPECT_FALSE(platform::StartServiceProcess(kName));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorServiceAlreadyRunning);
}

TEST_F(ServiceManager, DispatcherOutsideTheManagerFailsAtOnce) {
    ::unsetenv("HARBOR_SCM_SERVICE");
    platform::SetLastError(0);
    // The variable removed above marks a process the manager has started. Without it the
    // dispatcher has nothing to connect to and returns before the empty service function matters.
    EXPECT_FALSE(platform::RunServiceDispatcher({"Test", [](int, char**) {}}));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFailedServiceControllerConnect);
}

TEST_F(ServiceManager, NamesThatAreNotOneDirectoryAreRefused) {
    platform::ServiceConfig config;
    // A name becomes one directory below "services". The empty name and "." would be that
    // directory itself, ".." its parent, and the others a path of several steps.
    for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
        EXPECT_FALSE(platform::CreateServiceRecord(name, config)) << name;
        // Lookups refuse these names too, so ".." is not taken for a service just because such a
        // directory exists.
        EXPECT_FALSE(platform::ServiceExists(name)) << name;
    }
}

}  // namespace
