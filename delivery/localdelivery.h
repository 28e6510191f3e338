// Delivery of one recipient into its mailbox.
//
// A delivered file appears in the mailbox only when complete (the mailbox
// module's DeliverFileToMailbox), and the mailbox directory is synced, so
// the delivery survives a crash once the result is kDelivered. Only an
// account of the user list gets mail: another local part fails with a
// notice, and no home is made for it. Runs on the spool watcher thread.
// Errors: every failure (refused local part, a directory or file that
// cannot be made, a missing body file) is kFailed, a full disk kLater.
#pragma once

#include <string>

#include "core/mailbox.h"
#include "delivery/context.h"

// What became of one recipient.
enum class DeliveryResult {
    kDelivered,
    kFailed,  // for good: the sender gets a notice
    // The mailboxes' file system is full: nothing is lost and no notice
    // written; the recipient waits in the spool and is tried again at the
    // next scan.
    kLater,
};

// Puts the body file into the recipient's mailbox as "B%010d.msg" (the body
// path's base name). With `pending`, it leaves its directory's sync to the
// caller (durable once pending->SyncAll() succeeds); without it, it syncs
// itself.
DeliveryResult DeliverLocal(SpoolWatcherContext* context, const std::string& returnPath,
                            const std::string& recipient, const std::string& bodyPath,
                            CPendingSyncs* pending = nullptr);
