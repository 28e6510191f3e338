#include "delivery/localdelivery.h"

#include "core/mailbox.h"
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
        return DeliveryResult::kDelivered;
    }
    // A full disk passes; failing for good would lose the message (a
    // remote sender gets no notice) and the notice could not be written.
    // The mailbox may lie on a file system of its own, nearly full: the
    // failure itself says so, whatever room the home base has.
    if (platform::GetLastError() == platform::kErrorDiskFull ||
        platform::GetLastError() == platform::kErrorHandleDiskFull) {
        return DeliveryResult::kLater;
    }
    return platform::FileSystemFull(context->site->homeBase) ? DeliveryResult::kLater
                                                             : DeliveryResult::kFailed;
}
