#include "platform/eventlog.h"

#include <syslog.h>

#include <mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sysconfig.h"

namespace platform {
namespace {

// Serialises the entries of all threads; also guards gIdent, which syslog
// keeps using after openlog.
std::mutex gLogLock;
std::string gIdent;

// One entry is one line: line breaks inside the text (error texts end in
// CR LF) become blanks, trailing ones go.
std::string OneLine(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    for (char& c : line) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return line;
}

}  // namespace

std::string EventLogPath() {
    return SystemDirectory() + "/eventlog/Application.log";
}

void ReportEvent(const std::string& source, const std::string& text, bool isError) {
    const std::string line = OneLine(text);
    const std::string stamp = FormatTime("%Y-%m-%d %H:%M:%S", LocalTime(Now()));
    const std::string entry =
        stamp + " " + source + " " + (isError ? "ERROR" : "INFO") + " " + line + "\n";

    std::lock_guard<std::mutex> hold(gLogLock);
    if (gIdent != source) {
        ::closelog();
        gIdent = source;
        ::openlog(gIdent.c_str(), LOG_PID, LOG_DAEMON);
    }
    ::syslog(isError ? LOG_ERR : LOG_INFO, "%s", line.c_str());

    const std::string systemDir = SystemDirectory();
    MakeDirectory(systemDir);
    MakeDirectory(systemDir + "/eventlog");
    File file;
    if (file.Open(EventLogPath(), File::Mode::kAppend)) {
        file.Write(entry);
        file.Close();
    }
}

}  // namespace platform
