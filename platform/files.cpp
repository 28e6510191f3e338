#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/error.h"

namespace platform {
namespace {

// Bytes moved per read/write call when copying or reading whole files.
constexpr size_t kCopyChunk = 64 * 1024;
// Attempts at a fresh temporary name before an atomic replace gives up
// (names collide only with leftovers of a killed process with our pid).
constexpr int kTempNameAttempts = 100;

int OpenRetry(const char* path, int flags, unsigned mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastErrorFromErrno();
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

long ReadSome(int fd, char* buffer, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, buffer, n);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            SetLastErrorFromErrno();
        }
        return static_cast<long>(got);
    }
}

bool SyncFd(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

void SplitPath(const std::string& path, std::string& dir, std::string& name) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else if (slash == 0) {
        dir = "/";
        name = path.substr(1);
    } else {
        dir = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

bool LessIgnoringCase(const std::string& a, const std::string& b) {
    int c = ::strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
}

// The names of a directory's entries, "." and ".." left out.
bool ReadNames(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        SetLastErrorFromErrno();
        return false;
    }
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            break;
        }
        if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") {
            continue;
        }
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return true;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

}  // namespace

std::string ExecutablePath() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            SetLastErrorFromErrno();
            return std::string();
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string ExecutableDirectory() {
    std::string path = ExecutablePath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

bool MakeDirectory(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
        return true;
    }
    int saved = errno;
    if (saved == EEXIST && DirectoryExists(path)) {
        return true;
    }
    SetLastError(ErrorFromErrno(saved));
    return false;
}

bool SetCurrentDirectory(const std::string& path) {
    if (::chdir(path.c_str()) == 0) {
        return true;
    }
    SetLastErrorFromErrno();
    return false;
}

