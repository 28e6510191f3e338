#include "platform/timezone.h"

#include <time.h>

#include <mutex>

namespace platform {

std::string StandardZoneName() {
    // tzset and tzname are process-wide state.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    ::tzset();
    return tzname[0] != nullptr ? std::string(tzname[0]) : std::string();
}

}  // namespace platform
