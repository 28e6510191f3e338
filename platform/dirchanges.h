// Changes to the entries of many directories, read when the caller asks:
// what a listing kept in memory needs to know it still holds.
//
// One inotify instance watches every directory added. The kernel queues a
// change when the call that makes it (create, link, rename, unlink, write,
// truncate, chmod) runs, so changes made before Drain starts are all in what
// it returns. A change the instance cannot vouch for (its queue overflowed)
// is reported as lost, and then every directory counts as changed.
//
// Only local file systems report changes: one changed by another host (a
// network file system) reports nothing, so callers compare the directory's
// identity as well (IdentifyDirectory), which catches what its times show.
//
// Thread safety: none; the owner serialises its calls. Errors: Watch fails
// (nothing watched) where the system has no instance or watch left to give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Which directory a path names now, and when its entries last changed.
struct DirectoryIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modifiedNs = 0;  // a change of its entries
    int64_t changedNs = 0;   // of its entries or its own attributes
    bool SameDirectory(const DirectoryIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const DirectoryIdentity&) const = default;
};

// The identity of the directory `path`, looked up as the listings look it
// up (no link followed below the confined root); nothing when it is no
// directory there.
std::optional<DirectoryIdentity> IdentifyDirectory(const std::string& path);

class CDirectoryChanges {
  public:
    struct Change {
        int watch;
        // The entry that changed; empty when the directory itself did (it
        // was moved, removed, or its watch ended).
        std::string name;
    };

    CDirectoryChanges();
    ~CDirectoryChanges();
    CDirectoryChanges(const CDirectoryChanges&) = delete;
    CDirectoryChanges& operator=(const CDirectoryChanges&) = delete;

    bool Valid() const { return fd_ >= 0; }
    // Starts watching the directory `path` names now (looked up as
    // IdentifyDirectory does). Its watch number, and its identity at that
    // moment; nothing when it cannot be watched. A directory already
    // watched gives the same number again.
    std::optional<int> Watch(const std::string& path, DirectoryIdentity& identity);
    void Unwatch(int watch);
    // Appends every change queued so far; false when some were lost.
    bool Drain(std::vector<Change>& changes);

  private:
    int fd_ = -1;
};

}  // namespace platform
