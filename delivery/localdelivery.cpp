#include "delivery/localdelivery.h"

#include "core/mailbox.h"
#include "core/metrics.h"
#include "core/spool.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/fsspace.h"

namespace {

bool PlaceInMailbox(SpoolWatcherContext* context, const std::string& recipient,
                    const std::string& bodyPath, CPendingSyncs* pending) {
    std::string mailbox;
    return PrepareMailbox(*context->site, recipient, mailbox) &&
           DeliverFileToMailbox(*context->site, mailbox, bodyPath,
                                MessageFileName(NameStem(bodyPath)), pending);
}

}  // namespace

DeliveryResult DeliverLocal(SpoolWatcherContext* context, const std::string&,
                            const std::string& recipient, const std::string& bodyPath,
                            CPendingSyncs* pending) {
    // Only this delivery's own failure may say "no room" below.
    platform::SetLastError(platform::kErrorSuccess);
    if (PlaceInMailbox(context, recipient, bodyPath, pending)) {
        metrics::Count(metrics::Counter::kDeliveredLocal);
        metrics::ObserveDeliveryOf(metrics::Histogram::kDeliveryLocal, bodyPath);
        return DeliveryResult::kDelivered;
    }
    // A full disk passes; failing for good would lose the message (a
    // remote sender gets no notice) and the notice could not be written.
    // The mailbox may lie on a file system of its own, nearly full: the
    // failure itself says so, whatever room the home base has.
    const bool later = platform::GetLastError() == platform::kErrorDiskFull ||
                       platform::GetLastError() == platform::kErrorHandleDiskFull ||
                       platform::FileSystemFull(context->site->homeBase);
    metrics::Count(later ? metrics::Counter::kDeliveryDeferred : metrics::Counter::kDeliveryFailed);
    return later ? DeliveryResult::kLater : DeliveryResult::kFailed;
}
