#include "core/dailylog.h"

#include <cstdio>
#include <mutex>

#include "platform/files.h"

namespace {

// One lock for every daily log of the process: a line costs one open, one
// write and one close, so writers rarely meet.
std::mutex logLock;

}  // namespace

std::string DailyLogName(const struct tm& local) {
    char name[32];
    std::snprintf(name, sizeof name, "%03d%02d%02d.log", local.tm_year, local.tm_mon + 1,
                  local.tm_mday);
    return name;
}

void AppendDailyLogLine(const std::string& directory, const struct tm& local,
                        std::string_view line) {
    std::string path = directory + "/" + DailyLogName(local);
    std::lock_guard<std::mutex> guard(logLock);
    platform::File file;
    if (file.Open(path, platform::File::Mode::kAppend, 0640)) {
        file.Write(line);
        file.Close();
    }
}
