#include "platform/timezone.h"

#include <time.h>

#include "platform/clock.h"

namespace platform {

namespace {

// Stepping back a month at a time, a year's worth of tries finds standard
// time in any zone that has it.
constexpr time_t kMonthSeconds = 30 * 24 * 60 * 60;
constexpr int kMonthsTried = 13;

}  // namespace

std::string StandardZoneName() {
    ReloadTimeZone();
    // The name comes with a local time, not from tzname[]: every
    // localtime_r in any thread rewrites that array.
    time_t t = Now();
    struct tm local = LocalTime(t);
    for (int i = 1; i < kMonthsTried && local.tm_isdst > 0; ++i) {
        t -= kMonthSeconds;
        local = LocalTime(t);
    }
    return local.tm_zone != nullptr ? std::string(local.tm_zone) : std::string();
}

}  // namespace platform
