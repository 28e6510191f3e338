#include "delivery/localdelivery.h"

#include "core/address.h"
#include "core/mailbox.h"
#include "core/spool.h"
#include "delivery/remote.h"
#include "platform/error.h"
#include "platform/fileattr.h"
#include "platform/files.h"
#include "platform/fsspace.h"

bool IsLocalRecipient(const SpoolWatcherContext* context, const std::string& recipient) {
    size_t at = recipient.find('@');
    return at != std::string::npos &&
           IsLocalDomain(std::string_view(recipient).substr(at + 1), context->site->domainName);
}

int DeliverToRecipient(SpoolWatcherContext* context, const std::string& returnPath,
                       const std::string& recipient, const std::string& bodyPath,
                       CPendingSyncs* pending) {
    size_t at = recipient.find('@');
    if (at == std::string::npos) {
        return 0;
    }
    int result = IsLocalRecipient(context, recipient)
                     ? DeliverLocal(context, returnPath, recipient, bodyPath, pending)
                     : DeliverRemote(context, returnPath, recipient, bodyPath);
    if (result == kDeliverLater) {
        return kDeliverLater;
    }
    return result != 0 ? 1 : 0;
}

namespace {

bool PlaceInMailbox(SpoolWatcherContext* context, const std::string& recipient,
                    const std::string& bodyPath, CPendingSyncs* pending) {
    std::string mailbox;
    return PrepareMailbox(*context->site, recipient, mailbox) &&
           DeliverFileToMailbox(*context->site, mailbox, bodyPath,
                                MessageFileName(NameStem(bodyPath)), pending);
}

}  // namespace

int DeliverLocal(SpoolWatcherContext* context, const std::string&, const std::string& recipient,
                 const std::string& bodyPath, CPendingSyncs* pending) {
    // Only this delivery's own failure may say "no room" below.
    platform::SetLastError(platform::kErrorSuccess);
    if (PlaceInMailbox(context, recipient, bodyPath, pending)) {
        return 1;
    }
    // A full disk passes; failing for good would lose the message (a
    // remote sender gets no notice) and the notice could not be written.
    // The mailbox may lie on a file system of its own, nearly full: the
    // failure itself says so, whatever room the home base has.
    if (platform::GetLastError() == platform::kErrorDiskFull ||
        platform::GetLastError() == platform::kErrorHandleDiskFull) {
        return kDeliverLater;
    }
    return platform::FileSystemFull(context->site->homeBase) ? kDeliverLater : 0;
}
