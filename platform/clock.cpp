#include "platform/clock.h"

#include <locale.h>
#include <time.h>

#include <mutex>

namespace platform {

namespace {

// The C library keeps one time-zone state for the process and guards it
// with a lock of its own; taking ours too costs nothing and lets
// ThreadSanitizer see the order of the threads that touch it.
std::mutex& ZoneLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

namespace {

int64_t ClockUs(clockid_t clock) {
    struct timespec now {};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

int64_t MonotonicUs() {
    return ClockUs(CLOCK_MONOTONIC);
}

int64_t RealTimeUs() {
    return ClockUs(CLOCK_REALTIME);
}

struct tm LocalTime(time_t t) {
    struct tm result = {};
    std::lock_guard<std::mutex> guard(ZoneLock());
    localtime_r(&t, &result);
    return result;
}

void ReloadTimeZone() {
    std::lock_guard<std::mutex> guard(ZoneLock());
    ::tzset();
}

struct tm UniversalTime(time_t t) {
    struct tm result = {};
    gmtime_r(&t, &result);
    return result;
}

time_t Now() {
    return ::time(nullptr);
}

namespace {

// Log lines and Date headers need English names whatever the process locale.
locale_t CLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

std::string FormatTime(const char* format, const struct tm& tm) {
    // strftime returns 0 both for "too small" and for an empty result, so
    // grow a few times and then give up with what an empty format gives.
    for (size_t size = 128; size <= 8192; size *= 4) {
        std::string out(size, '\0');
        size_t n = CLocale() != static_cast<locale_t>(0)
                       ? strftime_l(out.data(), out.size(), format, &tm, CLocale())
                       : strftime(out.data(), out.size(), format, &tm);
        if (n > 0 || format[0] == '\0') {
            out.resize(n);
            return out;
        }
    }
    return std::string();
}

}  // namespace platform
