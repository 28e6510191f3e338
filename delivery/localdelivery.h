// Delivery of one recipient: locally into its mailbox, or relayed.
//
// A delivered file appears in the mailbox only when complete: a hard link to
// the spool body file (or, across file systems, a copy) under a name outside
// "*.msg", then renamed into place without replacing anything (a name that
// holds another message makes it take a fresh number; see
// PlaceWithoutReplacing), and the mailbox directory synced, so the delivery
// survives a crash once the result is kDelivered. Only an account of the
// user list gets mail: another local part fails with a notice, and no home
// is made for it. Runs on the spool watcher thread; the mailbox directories are
// shared with POP3 threads without locks, which the rename makes safe.
// Errors: every failure (refused local part, a directory or file that
// cannot be made, a missing body file) is kFailed, a full disk kLater.
#pragma once

#include <string>
#include <vector>

#include "core/records.h"

// Mailbox directories whose new entries still wait for their sync, so a
// batch of deliveries needs one sync per directory instead of one per
// message. Belongs to one thread.
class CPendingSyncs {
  public:
    void Add(const std::string& directory);
    void AddAll(const CPendingSyncs& other);
    bool Empty() const { return directories.empty(); }
    // Syncs each directory once and forgets them all; false when one failed.
    bool SyncAll();

  private:
    std::vector<std::string> directories;
};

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
