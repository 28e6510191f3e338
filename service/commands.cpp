/*
 * Carries out one administrative command given in the process's arguments and prints the outcome
 * to standard output. RunCommandSwitch offers the arguments to the deliverability switches first,
 * then searches its own table and runs at most one handler. The service handlers open the service
 * manager before they touch a record, and a step that fails prints its error and ends the command,
 * so each later step may rely on the earlier ones. The queue handlers need no manager: they work
 * on the spool directory below the executable's own.
 */
#include "service/commands.h"

#include <cstdio>
#include <string_view>

#include "core/address.h"
#include "core/spool.h"
#include "delivery/queue.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/scm.h"
#include "service/deliverability.h"
#include "service/takeover.h"

namespace {

// Pause before the first status query of a start.
constexpr int kStartSettleMs = 500;
// A wait hint is slept at most this long per poll, so a damaged status
// record cannot hang the start command.
constexpr uint32_t kMaxHintSleepMs = 60000;

void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
}

// On false the message is already printed, so a caller has nothing left to do but return.
bool QueryOrPrint(const std::string& name, platform::ServiceStatus& status) {
    if (!platform::QueryServiceStatus(name, status)) {
        // The query's failure is reported with error 1, not the last error.
        PrintError("QueryServiceStatus", 1);
        return false;
    }
    return true;
}

using CommandFunction = void (*)(const ServiceNames& names);

// The spool beside the executable, as the service lays it out.
std::string SpoolOfThisInstallation() {
    // Joined without a separator, here and for the key directory, so ExecutableDirectory has to
    // end in a slash.
    return platform::ExecutableDirectory() + "Mail/" + std::string(kSpoolDirectoryName);
}

// `text` is compared with a lowercased argument, so it must be lower case itself: an entry "-Stop"
// would never match.
struct CommandSwitch {
    const char* text;
    CommandFunction run;
};

// In the order in which the switches are sought.
const CommandSwitch kCommandSwitches[] = {
    {"-install",
     [](const ServiceNames& n) {
         // InstallService reports nothing back, so the account is prepared even when the record
         // existed already or could not be created.
         InstallService(n, platform::kServiceWin32OwnProcess, platform::kServiceDemandStart,
                        nullptr, nullptr, nullptr);
         // After the record, so that its directory is taken over too.
         PrepareServiceAccount(n.serviceName);
     }},
    {"-remove", [](const ServiceNames& n) { RemoveService(n); }},
    {"-start", [](const ServiceNames& n) { StartInstalledService(n.serviceName); }},
    {"-stop",
     [](const ServiceNames& n) {
         ControlInstalledService(n.serviceName, platform::kServiceControlStop);
     }},
    {"-pause",
     [](const ServiceNames& n) {
         ControlInstalledService(n.serviceName, platform::kServiceControlPause);
     }},
    {"-continue",
     [](const ServiceNames& n) {
         ControlInstalledService(n.serviceName, platform::kServiceControlContinue);
     }},
    // The queue's tools: neither name holds one of the six above, nor does
    // any of those hold either, so the substring search keeps them apart.
    {"-queue", [](const ServiceNames&) { ListQueue(); }},
    {"-flush", [](const ServiceNames&) { FlushQueue(); }},
};

}  // namespace

void ListQueue() {
    Print(DescribeQueue(SpoolOfThisInstallation(), static_cast<int64_t>(platform::Now())));
}

void FlushQueue() {
    if (RequestFlush(SpoolOfThisInstallation())) {
        Print(
            "Flush requested: every deferred recipient is tried again now (by a stopped "
            "service at its next start)\n");
    } else {
        PrintError("Flush", platform::GetLastError());
    }
}

// Callers pass GetLastError() as the argument, so the code is read before any output here could
// change it. A code without a text is shown in bare hexadecimal: 1066 would end in "Unknown error
// 42a".
uint32_t PrintError(const char* name, uint32_t error) {
    if (auto text = platform::ErrorText(error)) {
        Print(std::string(name) + " failed: " + *text + "\n");
    } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", error);
        Print(std::string(name) + " failed: Unknown error " + hex + "\n");
    }
    return error;
}

bool IsServiceInstalled(const std::string& name) {
    // A manager that cannot be opened counts as "not installed"; InstallService then goes on to
    // its own open, which prints the reason.
    return platform::OpenServiceManager(false) && platform::ServiceExists(name);
}

