#include "core/dailylog.h"

#include <cstdio>

#include "platform/files.h"

std::string DailyLogName(const struct tm& local) {
    char name[32];
    std::snprintf(name, sizeof name, "%03d%02d%02d.log", local.tm_year, local.tm_mon + 1,
                  local.tm_mday);
    return name;
}

void AppendDailyLogLine(const std::string& directory, const struct tm& local,
                        std::string_view line) {
    std::string path = directory + "/" + DailyLogName(local);
    // No lock: the line goes out in one append, which the system keeps
    // whole against every other writer of the file, so sessions never wait
    // on each other to log.
    platform::File file;
    if (file.Open(path, platform::File::Mode::kAppend, 0640)) {
        file.Write(line);
        file.Close();
    }
}
