// What the SMTP ports count for the metrics endpoint (core/metrics.h): the
// connections, the texts queued or refused with their intake latency, and
// the refusals that end a connection. One call at each point where a
// session learns the outcome. Thread-safe (relaxed atomic counters).
#pragma once

#include <cstdint>

#include "smtpd/commands.h"
#include "smtpd/intake.h"

enum class SmtpListener { kSmtp, kSubmission, kSmtps };

void CountSmtpConnection(SmtpListener listener);
// The result that ended a session: a deny list, a refused sender, an
// unknown recipient or relaying refused counts as a refusal of its kind;
// every other result counts nothing.
void CountSessionEnd(SmtpResult result);
// A text's outcome once its reply is on its way: queued, with the time
// since endOfDataUs (platform::MonotonicUs at its final "."), or refused by
// its reason. kNoInput counts nothing.
void CountTextOutcome(SmtpListener listener, TextOutcome outcome, int64_t endOfDataUs);
