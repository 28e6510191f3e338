// Calendar time for log lines and Date headers. Each call gives the calling
// thread its own broken-down time.
#pragma once

#include <ctime>
#include <string>

namespace platform {

struct tm LocalTime(time_t t);
// Reads TZ (else /etc/localtime) again for the LocalTime calls that follow.
void ReloadTimeZone();
struct tm UniversalTime(time_t t);
time_t Now();
// strftime into a string (C locale: English day and month names).
std::string FormatTime(const char* format, const struct tm& tm);

}  // namespace platform
