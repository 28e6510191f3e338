/*
 * Maps what a session has learned (its listener, its end result, the fate of a text) onto metrics
 * counters, and records a latency for queued texts. Nothing is remembered between calls, so the
 * caller must make each call once per event; a second call counts twice.
 */
#include "smtpd/smtpmetrics.h"

#include "core/metrics.h"
#include "platform/clock.h"

void CountSmtpConnection(SmtpListener listener) {
    switch (listener) {
        case SmtpListener::kSmtp:
            metrics::Count(metrics::Counter::kConnectionSmtp);
            break;
        case SmtpListener::kSubmission:
            metrics::Count(metrics::Counter::kConnectionSubmission);
            break;
        case SmtpListener::kSmtps:
            metrics::Count(metrics::Counter::kConnectionSmtps);
            break;
    }
}

// Both deny results share one counter, so the metric cannot tell them apart. The default branch
// takes the results that are no refusal; a new refusing result needs a case of its own here, or it
// passes uncounted.
void CountSessionEnd(SmtpResult result) {
    switch (result) {
        case SmtpResult::kHostDenied:
        case SmtpResult::kAddressDenied:
            metrics::Count(metrics::Counter::kRefusedDenied);
            break;
        case SmtpResult::kMailRefused:
            metrics::Count(metrics::Counter::kRefusedSender);
            break;
        case SmtpResult::kNoSuchUser:
            metrics::Count(metrics::Counter::kRefusedRecipient);
            break;
        case SmtpResult::kRcptRefused:
            metrics::Count(metrics::Counter::kRefusedRelay);
            break;
        default:
            break;
    }
}

void CountTextOutcome(SmtpListener listener, TextOutcome outcome, int64_t endOfDataUs) {
    switch (outcome) {
        case TextOutcome::kQueued:
            // endOfDataUs must come from the same monotonic clock: 5000000 at the final "." and
            // 5012000 now records 12000. The refused outcomes never read it.
            metrics::Observe(metrics::Histogram::kIntake, platform::MonotonicUs() - endOfDataUs);
            metrics::Count(listener == SmtpListener::kSmtp ? metrics::Counter::kAcceptedSmtp
                           : listener == SmtpListener::kSubmission
                               ? metrics::Counter::kAcceptedSubmission
                               : metrics::Counter::kAcceptedSmtps);
            break;
        case TextOutcome::kTooLarge:
            metrics::Count(metrics::Counter::kRefusedSize);
            break;
        case TextOutcome::kLooping:
            metrics::Count(metrics::Counter::kRefusedLoop);
            break;
        case TextOutcome::kNotStored:
            metrics::Count(metrics::Counter::kRefusedStorage);
            break;
        case TextOutcome::kNoInput:
            break;
    }
}
