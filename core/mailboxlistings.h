// Mailbox listings kept in memory: what ListMailbox gives, without a scan
// of the whole directory at every POP3 login.
//
// Take answers exactly what a fresh ListMailbox would at that moment. Each
// listing kept is watched (platform/dirchanges.h); every change reported
// since it was made names an entry that is looked at again, one by one, and
// merged in. A fresh scan comes when the kept listing cannot be vouched for:
// the first time, after changes were lost or too many piled up, when the
// path names another directory (moved, made anew) or the directory itself
// changed, and when its times show a change nothing reported (a file system
// that reports none). Nothing is ever written to the mailbox directory.
//
// The listing handed out is shared and never changes: a session keeps its
// snapshot (and its numbering) whatever happens to the directory after.
//
// Thread safety: every member is safe from any thread. Logins to one
// mailbox bring its listing up to date one at a time; different mailboxes
// go side by side. Limits: at most Limits::maxMailboxes listings (each one
// watch of the system's) and Limits::maxEntries entries in all are kept, the
// least recently used going first; a mailbox larger than that alone is
// listed afresh every time. Errors: none beyond ListMailbox's (a missing or
// unreadable mailbox lists empty); without watches, every Take scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dirchanges.h"
#include "platform/files.h"

class CMailboxListings {
  public:
    using Entries = std::vector<platform::DirEntry>;
    using Snapshot = std::shared_ptr<const Entries>;

    struct Limits {
        // Each kept listing holds one of the system's inotify watches (8192
        // per user on older kernels, shared with every other program).
        size_t maxMailboxes = 256;
        // About 40 bytes an entry: 500 000 entries are about 20 MB, five
        // mailboxes of 100 000 messages.
        size_t maxEntries = 500000;
        // Changed names kept for one listing between two logins; past it a
        // fresh scan is cheaper than looking at each.
        size_t maxChangedNames = 4096;
    };

    // How each Take was answered, for tests and benchmarks.
    struct Counts {
        uint64_t kept = 0;     // the kept listing as it was
        uint64_t patched = 0;  // changed entries looked at again
        uint64_t scanned = 0;  // a fresh scan
    };

    CMailboxListings() : CMailboxListings(Limits{}) {}
    explicit CMailboxListings(const Limits& limits);
    ~CMailboxListings();
    CMailboxListings(const CMailboxListings&) = delete;
    CMailboxListings& operator=(const CMailboxListings&) = delete;

    // ListMailbox(mailbox) as of now; never null.
    Snapshot Take(const std::string& mailbox);

    Counts Tally() const;

  private:
    struct Kept;

    // REQUIRES: lock held. Reads every queued change into the listings.
    void Absorb();
    // REQUIRES: lock held.
    void Forget(const std::shared_ptr<Kept>& kept);
    // REQUIRES: lock held. Drops the least recently used until within the
    // limits, never `keep`.
    void Trim(const std::shared_ptr<Kept>& keep);

    const Limits limits;
    mutable std::mutex lock;
    // Guarded by lock.
    platform::CDirectoryChanges changes;
    std::map<std::string, std::shared_ptr<Kept>> byMailbox;
    std::unordered_map<int, std::shared_ptr<Kept>> byWatch;
    size_t totalEntries = 0;
    uint64_t useClock = 0;
    Counts counts;
};

// The listings POP3's logins share, made at the first use.
CMailboxListings& SharedMailboxListings();
