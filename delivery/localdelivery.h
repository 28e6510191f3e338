// Delivery of one recipient: locally into its mailbox, or relayed.
//
// A delivered file appears in the mailbox only when complete (the mailbox
// module's DeliverFileToMailbox), and the mailbox directory is synced, so
// the delivery survives a crash once the result is 1. Only an account of
// the user list gets mail: another local part fails with a notice, and no
// home is made for it. Runs on the spool watcher thread.
// Errors: every failure (refused local part, a directory or file that
// cannot be made, a missing body file) is 0.
#pragma once

#include <string>

#include "core/mailbox.h"
#include "delivery/context.h"

// True when `recipient` is delivered locally: its domain (the text after
// the first "@") is the local domain, ASCII case ignored, or the local
// domain is empty. No "@": false.
bool IsLocalRecipient(const SpoolWatcherContext* context, const std::string& recipient);

// With `pending`, a local delivery leaves its directory's sync to the caller
// (durable once pending->SyncAll() succeeds); without it, it syncs itself.

// A local delivery that failed while the mailboxes' file system is full:
// nothing is lost and no notice written; the recipient waits in the spool
// and is tried again at the next scan.
constexpr int kDeliverLater = -1;

// 1 delivered, 0 failed, kDeliverLater. Local when the domain (the text
// after the first "@") is the local domain, ASCII case ignored; every
// domain is local when the local domain is empty. No "@": failed.
int DeliverToRecipient(SpoolWatcherContext* context, const std::string& returnPath,
                       const std::string& recipient, const std::string& bodyPath,
                       CPendingSyncs* pending = nullptr);

// Puts the body file into the recipient's mailbox as "B%010d.msg" (the body
// path's base name). 1, 0, or kDeliverLater.
int DeliverLocal(SpoolWatcherContext* context, const std::string& returnPath,
                 const std::string& recipient, const std::string& bodyPath,
                 CPendingSyncs* pending = nullptr);