void InstallService(const ServiceNames& names, uint32_t serviceType, uint32_t startType,
                    const char* /*dependencies*/, const char* account, const char* /*password*/) {
    // An existing record is left as it is, without a message: a changed path or start type takes
    // effect only after a removal and a new install.
    if (IsServiceInstalled(names.serviceName)) {
        return;
    }
    if (!platform::OpenServiceManager(true)) {
        PrintError("OpenSCManager", platform::GetLastError());
        return;
    }
    platform::ServiceConfig config;
    config.displayName = names.displayName;
    // The quotes keep a path that contains blanks together as one program name.
    config.binaryPathName = "\"" + platform::ExecutablePath() + "\"";
    config.serviceType = serviceType;
    config.startType = startType;
    config.errorControl = platform::kServiceErrorNormal;
    config.account = account != nullptr ? account : "";
    if (platform::CreateServiceRecord(names.serviceName, config)) {
        Print(names.serviceName + " Created\n");
    } else {
        PrintError("CreateService", platform::GetLastError());
    }
}

// Deletes the record without sending the service a stop control first.
void RemoveService(const ServiceNames& names) {
    if (!platform::OpenServiceManager(false)) {
        PrintError("OpenSCManager", platform::GetLastError());
        return;
    }
    if (!platform::ServiceExists(names.serviceName)) {
        PrintError("OpenService", platform::GetLastError());
        return;
    }
    if (platform::DeleteServiceRecord(names.serviceName)) {
        Print(names.serviceName + " removed\n");
    } else {
        PrintError("DeleteService", platform::GetLastError());
    }
}

// Launches the process, then polls until it runs or stops making progress. Progress means a check
// point higher than at the previous poll: with check points 1, 2, 2 the first round goes on and
// the second gives up, leaving only the "StartService Success" line printed.
void StartInstalledService(const std::string& name) {
    if (!platform::OpenServiceManager(false)) {
        PrintError("OpenSCManager", platform::GetLastError());
        return;
    }
    if (!platform::ServiceExists(name)) {
        PrintError("OpenService", platform::GetLastError());
        return;
    }
    if (!platform::StartServiceProcess(name)) {
        PrintError("StartService", platform::GetLastError());
        return;
    }
    platform::SleepMs(kStartSettleMs);
    // Tells only that the launch worked, not that the service runs. It is flushed because the
    // polling below may sleep for a long time.
    Print("StartService Success\r\n");
    std::fflush(stdout);
    platform::ServiceStatus status;
    if (!QueryOrPrint(name, status)) {
        return;
    }
    while (status.currentState != platform::kServiceRunning) {
        // Saved before the next query overwrites `status`.
        uint32_t lastCheckPoint = status.checkPoint;
        // The cap is applied while the hint is still unsigned; a hint of 0xFFFFFFFF cast first
        // could turn negative. A hint of 0 asks for no pause, so the next query follows at once.
        platform::SleepMs(static_cast<int>(std::min(status.waitHint, kMaxHintSleepMs)));
        if (!QueryOrPrint(name, status)) {
            return;
        }
        // Tested before the check point, since a service that has reached the running state may
        // report 0 there, which would look like a stall.
        if (status.currentState == platform::kServiceRunning) {
            break;
        }
        if (status.checkPoint <= lastCheckPoint) {
            return;  // no progress: the start ended without running
        }
    }
    Print(name + " started successfully.\n");
    std::fflush(stdout);
}

// Prints only failures; a control that was accepted gives no output. The returned status is not
// examined, and no wait for the new state is added here.
void ControlInstalledService(const std::string& name, uint32_t code) {
    if (!platform::OpenServiceManager(false)) {
        PrintError("OpenSCManager", platform::GetLastError());
        return;
    }
    if (!platform::ServiceExists(name)) {
        PrintError("OpenService", platform::GetLastError());
        return;
    }
    platform::ServiceStatus status;
    if (!platform::SendServiceControl(name, code, status)) {
        PrintError("ControlService", platform::GetLastError());
    }
}

bool RunCommandSwitch(int argc, char** argv, const ServiceNames& names) {
    // First: their arguments (a selector) may hold another switch's text.
    if (RunDeliverabilitySwitch(argc, argv)) {
        return true;
    }
    // The switches form the outer loop, so the table's order decides and not the order of the
    // arguments: "-stop -install" installs. Since the match is a substring, "--Install" works as
    // well.
    for (const CommandSwitch& command : kCommandSwitches) {
        for (int i = 1; i < argc; ++i) {
            if (AsciiLowered(argv[i]).find(command.text) != std::string::npos) {
                command.run(names);
                std::fflush(stdout);
                return true;
            }
        }
    }
    return false;
}
