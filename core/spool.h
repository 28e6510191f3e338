// The spool: the one directory where a message waits between the intake and
// its delivery, and every rule about what lies in it.
//
// A message is two files named by its number: the body "B%010d.MSG" and, put
// in place last, the envelope "B%010d.RCP":
//
//   Message-ID: <B0000000042@example.com>\r\n
//   Return-path: a@example.org\r\n
//   Recipient: bob@example.com\r\n
//   Recipient: carol@example.com\r\n
//
// Names are matched without regard to case: "*.rcp" finds "B...RCP", and
// "B...msg" opens "B...MSG". The envelope is written under no name (or
// under "B%010d.tmp", which no scan matches) and named once whole, so no
// reader ever sees a part of it.
//
// The delivery records its progress by replacing the envelope atomically
// with one extra first line "Done: n\r\n": recipients 1..n (ordinals counted
// from 1 in file order) are done. The rest of the file is kept as written,
// so a recipient keeps its ordinal (and its notice name) across restarts.
//
// A message with recipients to relay may keep a retry state beside it,
// "B%010d.RTY", replaced atomically (temporary file, fsync, rename) after
// each change; the envelope itself is never touched for it:
//
//   Accepted: 1766230000\r\n
//   Recipient: 2 deferred 3 1766231500 451 4.7.1 Try again later\r\n
//   Recipient: 3 delivered 1 0 250 ok\r\n
//
// One line per recipient that is done or was tried: its ordinal, its state,
// the tries so far, the next try (seconds since the epoch) and the last
// reply. A recipient the state does not name is as the envelope's progress
// line says. It goes only after its envelope, with the body.
//
// The counter of message numbers may lag behind the disk after a crash; the
// spool's names stand for it: a start raises the counter past the highest
// number in use, and an envelope leaves the spool only once the counter is
// durable past its number (CommitFinishedEnvelopes).
//
// Thread safety: the functions share nothing; each envelope belongs to one
// writer at a time (its intake thread, then the spool watcher). Errors:
// results say whether a step is known to be on disk; nothing is reported
// beyond them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mailbox.h"

// The spool's directory in the mail root.
constexpr std::string_view kSpoolDirectoryName = "incoming";
// The spool holds whole messages: only the service may read it.
constexpr unsigned kSpoolDirectoryMode = 0700;
constexpr unsigned kSpoolFileMode = 0600;

// An envelope holds at most 52 lines of one command line (1024 bytes) each;
// anything far larger did not come from the inbound side.
constexpr size_t kMaxEnvelopeBytes = 1 << 20;

// What the spool's scans match, case ignored.
constexpr std::string_view kEnvelopePattern = "*.rcp";
constexpr std::string_view kBodyPattern = "*.msg";
// The envelopes' temporary names and those of atomic replaces.
constexpr std::string_view kTemporaryPattern = "*.tmp";
constexpr std::string_view kRetryStatePattern = "*.rty";

// The names a message's number gives in the spool.
enum class SpoolFile { kBody, kEnvelope, kTemporary, kRetryState };

// "B%010d.MSG", "B%010d.RCP", "B%010d.tmp" or "B%010d.RTY".
std::string SpoolFileName(int32_t number, SpoolFile kind);
// `directory` (a trailing "/" or none) + "/" + SpoolFileName.
std::string SpoolFilePath(const std::string& directory, int32_t number, SpoolFile kind);

// `directory` (a trailing "/" or none) + "/" + a name a listing gave.
std::string SpoolEntryPath(const std::string& directory, const std::string& name);

// The number in a name "B%010d..." (a path's last part), case ignored; 0 for
// any other name. Mailbox files carry their message's number the same way.
int32_t NumberOfName(std::string_view name);

// A spool name without its extension ("B0000000042" of "B0000000042.RCP"),
// from which a delivered file's name is made.
std::string_view NameStem(std::string_view name);

// True when the number's body or envelope file exists under its exact name:
// such a number is never taken again.
bool SpoolNumberTaken(const std::string& directory, int32_t number);

// The body file of an envelope path: the envelope's own case tried first
// ("B...RCP" with "B...MSG"), then any case.
std::string BodyPathOf(const std::string& envelopePath);

// "<B0000000042@host>": the message's identity, in its envelope and in the
// inbound log.
std::string MessageId(int32_t number, std::string_view hostName);

// The envelope file's bytes. `reversePath` null: an empty Return-path.
std::string FormatEnvelope(int32_t number, std::string_view hostName,
                           const std::string* reversePath, std::span<const std::string> recipients);

// What makes an envelope's name durable.
enum class EnvelopeSync {
    // A sync of the directory after the file's (one sync serves every
    // envelope put in place while it waited: the sessions share them).
    kWithDirectory,
    // The file's own sync, after its link, where the file system commits
    // in order: that commit holds the name (and every earlier change).
    kInOrder,
};

// Writes the envelope of `number` and puts it into place as described
// above; false, leaving no envelope file, when any step failed.
bool WriteEnvelopeFile(const std::string& directory, int32_t number, std::string_view text,
                       EnvelopeSync sync = EnvelopeSync::kWithDirectory);

struct EnvelopeRecipient {
    int ordinal;  // from 1, in file order
    std::string address;
};

// An envelope as the delivery reads it.
struct SpoolEnvelope {
    // The file's text after the progress line, as the intake wrote it.
    std::string_view original;
    std::string returnPath;
    // The recipients not yet done, in file order.
    std::vector<EnvelopeRecipient> pending;
};

