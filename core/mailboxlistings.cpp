#include "core/mailboxlistings.h"

#include <algorithm>

#include "core/mailbox.h"

namespace {

constexpr std::string_view kMessagePattern = "*.msg";

const CMailboxListings::Snapshot& EmptySnapshot() {
    static const CMailboxListings::Snapshot empty = std::make_shared<CMailboxListings::Entries>();
    return empty;
}

// `base` with each of `names` (sorted in the listing's order, no repeats)
// looked at again: gone, changed or new, in the same order a fresh scan
// gives.
CMailboxListings::Snapshot Patched(const std::string& mailbox,
                                   const CMailboxListings::Snapshot& base,
                                   const std::vector<std::string>& names) {
    std::vector<platform::DirEntry> fresh;
    for (const std::string& name : names) {
        if (std::optional<platform::DirEntry> entry = platform::ListedEntry(mailbox, name)) {
            fresh.push_back(std::move(*entry));
        }
    }
    auto merged = std::make_shared<CMailboxListings::Entries>();
    merged->reserve(base->size() + fresh.size());
    auto name = names.begin();
    auto added = fresh.begin();
    for (const platform::DirEntry& entry : *base) {
        while (added != fresh.end() && platform::ListedBefore(added->name, entry.name)) {
            merged->push_back(std::move(*added++));
        }
        while (name != names.end() && platform::ListedBefore(*name, entry.name)) {
            ++name;
        }
        if (name != names.end() && *name == entry.name) {
            continue;  // as it is now: among `fresh`, or gone
        }
        merged->push_back(entry);
    }
    std::move(added, fresh.end(), std::back_inserter(*merged));
    return merged;
}

}  // namespace

struct CMailboxListings::Kept {
    std::string mailbox;
    // One login at a time brings this listing up to date.
    std::mutex refresh;
    // Guarded by the owner's lock.
    int watch = -1;
    platform::DirectoryIdentity watched;  // the directory the watch is on
    platform::DirectoryIdentity seen;     // as it was when `entries` was right
    Snapshot entries;                     // null until the first scan
    std::set<std::string> changed;        // reported since `entries`
    bool stale = false;                   // a change no name covers
    bool reported = false;                // some change since `seen`, named or not
    bool forgotten = false;
    uint64_t lastUse = 0;
};

CMailboxListings::CMailboxListings(const Limits& limits) : limits(limits) {}

CMailboxListings::~CMailboxListings() = default;

void CMailboxListings::Absorb() {
    std::vector<platform::CDirectoryChanges::Change> queued;
    const bool whole = changes.Drain(queued);
    for (const platform::CDirectoryChanges::Change& change : queued) {
        auto found = byWatch.find(change.watch);
        if (found == byWatch.end()) {
            continue;  // a watch given up
        }
        Kept& kept = *found->second;
        kept.reported = true;
        if (change.name.empty() || kept.changed.size() >= limits.maxChangedNames) {
            kept.stale = true;
            kept.changed.clear();
        } else if (!kept.stale && platform::NameMatches(change.name, kMessagePattern)) {
            kept.changed.insert(change.name);
        }
    }
    if (!whole) {
        for (auto& [mailbox, kept] : byMailbox) {
            kept->stale = true;
            kept->changed.clear();
        }
    }
}

void CMailboxListings::Forget(const std::shared_ptr<Kept>& kept) {
    if (kept->forgotten) {
        return;
    }
    kept->forgotten = true;
    if (kept->watch >= 0) {
        changes.Unwatch(kept->watch);
        byWatch.erase(kept->watch);
        kept->watch = -1;
    }
    if (kept->entries) {
        totalEntries -= kept->entries->size();
        kept->entries.reset();
    }
    byMailbox.erase(kept->mailbox);
}

void CMailboxListings::Trim(const std::shared_ptr<Kept>& keep) {
    while (byMailbox.size() > limits.maxMailboxes || totalEntries > limits.maxEntries) {
        std::shared_ptr<Kept> oldest;
        for (auto& [mailbox, kept] : byMailbox) {
            if (kept != keep && (!oldest || kept->lastUse < oldest->lastUse)) {
                oldest = kept;
            }
        }
        if (!oldest) {
            return;
        }
        Forget(oldest);
    }
}

