// Calendar time for log lines and Date headers. Each call gives the calling
// thread its own broken-down time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

struct tm LocalTime(time_t t);
// Reads TZ (else /etc/localtime) again for the LocalTime calls that follow.
void ReloadTimeZone();
struct tm UniversalTime(time_t t);
time_t Now();
// Microseconds for measuring how long something took: the monotonic clock
// (never set back), and the calendar clock (comparable with a file's
// modification time). Each is one vDSO call, cheap enough for every message.
int64_t MonotonicUs();
int64_t RealTimeUs();
// strftime into a string (C locale: English day and month names).
std::string FormatTime(const char* format, const struct tm& tm);

}  // namespace platform
