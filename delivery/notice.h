// The delivery-failure notice: a short message in Japanese (Shift-JIS),
// written straight into the sender's mailbox as "B%010d_%03d.msg" (message
// number, the recipient's ordinal in its envelope).
//
// Only a local account gets one: the return path's domain is the local
// domain and its local part an account name. Like a delivery, the file
// appears only when complete and is synced. Thread-safe (reads the zone
// name under a lock of the platform layer).
#pragma once

#include <ctime>
#include <string>

#include "delivery/context.h"

// 1 when the notice is in the mailbox; 0 when the sender is not a local
// account (nothing is created) or the file cannot be made.
int WriteFailureNotice(SpoolWatcherContext* context, const std::string& returnPath,
                       const std::string& recipient, const std::string& noticeName);

// The notice's bytes for a time broken down as UTC and the local zone's
// standard-time name (which the Date line shows, though the time is UTC).
std::string FormatFailureNotice(const struct tm& utc, const std::string& zoneName,
                                const std::string& domainName, const std::string& returnPath,
                                const std::string& recipient);
