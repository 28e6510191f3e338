// The process entry: one executable is both the mail service and the tool
// that installs and controls it.
#include <string_view>

#include "platform/passwordhelper.h"
#include "platform/privilege.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "service/commands.h"
#include "service/mailservice.h"
#include "service/service.h"

namespace {

constexpr const char* kServiceName = "Harbor";
constexpr const char* kDisplayName = "Harbor Post Keeper";
constexpr const char* kDispatchName = "HarborHost";

}  // namespace

int main(int argc, char** argv) {
    // The password helper, which the service starts itself; it refuses to
    // run without the sockets it is handed.
    if (argc == 2 && std::string_view(argv[1]) == platform::kHelperSwitch) {
        return platform::RunPasswordHelperProcess();
    }
    if (RunCommandSwitch(argc, argv, ServiceNames{kServiceName, kDisplayName})) {
        return 0;
    }
    // Not destroyed once the service ran (the process ends at once below):
    // after an error its control thread still waits with a pointer to it.
    static CMailService service(kServiceName, kDisplayName, platform::kServiceWin32OwnProcess);
    service.SetPrivilegePolicy(CMailService::PrivilegePolicy::kDropWhenRoot);
    // Before the first thread, so that every thread of the service has it
    // (it is kept per thread) and nothing it runs gains privileges. Only
    // for root: run by another user nothing changes (PAM may need its
    // set-group-id helper then).
    if (platform::RunningAsRoot()) {
        platform::ForbidPrivilegeGain();
    }
    // The result tells only whether the service ran: from a console the
    // dispatcher fails at once, and the process ends quietly.
    if (platform::RunServiceDispatcher(
            platform::ServiceTableEntry{kDispatchName, ServiceMainEntry})) {
        // Connection threads are not waited for: they end with the process,
        // before any static object they use is destroyed under them.
        platform::ExitProcess(0);
    }
    return 0;
}