CMailboxListings::Snapshot CMailboxListings::Take(const std::string& mailbox) {
    std::shared_ptr<Kept> kept;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = byMailbox.find(mailbox);
        if (found == byMailbox.end()) {
            kept = std::make_shared<Kept>();
            kept->mailbox = mailbox;
            byMailbox.emplace(mailbox, kept);
        } else {
            kept = found->second;
        }
        kept->lastUse = ++useClock;
    }
    std::lock_guard<std::mutex> refreshing(kept->refresh);
    std::unique_lock<std::mutex> hold(lock);
    // Every change made before this login is queued by now.
    Absorb();
    hold.unlock();
    // Taken after the changes were read: a change between the two shows
    // in the times here and is reported at the next login.
    const std::optional<platform::DirectoryIdentity> now = platform::IdentifyDirectory(mailbox);
    hold.lock();
    if (kept->forgotten) {
        // Trimmed meanwhile: this login scans without keeping anything.
        ++counts.scanned;
        hold.unlock();
        return std::make_shared<Entries>(ListMailbox(mailbox));
    }
    if (!now) {
        Forget(kept);
        return EmptySnapshot();
    }
    const bool sameDirectory = kept->watch >= 0 && now->SameDirectory(kept->watched);
    if (kept->entries && sameDirectory && !kept->stale) {
        if (kept->changed.empty()) {
            // Changes only to names no listing holds move the times too.
            if (*now == kept->seen || kept->reported) {
                kept->seen = *now;
                kept->reported = false;
                ++counts.kept;
                return kept->entries;
            }
            // Its times moved and nothing said why: no longer vouched for.
        } else {
            const std::vector<std::string> names(kept->changed.begin(), kept->changed.end());
            // std::set's order is by bytes; the merge wants the listing's.
            std::vector<std::string> ordered = names;
            std::sort(ordered.begin(), ordered.end(),
                      [](const std::string& a, const std::string& b) {
                          return platform::ListedBefore(a, b);
                      });
            kept->changed.clear();
            const Snapshot base = kept->entries;
            hold.unlock();
            Snapshot merged = Patched(mailbox, base, ordered);
            hold.lock();
            ++counts.patched;
            if (!kept->forgotten) {
                totalEntries = totalEntries - kept->entries->size() + merged->size();
                kept->entries = merged;
                kept->seen = *now;
                kept->reported = false;
                Trim(kept);
            }
            return merged;
        }
    }
    // A fresh scan, under a watch set before it starts, so every change
    // during the scan is reported and looked at again next time.
    if (kept->watch >= 0) {
        changes.Unwatch(kept->watch);
        byWatch.erase(kept->watch);
        kept->watch = -1;
    }
    platform::DirectoryIdentity watched;
    std::optional<int> watch = changes.Watch(mailbox, watched);
    const bool keep = watch && byWatch.count(*watch) == 0 && watched.SameDirectory(*now);
    if (keep) {
        kept->watch = *watch;
        kept->watched = watched;
        byWatch.emplace(*watch, kept);
    }
    kept->stale = false;
    kept->reported = false;
    kept->changed.clear();
    hold.unlock();
    Snapshot scanned = std::make_shared<Entries>(ListMailbox(mailbox));
    hold.lock();
    ++counts.scanned;
    if (!keep || kept->forgotten || scanned->size() > limits.maxEntries) {
        // Without a watch of its own (none left, or one another path shares)
        // nothing vouches for it later.
        if (watch && !keep && byWatch.count(*watch) == 0) {
            changes.Unwatch(*watch);
        }
        Forget(kept);
        return scanned;
    }
    if (kept->entries) {
        totalEntries -= kept->entries->size();
    }
    kept->entries = scanned;
    totalEntries += scanned->size();
    // The times as the watch saw them, just before the scan began.
    kept->seen = watched;
    Trim(kept);
    return scanned;
}

CMailboxListings::Counts CMailboxListings::Tally() const {
    std::lock_guard<std::mutex> hold(lock);
    return counts;
}

CMailboxListings& SharedMailboxListings() {
    static CMailboxListings listings;
    return listings;
}
