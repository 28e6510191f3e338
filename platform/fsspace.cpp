#include "platform/fsspace.h"

#include <errno.h>
#include <sys/statvfs.h>

namespace platform {

bool FileSystemFull(const std::string& path) {
    struct statvfs vfs;
    int rc;
    do {
        rc = ::statvfs(path.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return false;
    }
    // File systems without an inode count report 0 for all three.
    bool noInodes = vfs.f_files > 0 && vfs.f_favail == 0;
    return vfs.f_bavail == 0 || noInodes;
}

}  // namespace platform
