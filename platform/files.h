// Files and directories.
//
// Names in the spool and the mailboxes are compared without regard to case,
// as the mail logic expects: an operation on a name that does not exist
// exactly falls back to a case-insensitive match in its directory. Every
// operation is safe to call from several threads. Failures set the calling
// thread's last error (error.h).
//
// The mail tree is not left through a symbolic link: below the confined root
// (the executable's directory, which holds the mail root and the homes) no
// operation here follows one, in any component of a path of two or more
// components below the root; a link met there fails the operation (access
// denied) and is no entry of a listing. The root's own files (config.ini,
// the program) and every path outside the root are used as given. Moving
// the mail tree elsewhere takes a bind mount, not a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The running executable's path, and its directory with a trailing "/".
std::string ExecutablePath();
std::string ExecutableDirectory();

// Creates one directory (not its parents). True when it was created or
// already exists as a directory.
bool MakeDirectory(const std::string& path, unsigned mode = 0755);
bool SetCurrentDirectory(const std::string& path);
bool DirectoryExists(const std::string& path);

struct DirEntry {
    std::string name;
    uint64_t size = 0;
};

// Regular files in `dir` whose names match the wildcard `pattern` ("*", "?")
// without regard to case, sorted by name without regard to case, so two
// listings of an unchanged directory agree.
std::vector<DirEntry> ListDirectory(const std::string& dir, std::string_view pattern);

// The path of an existing file: `path` itself, or the entry of its directory
// whose name matches its last component without regard to case.
std::optional<std::string> ResolveExistingName(const std::string& path);

bool FileExists(const std::string& path);  // exact or by case
bool DeleteFile(const std::string& path);  // exact or by case
bool RenameFile(const std::string& from, const std::string& to);
// Renames `from` (exactly as named) to `to` only when `to` does not exist:
// an existing file is never replaced (last error kErrorAlreadyExists).
bool MoveFileNoReplace(const std::string& from, const std::string& to);
// True when both names (exactly as given) hold the same bytes: the same
// file, or equal contents.
bool SameFileContents(const std::string& a, const std::string& b);
// Hard link `to` to `from` (exact or by case); fails when `to` exists.
bool LinkFile(const std::string& from, const std::string& to);
// Copies `from` (exact or by case) to `to`, replacing it; fsyncs `to`.
bool CopyFile(const std::string& from, const std::string& to, unsigned mode = 0644);
std::optional<uint64_t> FileSize(const std::string& path);  // exact or by case

// The whole file (exact or by case), or nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `content`: temporary file in the same directory,
// write, fsync, rename, fsync of the directory.
bool ReplaceFileAtomically(const std::string& path, std::string_view content, unsigned mode = 0644);
// The same without the fsyncs: atomic for every reader and across a crash of
// the process; SyncFile later makes it durable. A crash of the whole system
// before that keeps the old or the new file whole on file systems that order
// a file's data before a rename over an existing file (ext4's default).
bool ReplaceFileAtomicallyUnsynced(const std::string& path, std::string_view content,
                                   unsigned mode = 0644);

// fsync of a file and of its directory.
bool SyncFile(const std::string& path);

// fsync of a directory, so a rename into it survives a crash.
bool SyncDirectory(const std::string& dir);

// Whether File::OpenUnnamed may make unnamed files (on by default); tests
// turn it off to run the named path that other file systems take.
void AllowUnnamedFiles(bool allowed);

// Replaces the confined root (normally the executable's directory, taken at
// the first use); "" confines nothing. For tests.
void SetConfinedRoot(const std::string& root);
// Whether openat2 may be used (on by default); tests turn it off to run the
// one-component-at-a-time walk that older kernels get.
void AllowOpenat2(bool allowed);

// An open file. Move-only; closes on destruction.
class File {
  public:
    enum class Mode {
        kRead,          // existing file (exact or by case), read only
        kCreateNew,     // create, fail if it exists
        kCreateAlways,  // create or truncate
        kAppend,        // create when missing, every write at the end
    };
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool Open(const std::string& path, Mode mode, unsigned permissions = 0644);
    // A new file in `dir` without a name, writable: it takes no lock on the
    // directory while it is made, and it vanishes if it is never linked.
    // False where the file system or the system has no such files; the
    // caller then creates a named file.
    bool OpenUnnamed(const std::string& dir, unsigned permissions = 0644);
    // Gives the file opened by OpenUnnamed the name `path` in its directory;
    // fails when `path` exists. Sync afterwards: the link is not durable
    // before the file and its directory are synced.
    bool LinkAs(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    // Writes all bytes; false on failure (disk full, ...).
    bool Write(std::string_view data);
    // Reads up to n bytes: count, 0 at the end, -1 on error.
    long Read(char* buffer, size_t n);
    bool Sync();
    std::optional<uint64_t> Size() const;
    bool Close();  // false when the close reported an error

  private:
    int fd_ = -1;
};

// An exclusive advisory lock on a file (created when missing), held for the
// object's life; serialises processes that share a file such as config.ini.
class FileLock {
  public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace platform
