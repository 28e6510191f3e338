// The process entry: one executable is both the mail service and the tool
// that installs and controls it.
#include "core/mailservice.h"
#include "platform/scm.h"
#include "service/commands.h"
#include "service/service.h"

namespace {

constexpr const char* kServiceName = "Harbor";
constexpr const char* kDisplayName = "Harbor Post Keeper";
constexpr const char* kDispatchName = "HarborHost";

}  // namespace

int main(int argc, char** argv) {
    if (RunCommandSwitch(argc, argv, ServiceNames{kServiceName, kDisplayName})) {
        return 0;
    }
    CMailService service(kServiceName, kDisplayName, platform::kServiceWin32OwnProcess);
    // The result is not examined: from a console the dispatcher fails at
    // once, and the process ends quietly.
    platform::RunServiceDispatcher(platform::ServiceTableEntry{kDispatchName, ServiceMainEntry});
    return 0;
}
