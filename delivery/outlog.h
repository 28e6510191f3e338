// The outbound log: one line per relayed transaction (every recipient whose
// delivery reached an exchanger and ran SendMail, whatever the outcome, and
// every exchanger passed over because it is this host itself), in the daily
// files of "<mailRoot>/outlog".
//
// Thread safety: each line is one append by AppendDailyLogLine, so
// concurrent lines never interleave.
// Errors: a file that cannot be opened or written loses the line silently;
// delivery goes on.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "delivery/context.h"
#include "platform/net.h"

// The line exactly as it is written, for the local time `local`. A
// non-empty `refusal` says why no transaction ran with that exchanger; it
// follows the recipient as " (refusal)".
std::string FormatOutboundLogLine(const SpoolWatcherContext& context, const std::string& returnPath,
                                  const std::string& recipient, const std::string& bodyPath,
                                  const std::string& exchangerName, const platform::HostEntry& host,
                                  const struct tm& local, std::string_view refusal = {});

void WriteOutboundLogLine(SpoolWatcherContext* context, const std::string& returnPath,
                          const std::string& recipient, const std::string& bodyPath,
                          const std::string& exchangerName, const platform::HostEntry& host,
                          std::string_view refusal = {});
