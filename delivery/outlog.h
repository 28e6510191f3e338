// The outbound log: one line per relayed transaction (every recipient whose
// delivery reached an exchanger and ran SendMail, whatever the outcome), in
// the daily files of "<mailRoot>/outlog".
//
// Thread safety: lines go through AppendDailyLogLine, which serialises
// writers, so concurrent lines never interleave.
// Errors: a file that cannot be opened or written loses the line silently;
// delivery goes on.
#pragma once

#include <ctime>
#include <string>

#include "core/records.h"
#include "platform/net.h"

// The line exactly as it is written, for the local time `local`.
std::string FormatOutboundLogLine(const SpoolWatcherContext& context, const std::string& returnPath,
                                  const std::string& recipient, const std::string& bodyPath,
                                  const std::string& exchangerName, const platform::HostEntry& host,
                                  const struct tm& local);

void WriteOutboundLogLine(SpoolWatcherContext* context, const std::string& returnPath,
                          const std::string& recipient, const std::string& bodyPath,
                          const std::string& exchangerName, const platform::HostEntry& host);
