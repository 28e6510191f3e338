// File operations beyond files.h that delivery needs: permission bits, and
// removal of one exact name without the case-insensitive fallback (which
// would list a whole mailbox directory just to find a name is absent).
//
// Thread-safe. Failures set the calling thread's last error (error.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Sets the permission bits of `path` (exact or by case). A hard link shares
// them with every other name of the file.
bool SetFileMode(const std::string& path, unsigned mode);

// The permission bits of `path` (exact or by case), or nothing when it
// cannot be examined.
std::optional<unsigned> FileMode(const std::string& path);

// Removes `path` exactly as named. True when it is gone (or never was).
bool RemoveExactFile(const std::string& path);

// What changes when a file is rewritten or replaced (a new file renamed over
// it, a symbolic link pointed elsewhere): compared, never interpreted.
struct FileVersion {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const FileVersion&) const = default;
};

// The version of `path` exactly as named, following symbolic links (as
// certificate paths such as certbot's live/ links need); nothing when it
// cannot be examined.
std::optional<FileVersion> GetFileVersion(const std::string& path);

}  // namespace platform