bool DirectoryExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<DirEntry> ListDirectory(const std::string& dir, std::string_view pattern) {
    std::vector<DirEntry> entries;
    std::vector<std::string> names;
    if (!ReadNames(dir, names)) {
        return entries;
    }
    const std::string pat(pattern);
    std::sort(names.begin(), names.end(), LessIgnoringCase);
    for (std::string& name : names) {
        if (::fnmatch(pat.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) != 0) {
            continue;
        }
        struct stat st;
        // An entry deleted between the listing and the stat is simply gone.
        if (::stat(JoinPath(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        entries.push_back({std::move(name), static_cast<uint64_t>(st.st_size)});
    }
    return entries;
}

std::optional<std::string> ResolveExistingName(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        return path;
    }
    if (errno != ENOENT) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    std::string dir, name;
    SplitPath(path, dir, name);
    std::vector<std::string> names;
    if (name.empty() || !ReadNames(dir, names)) {
        SetLastError(kErrorFileNotFound);
        return std::nullopt;
    }
    // Several names that differ only in case: take the first as listed, so
    // the choice is repeatable.
    std::sort(names.begin(), names.end(), LessIgnoringCase);
    for (const std::string& candidate : names) {
        if (::strcasecmp(candidate.c_str(), name.c_str()) == 0) {
            size_t slash = path.rfind('/');
            return slash == std::string::npos ? candidate : path.substr(0, slash + 1) + candidate;
        }
    }
    SetLastError(kErrorFileNotFound);
    return std::nullopt;
}

bool FileExists(const std::string& path) {
    return ResolveExistingName(path).has_value();
}

bool DeleteFile(const std::string& path) {
    std::optional<std::string> resolved = ResolveExistingName(path);
    if (!resolved) {
        return false;
    }
    if (::unlink(resolved->c_str()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool RenameFile(const std::string& from, const std::string& to) {
    std::optional<std::string> resolved = ResolveExistingName(from);
    if (!resolved) {
        return false;
    }
    if (::rename(resolved->c_str(), to.c_str()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool LinkFile(const std::string& from, const std::string& to) {
    std::optional<std::string> resolved = ResolveExistingName(from);
    if (!resolved) {
        return false;
    }
    if (::link(resolved->c_str(), to.c_str()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool CopyFile(const std::string& from, const std::string& to, unsigned mode) {
    File source;
    if (!source.Open(from, File::Mode::kRead)) {
        return false;
    }
    File target;
    if (!target.Open(to, File::Mode::kCreateAlways, mode)) {
        return false;
    }
    std::string buffer(kCopyChunk, '\0');
    bool ok = true;
    for (;;) {
        long n = source.Read(buffer.data(), buffer.size());
        if (n == 0) {
            break;
        }
        if (n < 0 || !target.Write(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
    }
    ok = ok && target.Sync();
    ok = target.Close() && ok;
    if (!ok) {
        // A half copy must not pass for the message.
        uint32_t error = GetLastError();
        ::unlink(to.c_str());
        SetLastError(error);
    }
    return ok;
}

std::optional<uint64_t> FileSize(const std::string& path) {
    std::optional<std::string> resolved = ResolveExistingName(path);
    if (!resolved) {
        return std::nullopt;
    }
    struct stat st;
    if (::stat(resolved->c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    File file;
    if (!file.Open(path, File::Mode::kRead)) {
        return std::nullopt;
    }
    std::string content;
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
        long n = file.Read(buffer.data(), buffer.size());
        if (n == 0) {
            return content;
        }
        if (n < 0) {
            return std::nullopt;
        }
        content.append(buffer.data(), static_cast<size_t>(n));
    }
}

namespace {

bool ReplaceFile(const std::string& path, std::string_view content, unsigned mode, bool sync) {
    static std::atomic<unsigned> counter{0};
    std::string dir, name;
    SplitPath(path, dir, name);
    // A leading dot and a trailing ".tmp" keep the name out of every
    // reader's pattern ("*.rcp", "*.msg", config.ini).
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
        temp = JoinPath(dir, "." + name + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(counter.fetch_add(1)) + ".tmp");
        fd = OpenRetry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    bool ok = WriteAll(fd, content) && (!sync || SyncFd(fd));
    if (::close(fd) != 0 && ok) {
        SetLastErrorFromErrno();
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        SetLastErrorFromErrno();
        ok = false;
    }
    if (!ok) {
        uint32_t error = GetLastError();
        ::unlink(temp.c_str());
        SetLastError(error);
        return false;
    }
    return !sync || SyncDirectory(dir);
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    return ReplaceFile(path, content, mode, true);
}

bool ReplaceFileAtomicallyUnsynced(const std::string& path, std::string_view content,
                                   unsigned mode) {
    return ReplaceFile(path, content, mode, false);
}

bool SyncFile(const std::string& path) {
    int fd = OpenRetry(path.c_str(), O_RDONLY);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    bool ok = SyncFd(fd);
    ::close(fd);
    std::string dir, name;
    SplitPath(path, dir, name);
    return ok && SyncDirectory(dir);
}

bool SyncDirectory(const std::string& dir) {
    int fd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    bool ok = SyncFd(fd);
    ::close(fd);
    return ok;
}

File::~File() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

File::File(File&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool File::Open(const std::string& path, Mode mode, unsigned permissions) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    int fd = -1;
    switch (mode) {
        case Mode::kRead: {
            std::optional<std::string> resolved = ResolveExistingName(path);
            if (!resolved) {
                return false;
            }
            fd = OpenRetry(resolved->c_str(), O_RDONLY);
            break;
        }
        case Mode::kCreateNew:
            fd = OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, permissions);
            break;
        case Mode::kCreateAlways:
            fd = OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, permissions);
            break;
        case Mode::kAppend:
            fd = OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, permissions);
            break;
    }
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    fd_ = fd;
    return true;
}

namespace {
std::atomic<bool> gUnnamedFilesAllowed{true};
}  // namespace

void AllowUnnamedFiles(bool allowed) {
    gUnnamedFilesAllowed.store(allowed);
}

bool File::OpenUnnamed(const std::string& dir, unsigned permissions) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // LinkAs names the file through /proc: without it, no unnamed file.
    static const bool procAvailable = ::access("/proc/self/fd", X_OK) == 0;
    if (!procAvailable || !gUnnamedFilesAllowed.load()) {
        SetLastError(kErrorNotSupported);
        return false;
    }
    int fd = OpenRetry(dir.c_str(), O_WRONLY | O_TMPFILE, permissions);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    fd_ = fd;
    return true;
}

bool File::LinkAs(const std::string& path) {
    if (fd_ < 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    // linkat with AT_EMPTY_PATH needs a capability; the /proc link does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool File::Write(std::string_view data) {
    if (fd_ < 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    return WriteAll(fd_, data);
}

long File::Read(char* buffer, size_t n) {
    if (fd_ < 0) {
        SetLastError(kErrorInvalidHandle);
        return -1;
    }
    return ReadSome(fd_, buffer, n);
}

bool File::Sync() {
    if (fd_ < 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    return SyncFd(fd_);
}

std::optional<uint64_t> File::Size() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        SetLastError(fd_ < 0 ? kErrorInvalidHandle : ErrorFromErrno(errno));
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool File::Close() {
    if (fd_ < 0) {
        return true;
    }
    // Linux releases the descriptor even when close fails; never retry.
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

FileLock::FileLock(const std::string& path) {
    int fd = OpenRetry(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return;
    }
    fd_ = fd;
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        // Closing the descriptor releases the lock.
        ::close(fd_);
    }
}

}  // namespace platform
