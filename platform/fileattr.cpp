#include "platform/fileattr.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/error.h"
#include "platform/files.h"

namespace platform {

bool SetFileMode(const std::string& path, unsigned mode) {
    std::optional<std::string> resolved = ResolveExistingName(path);
    if (!resolved) {
        return false;
    }
    if (::chmod(resolved->c_str(), static_cast<mode_t>(mode)) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

int FileMode(const std::string& path) {
    std::optional<std::string> resolved = ResolveExistingName(path);
    if (!resolved) {
        return -1;
    }
    struct stat st;
    if (::stat(resolved->c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

bool RemoveExactFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    SetLastErrorFromErrno();
    return false;
}

}  // namespace platform
