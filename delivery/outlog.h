// The outbound log: one line per recipient per relaying attempt, in the
// daily files of "<mailRoot>/outlog".
//
// A delivered recipient's line is the one it always was:
//   <BODY@DOMAIN> sent on[04/May/2026:12:34:56] ADDRESS EXCHANGER from SENDER to RECIPIENT
// A refused or deferred one has "refused on" or "deferred on" instead of
// "sent on", and the exchanger's reply (or why there was none) in brackets
// at its end: "... to RECIPIENT (550 5.1.1 no such user)". ADDRESS and
// EXCHANGER are "-" when no exchanger was reached (the name servers did not
// answer, say). BODY is the spool body path with the extension ".msg" in
// small letters, as the queue runner names it, whatever case the file has.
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
#include "delivery/remote.h"

// What the line says of one recipient's attempt.
struct OutboundLogEntry {
    std::string returnPath;
    std::string recipient;
    std::string bodyPath;
    std::string exchangerName;  // empty: none reached
    std::string address;        // the exchanger's address as text; empty: none
    RemoteOutcome outcome = RemoteOutcome::kDelivered;
    std::string reply;  // refused or deferred: the reply or the reason
};

// The line exactly as it is written, for the local time `local`.
std::string FormatOutboundLogLine(const SpoolWatcherContext& context, const OutboundLogEntry& entry,
                                  const struct tm& local);

void WriteOutboundLogLine(SpoolWatcherContext* context, const OutboundLogEntry& entry);
