// File operations beyond files.h that delivery needs: permission bits, and
// removal of one exact name without the case-insensitive fallback (which
// would list a whole mailbox directory just to find a name is absent).
//
// Thread-safe. Failures set the calling thread's last error (error.h).
#pragma once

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

}  // namespace platform
