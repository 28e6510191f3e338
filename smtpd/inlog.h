// Connection filtering (the deny lists) and the inbound log.
//
// The deny lists are shared and read-only after start-up. The inbound log
// has one line per queued message and one at the end of each served
// connection (which is the last message's, if one is still described),
// appended to the daily file
// "%03d%02d%02d.log" in "inlog" under the mail root; lines of concurrent
// connections are serialised by the daily-log writer, so none is lost or
// interleaved. A log file that cannot be opened loses its line silently.
// Thread-safe.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "core/strarray.h"
#include "platform/net.h"
#include "smtpd/connection.h"
#include "smtpd/envelope.h"

// 1 when the client may go on, kSmtpAddressDenied when its address (as the
// socket reports it) equals an entry; a peer that cannot be read passes.
int IsDeniedAddress(const platform::Socket& socket, const CStrArray* denyIpList);

// 1 when the client may go on, kSmtpHostDenied when an entry occurs within
// its name (case-sensitive). No name: never denied.
int IsDeniedHost(const std::optional<std::string>& peerHost, const CStrArray* denyHostList);

// The log line at local time `when`, CR LF included. `lastCode` is the code
// that ended the connection, or kSmtpData for a queued message whose
// connection goes on; that and QUIT show no error.
std::string FormatInboundLogLine(const SmtpConnection& record, const SmtpEnvelope& envelope,
                                 int lastCode, const struct tm& when);

// Appends the line for now to today's file.
void WriteInboundLogLine(const SmtpConnection& record, const SmtpEnvelope& envelope, int lastCode);
