// Facts about the file system holding a path: its free space, so a delivery
// that failed for want of room can wait instead of failing for good, and
// whether it commits changes in order, so the intake can sync once. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// True when the file system holding `path` has no free blocks or no free
// inodes left (for an unprivileged writer).
bool FileSystemFull(const std::string& path);

// True when the file system holding `directory` is known to commit every
// change to files and names in the order made, so that a file's fsync also
// makes every earlier change durable: ext3 or ext4 with its journal loaded
// and without fast commits (which log one file's changes alone). False for
// every other file system and whenever it cannot be told: reading the
// superblock needs root.
bool CommitsInOrder(const std::string& directory);

namespace fsfacts {

struct MountSource {
    std::string type;     // "ext4"
    std::string source;   // "/dev/vda1"
    std::string options;  // the superblock's options, "rw,errors=remount-ro"
};

// The entry of /proc/self/mountinfo's text for the device major:minor.
std::optional<MountSource> FindMount(std::string_view mountinfo, uint32_t major, uint32_t minor);

// Whether an ext2/3/4 superblock (the 1024 bytes at offset 1024 of the
// device) has a journal and no fast commits.
bool SuperblockJournalsInOrder(std::string_view superblock);

}  // namespace fsfacts
}  // namespace platform
