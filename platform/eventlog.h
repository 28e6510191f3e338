// The application event log: syslog (facility daemon, the source as ident)
// and one line per entry appended to $HARBOR_SYSTEM_DIR/eventlog/
// Application.log: local time, source, ERROR or INFO, text. Under systemd,
// when standard error is the journal ($JOURNAL_STREAM names it), each entry
// goes there instead of to syslog, as one line with its severity ("<3>" for
// ERROR, "<6>" for INFO); the file stays as it is. Safe from several
// threads; a failure to write loses the entry silently.
#pragma once

#include <string>

namespace platform {

void ReportEvent(const std::string& source, const std::string& text, bool isError);

// The event log file's path (for tests and the administrator).
std::string EventLogPath();

}  // namespace platform