// Reads an envelope's text. A malformed progress line counts as nothing
// done (delivering twice beats skipping). Nothing when there is no
// Return-path line: such an envelope can neither be delivered nor answered.
std::optional<SpoolEnvelope> ParseEnvelope(std::string_view text);

// Replaces the envelope at `path` atomically with the progress line for
// `done` followed by `original`. True when the new file is in place.
bool RecordProgress(const std::string& path, std::string_view original, int done);

// What became of one recipient, as the retry state records it.
enum class RecipientState {
    kPending,    // not tried yet
    kDelivered,  // in its mailbox, or accepted by its exchanger
    kDeferred,   // a temporary failure: tried again at nextTry
    kRefused,    // a permanent failure: the sender's notice is owed
    kExpired,    // deferred past the queue's lifetime: the notice is owed
    kNoticed,    // refused or expired, and the notice made
};

// Done: nothing more is to happen to the recipient.
inline bool IsFinal(RecipientState state) {
    return state == RecipientState::kDelivered || state == RecipientState::kNoticed;
}

// A reply kept in the retry state at most this long: enough for an
// exchanger's explanation, little to read back for a large queue.
constexpr size_t kMaxRetryReply = 512;

struct RetryRecipient {
    int ordinal = 0;
    RecipientState state = RecipientState::kPending;
    int tries = 0;
    int64_t nextTry = 0;
    std::string reply;  // one line, printable (CleanReply)
};

struct RetryState {
    int64_t accepted = 0;  // 0: not known
    std::vector<RetryRecipient> recipients;
    // The line of `ordinal`, or null.
    const RetryRecipient* Find(int ordinal) const;
};

// A reply as one printable line: controls and line ends become blanks,
// runs of blanks one, cut to kMaxRetryReply.
std::string CleanReply(std::string_view reply);

std::string FormatRetryState(const RetryState& state);
// A line that does not parse is left out: its recipient is delivered again
// rather than skipped.
RetryState ParseRetryState(std::string_view text);
// The state file beside an envelope, in the envelope's case.
std::string RetryStatePathOf(const std::string& envelopePath);
// The state at `path` exactly as named; nothing when there is none.
std::optional<RetryState> ReadRetryState(const std::string& path);
// Replaces it atomically, and durably unless told otherwise (then it holds
// across a crash of the process, not of the system); true when in place.
bool WriteRetryState(const std::string& path, const RetryState& state, bool durable = true);
const char* RecipientStateName(RecipientState state);

// Finds `key` in `text` (a plain substring search, exact case); `value` gets
// what follows it up to the next CR LF, or up to the end. The result is the
// offset in `text` where the next search starts (just after the CR LF, or
// the end); nothing when the key does not occur.
std::optional<size_t> GetFieldValue(std::string_view text, std::string_view key,
                                    std::string& value);

// The highest number among the "B%010d..." names of `directory`, 0 with
// none.
int32_t HighestNumberIn(const std::string& directory);

// The highest number among the spool's names and those of every account's
// mailbox, 0 with none: a start raises the counter past it, so neither a
// counter that lagged behind the disk at a crash nor one set back by hand
// gives out a number whose name is taken.
int32_t HighestNumberInUse(const SiteContext& site);

// The same for the mailboxes alone.
int32_t HighestNumberInMailboxes(const SiteContext& site);

// What a start finds in the spool, from one listing of it.
struct SpoolAtStart {
    // Of every envelope, body, retry state and temporary, the leftovers
    // removed included; 0 with none.
    int32_t highestNumber = 0;
    // The envelopes, as ListDirectoryNames orders them.
    std::vector<std::string> envelopes;
    int removed = 0;
};

// Removes what a process killed in the middle of an intake or a scan left
// in the spool: a body file or a retry state without its envelope (never
// acknowledged, or delivered with its envelope already gone) and any
// temporary file. Safe only while no intake runs and no watcher scans. A
// spool of many messages is listed once, not once for each kind of file.
SpoolAtStart TidySpoolAtStart(const std::string& spoolDirectory);
// The same: the number removed.
int RemoveIntakeLeftovers(const std::string& spoolDirectory);

// An envelope whose recipients are all done, and its body.
struct FinishedEnvelope {
    std::string envelope;
    std::string body;
    // Its retry state, when it has one; it goes with the body.
    std::string state;
};

// The one way finished envelopes leave the spool, in the one safe order:
// the counter made durable past their numbers (site.syncMessageNumber; a
// restart counts past the names in the spool only), the deliveries synced
// (`syncs`, one sync per mailbox directory), the envelopes removed, their
// removal synced, and only then their bodies removed, so a crash never
// brings back recipients without their message.
//
// `bodies` holds the bodies whose envelopes are already removed and whose
// removal waits for the spool's sync: this commit's spool sync covers them,
// and the bodies of this commit's envelopes join them. With `finish`, the
// spool is synced at the end and every waiting body goes; without it, they
// wait for the next commit's sync. What is not known to be durable stays:
// the envelopes are delivered again by a later scan, under the same names.
// On a spool that commits in order (site.spoolCommitsInOrder) the order
// holds without the spool's syncs, and the bodies go at once.
void CommitFinishedEnvelopes(const SiteContext& site, const std::string& spoolDirectory,
                             std::vector<FinishedEnvelope> finished, CPendingSyncs& syncs,
                             std::vector<std::string>& bodies, bool finish);
