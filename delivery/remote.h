// Remote delivery: relays one recipient to its domain's mail exchanger.
#pragma once

#include <string>

#include "core/records.h"

// 1 when the exchanger accepted the message with 250; 0 on every failure
// (no name server, no answer, no exchanger, a refusal), which gets the
// sender a notice.
int DeliverRemote(SpoolWatcherContext* context, const std::string& returnPath,
                  const std::string& recipient, const std::string& bodyPath);
