// The mailbox layout: home directory = the directory of the executable
// followed by an address's local part; mailbox = "%HOME%/MAILBOX" with the
// home directory put in; one file per message, "B%010d.msg", and notices
// "B%010d_%03d.msg". Home and mailbox directories are private to the
// service (0700), message files 0600. Thread-safe.
#pragma once

#include <string>

#include "core/records.h"

// Creates the home directory for the local part of `text` (the text before
// the first "@", or all of it) under `homeBase` (ends with "/"). 0, creating
// nothing, when the local part is empty, dots only, longer than 255
// characters, or holds "/", "\", ":" or a NUL; 0 also when the home
// directory neither exists nor can be created (last error set).
int ResolveHomeDirectory(const std::string& text, const std::string& homeBase,
                         const UserList* userList, uint32_t userCount, std::string& home);

// `mailboxTemplate` with its first "%HOME%" replaced by `home`.
std::string MailboxDirectory(const std::string& mailboxTemplate, const std::string& home);

// Creates the directory `path` (0700) when missing, its parent existing, and
// syncs the parent so the new entry survives a crash. True when it exists.
bool EnsureMailboxDirectory(const std::string& path);

// The mailbox directory of `address` for delivery: its home resolved and
// the mailbox created when missing. False when the local part is no account
// of the context's user list (ASCII case ignored), when the name is refused,
// or when a directory cannot be made.
bool PrepareMailbox(const std::string& address, const SpoolWatcherContext& context,
                    std::string& mailbox);

// Gives the finished file `partial` of `mailbox` the name `name` (a
// message's "B%010d..." name) without ever replacing a file. When the name
// holds another message (the counter was set back), the file takes the same
// name under a fresh number from the context instead, so the mailbox keeps
// its one format of names. When the name already holds these very bytes
// (the same recipient twice in one envelope, or a delivery repeated after a
// crash) the partial file just goes: one copy. False, the partial file
// removed, when no name can be had.
bool PlaceWithoutReplacing(const SpoolWatcherContext& context, const std::string& mailbox,
                           const std::string& partial, const std::string& name);

// The name a file has in `directory` while it is being put in place:
// outside the "*.msg" pattern, so no POP3 listing sees it unfinished.
std::string PartialName(const std::string& directory, const std::string& name);

constexpr unsigned kMailboxDirectoryMode = 0700;
constexpr unsigned kMessageFileMode = 0600;
