// The inbound log: one line per queued message and one at the end of each
// served connection (which is the last message's, if one is still
// described), appended to the daily file "%03d%02d%02d.log" in "inlog"
// under the mail root. Each line is one append by the daily-log writer, so
// lines of concurrent connections are never lost or interleaved. A log file
// that cannot be opened loses its line silently. Thread-safe.
#pragma once

#include <ctime>
#include <string>

#include "smtpd/commands.h"
#include "smtpd/connection.h"
#include "smtpd/envelope.h"

// The number the log writes for the result that ended a connection
// (" err=%d "); these numbers are part of the file format.
int InboundLogCode(SmtpResult result);

// The log line at local time `when`, CR LF included. `last` is the result
// that ended the connection, or kData for a queued message whose
// connection goes on; that and QUIT show no error.
std::string FormatInboundLogLine(const SmtpConnection& record, const SmtpEnvelope& envelope,
                                 SmtpResult last, const struct tm& when);

// Where `spent` says the envelope still describes a queued message of a
// connection that goes on: writes its line and clears the envelope and the
// flag for the next transaction. Otherwise nothing.
void EndSpentTransaction(const SmtpConnection& record, SmtpEnvelope& envelope, bool& spent);

// Appends the line for now to today's file.
void WriteInboundLogLine(const SmtpConnection& record, const SmtpEnvelope& envelope,
                         SmtpResult last);
