/*
 * Reads and changes attributes of single files and removes them, reporting failures through the
 * last error. The two mode functions first resolve the given name to an existing one, while
 * removal and the version query use the path exactly as given.
 */
#include "platform/fileattr.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/confine.h"
#include "platform/error.h"
#include "platform/files.h"

namespace platform {

// O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer. Opening for
// reading means the caller needs read permission too.
bool SetFileMode(const std::string& path, unsigned mode) {
    std::optional<std::string> resolved = ResolveExistingName(path);
    if (!resolved) {
        return false;
    }
    // Through a descriptor of the file itself: chmod would follow a link.
    int fd = internal::OpenConfined(*resolved, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    // Recorded before close, which could change errno.
    if (!ok) {
        SetLastErrorFromErrno();
    }
    ::close(fd);
    return ok;
}

std::optional<unsigned> FileMode(const std::string& path) {
    std::optional<std::string> resolved = ResolveExistingName(path);
    if (!resolved) {
        return std::nullopt;
    }
    internal::CAtPath at(*resolved);
    struct stat st;
    if (!at.Valid() || ::fstatat(at.Dir(), at.Name(), &st, at.StatFlags()) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 gives 0644.
    return static_cast<unsigned>(st.st_mode & 07777);
}

// A file that is already gone counts as removed, so repeating the call is harmless.
bool RemoveExactFile(const std::string& path) {
    internal::CAtPath at(path);
    if ((at.Valid() && ::unlinkat(at.Dir(), at.Name(), 0) == 0) || errno == ENOENT) {
        return true;
    }
    SetLastErrorFromErrno();
    return false;
}

// Follows links, so the version is that of the target.
std::optional<FileVersion> GetFileVersion(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    FileVersion v;
    v.device = static_cast<uint64_t>(st.st_dev);
    v.inode = static_cast<uint64_t>(st.st_ino);
    v.size = static_cast<uint64_t>(st.st_size);
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    v.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    v.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return v;
}

}  // namespace platform
