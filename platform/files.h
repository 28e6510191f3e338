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
#include <memory>
#include <optional>
#include <span>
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

// The names alone, by the same rules and in the same order. Where the
// directory gives each entry's type, nothing is examined one by one, so a
// spool of 100 000 envelopes lists in milliseconds.
std::vector<std::string> ListDirectoryNames(const std::string& dir, std::string_view pattern);
// One listing for several patterns: element i holds the names that match
// patterns[i], each as the listing above gives them (a name may be in
// several). A large directory is then read once, not once per pattern.
// More than kMaxListingPatterns patterns give empty lists.
constexpr size_t kMaxListingPatterns = 64;
std::vector<std::vector<std::string>> ListDirectoryNames(
    const std::string& dir, std::span<const std::string_view> patterns);

// What ListDirectory lists for exactly `name` of `dir` (its pattern aside):
// nothing unless it is a regular file there.
std::optional<DirEntry> ListedEntry(const std::string& dir, const std::string& name);

// Whether `name` matches the wildcard `pattern` as a listing matches it.
bool NameMatches(std::string_view name, std::string_view pattern);

// The listings' order: by name with ASCII case ignored, then by the exact
// bytes, so names that differ only in case keep one repeatable order.
bool ListedBefore(std::string_view a, std::string_view b);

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
// The time of the last change of the file's data, in seconds since the epoch
// (exactly as named: no listing for a name that is missing).
std::optional<int64_t> FileModifiedTime(const std::string& path);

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

// Writes, in place, the bytes where `after` differs from `before`, which
// must be `path`'s whole content now and as long as `after`: no new file, no
// name changed, nothing else of the file touched. False, with nothing
// written, when the file is no longer exactly `before`. Unsynced; a crash
// of the system may leave any mix of the old and the new bytes, so only for
// a change whose every mix is harmless (digits of a counter that a start
// raises again).
bool OverwriteChangedBytes(const std::string& path, std::string_view before,
                           std::string_view after);

// fdatasync of a file: enough for bytes overwritten in place
// (OverwriteChangedBytes), which change neither its size nor its name.
bool SyncFileContent(const std::string& path);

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
    // Writes the rest of `source` (from its position to its end): in the
    // kernel where the file systems allow (copy_file_range, else
    // sendfile), else through a buffer of a fixed size, so a file of any
    // size costs no copies through this process and no more memory.
    bool CopyFrom(File& source);
    bool Sync();
    // Writes the file's data to disk and waits, leaving its size, its
    // blocks and its name to a later sync: alone it makes nothing durable.
    bool WriteOut();
    // Starts writing `length` bytes from `offset` to disk without waiting
    // for them, so that a later Sync of a large file finds little left to
    // do. Promises nothing about durability; a failure is only a missed
    // head start.
    void StartWriteBack(uint64_t offset, uint64_t length);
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

namespace platform::testing {

// Faults for tests, in the manner of LevelDB's fault-injection env. While an
// injector lives, the operations above pass through it: a chosen write,
// fsync, rename or link fails (EIO), chosen fsyncs are lost (reported done,
// never durable), and SimulateCrash() leaves the tree as a crash of the
// machine would. The model: data written to a file since its last fsync is
// cut back to what that fsync saw (a file first seen with content counts
// that content as synced); names created, replaced or removed in a
// directory since its last fsync are undone, newest first (a replaced or
// removed file comes back with the content it had). Directories made or
// removed, and RemoveExactFile, are not modelled.
//
// Thread-safe; one injector at a time, made before the threads under test
// start and destroyed after they end. Without one, each operation pays one
// atomic load. Test code only.
class FaultInjector {
  public:
    enum class Op {
        kWrite,          // File::Write, the writes of ReplaceFileAtomically*
        kSync,           // fsync of a file's data: File::Sync, SyncFile, CopyFile, ...
        kSyncDirectory,  // SyncDirectory, and the directory half of SyncFile
        kRename,         // RenameFile, MoveFileNoReplace, the atomic replaces
        kLink,           // LinkFile, File::LinkAs
    };
    FaultInjector();
    ~FaultInjector();
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    // The nth operation of this kind from now whose path contains `pathPart`
    // ("" for any) fails with EIO and changes nothing. For a rename or link
    // the path is the target; for a write or fsync, the file's (an unnamed
    // file's is its directory's).
    void FailNext(Op op, const std::string& pathPart, int nth = 1);
    // From now, every fsync of this kind (kSync or kSyncDirectory) whose
    // path contains `pathPart` is reported done but never makes anything
    // durable.
    void LoseSyncs(Op op, const std::string& pathPart);
    // From now, the file system commits in order, as a journal does: an
    // fsync of any file or directory also makes every name change before it
    // durable, and the data of every file written out (File::WriteOut)
    // before it. An fdatasync still makes its own file's data alone durable.
    void CommitInOrder();
    // How many operations of this kind have passed (failed ones included).
    int Count(Op op) const;
    // Undoes whatever is not durable (see above); afterwards everything
    // counts as durable. Call it with no operation of the layer in flight.
    void SimulateCrash();
    // In order mode: a crash that finds the first `keptNameChanges` of the
    // name changes not yet committed on disk (in the order made, across
    // every directory), and the rest undone; data as above.
    void SimulateCrash(size_t keptNameChanges);
    // The name changes a crash now would undo.
    size_t PendingNameChanges() const;

    struct State;

  private:
    std::unique_ptr<State> state;
};

}  // namespace platform::testing
