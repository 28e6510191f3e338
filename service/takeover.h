// Handing an installation to the service's account: what the service
// writes after it has dropped root becomes the account's, and what root
// runs next time stays root's.
//
//   beside the program  the directory root:<group>, mode 1775 (sticky: the
//                       account creates and replaces its own files, never
//                       root's program); config.ini and its lock, Mail/
//                       and every account's home (a directory holding
//                       MAILBOX) the account's
//   HARBOR_SYSTEM_DIR   eventlog/ root:<group> 1775 with Application.log
//                       the account's; services/<name>/ (our own manager's
//                       record) root:<group> 1775 with status, history and
//                       control.sock the account's, config root's
//
// No link is followed. A directory that commands are run from (PATH, the
// system's bin and sbin) is left as it is: the account must never add a
// file where root runs programs by name. Harbor belongs in a directory of
// its own.
//
// wholeTree walks every subtree; otherwise a subtree whose top already
// belongs to the account is taken as taken over (the service's start,
// which must stay cheap with a large spool). Runs as root; returns one
// text per thing that could not be changed.
#pragma once

#include <string>
#include <vector>

#include "platform/privilege.h"

std::vector<std::string> TakeOverInstallation(const platform::AccountIds& account,
                                              const std::string& serviceName, bool wholeTree);

// -install's part, as root: the account of [config] user made when the
// system has none (useradd, else adduser), then the whole tree taken
// over. Prints what it did or what failed; nothing when there was nothing
// to do. "root" and a run by another user do nothing; in a user namespace
// that does not map every id (`unshare -r`) no account is made.
void PrepareServiceAccount(const std::string& serviceName);
