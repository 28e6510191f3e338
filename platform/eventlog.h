// The application event log: syslog (facility daemon, the source as ident)
// and one line per entry appended to $HARBOR_SYSTEM_DIR/eventlog/
// Application.log: local time, source, ERROR or INFO, text. Safe from several
// threads; a failure to write loses the entry silently.
#pragma once

#include <string>

namespace platform {

void ReportEvent(const std::string& source, const std::string& text, bool isError);

// The event log file's path (for tests and the administrator).
std::string EventLogPath();

}  // namespace platform
