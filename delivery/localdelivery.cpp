#include "delivery/localdelivery.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/address.h"
#include "core/mailbox.h"
#include "delivery/remote.h"
#include "platform/error.h"
#include "platform/fileattr.h"
#include "platform/files.h"
#include "platform/fsspace.h"

namespace {

// "B0000000042.msg" for the spool's "B0000000042.MSG" or ".msg".
std::string MessageFileName(const std::string& bodyPath) {
    size_t slash = bodyPath.rfind('/');
    std::string name = slash == std::string::npos ? bodyPath : bodyPath.substr(slash + 1);
    return name.substr(0, name.rfind('.')) + ".msg";
}

}  // namespace

void CPendingSyncs::Add(const std::string& directory) {
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
        directories.push_back(directory);
    }
}

void CPendingSyncs::AddAll(const CPendingSyncs& other) {
    for (const std::string& directory : other.directories) {
        Add(directory);
    }
}

bool CPendingSyncs::SyncAll() {
    // Side by side, the file system commits them together: a batch that
    // touched several mailboxes waits for about one sync, not one per mailbox.
    std::vector<char> results(directories.size(), 0);
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < directories.size(); ++i) {
        try {
            helpers.emplace_back([&, i] { results[i] = platform::SyncDirectory(directories[i]); });
        } catch (const std::system_error&) {
            results[i] = platform::SyncDirectory(directories[i]);
        }
    }
    if (!directories.empty()) {
        results[0] = platform::SyncDirectory(directories[0]);
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }
    directories.clear();
    return std::all_of(results.begin(), results.end(), [](char ok) { return ok != 0; });
}

bool IsLocalRecipient(const SpoolWatcherContext* context, const std::string& recipient) {
    size_t at = recipient.find('@');
    return at != std::string::npos &&
           IsLocalDomain(std::string_view(recipient).substr(at + 1), context->domainName);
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

int PlaceInMailbox(SpoolWatcherContext* context, const std::string& recipient,
                   const std::string& bodyPath, CPendingSyncs* pending) {
    std::string mailbox;
    if (!PrepareMailbox(recipient, *context, mailbox)) {
        return 0;
    }
    const std::string name = MessageFileName(bodyPath);
    const std::string partial = PartialName(mailbox, name);
    // A leftover of an earlier crash would make the link fail.
    platform::RemoveExactFile(partial);
    // The body was synced before the inbound side said "250": a link needs
    // only the directory synced; a copy (across file systems) syncs itself.
    bool placed = platform::LinkFile(bodyPath, partial);
    if (placed) {
        // A link shares the spool file's permission bits.
        if (platform::FileMode(partial) != static_cast<int>(kMessageFileMode) &&
            !platform::SetFileMode(partial, kMessageFileMode)) {
            platform::RemoveExactFile(partial);
            return 0;
        }
    } else {
        placed = platform::CopyFile(bodyPath, partial, kMessageFileMode);
    }
    if (!placed) {
        return 0;
    }
    if (!PlaceWithoutReplacing(*context, mailbox, partial, name)) {
        return 0;
    }
    if (pending != nullptr) {
        pending->Add(mailbox);
        return 1;
    }
    return platform::SyncDirectory(mailbox) ? 1 : 0;
}

}  // namespace

int DeliverLocal(SpoolWatcherContext* context, const std::string&, const std::string& recipient,
                 const std::string& bodyPath, CPendingSyncs* pending) {
    // Only this delivery's own failure may say "no room" below.
    platform::SetLastError(platform::kErrorSuccess);
    if (PlaceInMailbox(context, recipient, bodyPath, pending) != 0) {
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
    return platform::FileSystemFull(context->homeBase) ? kDeliverLater : 0;
}
