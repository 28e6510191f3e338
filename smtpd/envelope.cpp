/*
 * The recipient vector and recipientCount change together here; capacity for the full list is
 * reserved once and survives Reset, since clear keeps it.
 */
#include "smtpd/envelope.h"

SmtpEnvelope::SmtpEnvelope() {
    recipients.reserve(kMaxRecipients);
}

void SmtpEnvelope::SetReversePath(std::string_view text) {
    reversePath.emplace(text);
}

bool SmtpEnvelope::AddRecipient(std::string_view text) {
    if (IsFull()) {
        return false;
    }
    recipients.emplace_back(text);
    ++recipientCount;
    return true;
}

void SmtpEnvelope::Reset() {
    reversePath.reset();
    recipients.clear();
    recipientCount = 0;
}
