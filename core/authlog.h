// The line every failed login leaves in the event log, on every service
// that checks passwords, in one form that fail2ban can match:
//   authentication failed: service=<service> address=<ip> user=<name>
// The password never appears. The user name is the client's, so it is
// sanitised: bytes outside printable ASCII, blanks among them, become "?",
// and it is cut to kMaxLoggedUserNameLength bytes ("..." marks a cut); an
// empty name is logged as "-". Being last and blank-free, it cannot forge
// the address a filter reads.
//
// Thread safety: safe from any thread; SetAuthLogSource is called once at
// start-up, before any connection. Errors: a line that cannot be written is
// lost silently, as every event log entry is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/net.h"

constexpr std::string_view kAuthServiceSubmission = "smtp-submission";
constexpr std::string_view kAuthServicePop3 = "pop3";

// Enough for any account name with a domain; more only fills the log.
constexpr size_t kMaxLoggedUserNameLength = 64;

// The source the lines are logged under: the service's display name.
// Until set, "Harbor".
void SetAuthLogSource(const std::string& source);

std::string SanitiseLoggedUserName(std::string_view name);

// The line's text, as written (without time stamp and source).
std::string FormatAuthFailure(std::string_view service, const platform::IpAddress& address,
                              std::string_view user);

// Writes the line to the event log, as an INFO entry: a wrong password is
// the client's mistake, not the service's.
void ReportAuthFailure(std::string_view service, const platform::IpAddress& address,
                       std::string_view user);
