// The name of the host's local time zone.
//
// Read anew at each call (TZ, else /etc/localtime), under the lock that
// LocalTime takes, so it is safe from several threads.
#pragma once

#include <string>

namespace platform {

// The local zone's name in standard time ("JST", "CET", "UTC"), as the C
// library reports it for %Z of a local time outside daylight saving.
std::string StandardZoneName();

}  // namespace platform
