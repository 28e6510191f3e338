// The mailboxes: where an account's mail lies, how a file gets into it, and
// what POP3 lists of it. Delivery and POP3 both go through here; nothing
// else composes a mailbox path.
//
// Layout: home directory = the directory of the executable followed by an
// address's local part; mailbox = "%HOME%/MAILBOX" with the home directory
// put in; one file per message, "B%010d.msg" (the spool name's stem), and
// notices "B%010d_%03d.msg" (with the recipient's ordinal). Home and mailbox
// directories are private to the service (0700), message files 0600.
//
// A file appears in a mailbox only when complete: it is made under a name
// outside "*.msg", then renamed into place without ever replacing a file.
// Readers list without locks, which the rename makes safe.
//
// Thread safety: the functions share nothing; a CPendingSyncs belongs to
// one thread. Errors: false (last error set by the platform layer).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/site.h"
#include "platform/files.h"

// Where an account's mailbox lies, "%HOME%" standing for its home directory.
constexpr const char* kMailboxTemplate = "%HOME%/MAILBOX";
constexpr unsigned kMailboxDirectoryMode = 0700;
constexpr unsigned kMessageFileMode = 0600;

// "B0000000042.msg": the mailbox name of the message whose spool name has
// the stem "B0000000042" (see NameStem).
std::string MessageFileName(std::string_view stem);
// "B0000000042_003.msg": the notice about the recipient of that ordinal.
std::string NoticeFileName(std::string_view stem, int ordinal);

// Creates the home directory for the local part of `text` (the text before
// the first "@", or all of it) under `homeBase` (ends with "/"). False,
// creating nothing, when the local part is empty, dots only, longer than 255
// characters, or holds "/", "\", ":" or a NUL; false also when the home
// directory neither exists nor can be created (last error set).
bool MakeHomeDirectory(std::string_view text, const std::string& homeBase, std::string& home);

// `mailboxTemplate` with its first "%HOME%" replaced by `home`.
std::string MailboxDirectory(const std::string& mailboxTemplate, const std::string& home);

// The mailbox directory of an account, made neither here nor anywhere.
std::string MailboxOfAccount(const SiteContext& site, const std::string& account);

// Creates the directory `path` (0700) when missing, its parent existing, and
// syncs the parent so the new entry survives a crash. True when it exists.
bool EnsureMailboxDirectory(const std::string& path);

// POP3's mailbox of `userName`: the home made when missing, the mailbox
// directory itself not (a missing one lists empty). False when the name is
// refused as a home directory.
bool MailboxForLogin(const SiteContext& site, const std::string& userName, std::string& mailbox);

// The mailbox directory of `address` for delivery: its home and mailbox
// made when missing. False when the local part is no account of the site's
// user list (ASCII case ignored), when the name is refused, or when a
// directory cannot be made.
bool PrepareMailbox(const SiteContext& site, const std::string& address, std::string& mailbox);

// The name a file has in `directory` while it is being put in place:
// outside the "*.msg" pattern, so no POP3 listing sees it unfinished.
std::string PartialName(const std::string& directory, const std::string& name);

// Gives the finished file `partial` of `mailbox` the name `name` (a
// message's "B%010d..." name) without ever replacing a file. When the name
// holds another message (the counter was set back), the file takes the same
// name under a fresh number from the site instead, so the mailbox keeps its
// one format of names. When the name already holds these very bytes (the
// same recipient twice in one envelope, or a delivery repeated after a
// crash) the partial file just goes: one copy. False, the partial file
// removed, when no name can be had.
bool PlaceWithoutReplacing(const SiteContext& site, const std::string& mailbox,
                           const std::string& partial, const std::string& name);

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

// Puts the spool's body file into `mailbox` as `name`: a hard link (the
// body is synced already) or, across file systems, a synced copy, then
// PlaceWithoutReplacing. With `pending` the directory's sync is left to the
// caller (durable once pending->SyncAll() succeeds; for a link on a spool
// that commits in order, none is needed before the envelope leaves); without
// it, it is synced here. False when the file is not in place.
bool DeliverFileToMailbox(const SiteContext& site, const std::string& mailbox,
                          const std::string& bodyPath, const std::string& name,
                          CPendingSyncs* pending);

// Writes `text` into `mailbox` as a new file `name`, synced, by the same
// rule.
bool WriteFileToMailbox(const SiteContext& site, const std::string& mailbox,
                        const std::string& name, std::string_view text);

// The "*.msg" files of `mailbox` with their sizes, sorted by name without
// regard to case; empty when it does not exist.
std::vector<platform::DirEntry> ListMailbox(const std::string& mailbox);

// The path of a listed file.
std::string MailboxFilePath(const std::string& mailbox, const std::string& name);
