/*
 * Sends one recipient to a mailbox here or on to its domain's exchanger, as the site's recipient
 * table answers for the domain; both functions split the address and ask the same question, so
 * they agree on what is local.
 */
#include "delivery/router.h"

#include "core/address.h"
#include "core/recipients.h"
#include "delivery/remote.h"

bool IsLocalRecipient(const SpoolWatcherContext* context, const std::string& recipient) {
    MailAddress parts = SplitAddress(recipient);
    return parts.hasDomain && RecipientsOf(*context->site)->IsLocalDomain(parts.domain);
}

DeliveryResult DeliverToRecipient(SpoolWatcherContext* context, const std::string& returnPath,
                                  const std::string& recipient, const std::string& bodyPath,
                                  CPendingSyncs* pending) {
    MailAddress parts = SplitAddress(recipient);
    if (!parts.hasDomain) {
        return DeliveryResult::kFailed;
    }
    if (RecipientsOf(*context->site)->IsLocalDomain(parts.domain)) {
        return DeliverLocal(context, returnPath, recipient, bodyPath, pending);
    }
    // Until the queue keeps deferred recipients, they fail as refused ones do.
    std::vector<RecipientOutcome> outcomes =
        DeliverRemote(context, returnPath, {recipient}, bodyPath);
    // One recipient went in, so the front outcome is its own; an empty list counts as failed.
    return !outcomes.empty() && outcomes.front().outcome == RemoteOutcome::kDelivered
               ? DeliveryResult::kDelivered
               : DeliveryResult::kFailed;
}
