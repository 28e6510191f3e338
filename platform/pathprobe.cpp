/*
 * Probes with lstat, so even a dangling link counts as existing.
 */
#include "platform/pathprobe.h"

#include <sys/stat.h>

namespace platform {

bool PathExistsExactly(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace platform
