// The daily logs (inbound, outbound, POP3): files "%03d%02d%02d.log" named
// from the local date (years since 1900), in one directory per log.
// AppendDailyLogLine writes a whole line with one append (a single write to
// a file opened for appending), so lines of concurrent writers never
// interleave and none is lost; a file that cannot be opened loses the line
// silently.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// "%03d%02d%02d.log" for the date of `local`.
std::string DailyLogName(const struct tm& local);

void AppendDailyLogLine(const std::string& directory, const struct tm& local,
                        std::string_view line);
