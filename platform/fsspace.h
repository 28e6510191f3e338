// Free space of a file system, so a delivery that failed for want of room
// can wait instead of failing for good. Thread-safe.
#pragma once

#include <string>

namespace platform {

// True when the file system holding `path` has no free blocks or no free
// inodes left (for an unprivileged writer).
bool FileSystemFull(const std::string& path);

}  // namespace platform
