/*
 * Does the program's file work on Linux: listing, copying, replacing, linking, locking and
 * syncing. CAtPath turns a path into a directory handle and a last name, so that in directories
 * below the confined root no symbolic link is followed; ResolveExistingName finds a name that
 * differs in case. Failed calls leave errno, which the public functions turn into the thread's
 * last error. Writes, syncs and renames also report to an optional FaultInjector, which can fail
 * them and later undo what was not durable. Its hooks depend on order: old contents are noted
 * before a change, a new name after it exists.
 */
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/ascii.h"
#include "platform/confine.h"
#include "platform/error.h"

namespace platform {
namespace {

// Bytes moved per read/write call when copying or reading whole files.
constexpr size_t kCopyChunk = 64 * 1024;
// Bytes asked of one in-kernel copy call; sendfile moves at most about 2 GB.
constexpr size_t kKernelCopyStep = size_t{1} << 30;
// Attempts at a fresh temporary name before an atomic replace gives up
// (names collide only with leftovers of a killed process with our pid).
constexpr int kTempNameAttempts = 100;

using testing::FaultInjector;

}  // namespace

// The injector's record of what a crash would lose: bytes by file, name changes by directory.
// Decide and the Note calls take `lock` themselves, so their callers must not hold it.
struct FaultInjector::State {
    // One FailNext or LoseSyncs request. pathPart matches as a substring, so an empty one fits
    // whatever path comes.
    struct Rule {
        Op op;
        std::string pathPart;
        int remaining;  // 0: a lost-sync rule, never used up
    };
    // Kept by device and inode rather than by name, so the record follows a file through renames.
    // While it is dirty, a crash cuts the file back to `synced` bytes.
    struct Written {
        uint64_t synced = 0;      // bytes the last fsync saw
        uint64_t writtenOut = 0;  // bytes the last File::WriteOut saw
        bool dirty = false;
        std::set<std::string> paths;  // names it was given
    };
    // A change of one name in a directory, to be undone by a crash.
    struct NameChange {
        uint64_t sequence = 0;  // the order of all changes, every directory's
        std::string path;
        bool created;                         // else replaced or removed:
        std::optional<std::string> previous;  // its content before
        unsigned mode = 0600;
    };
    using Key = std::pair<dev_t, ino_t>;

    // 0 proceed, 1 fail, 2 lose (fsyncs only).
    int Decide(Op op, const std::string& path);
    void NoteWritten(int fd);
    // `commits`: a full fsync, which commits everything in order mode.
    void NoteSynced(int fd, bool commits);
    void NoteWrittenOut(int fd);
    // In order mode: everything before now becomes durable. Lock held.
    void CommitAll();
    void NoteCreated(const std::string& path);
    void NoteRemoving(const std::string& path);
    void NoteDirectorySynced(const std::string& dir);

    mutable std::mutex lock;
    std::vector<Rule> rules;  // guarded by lock
    std::map<Op, int> counts;
    std::map<Key, Written> files;
    // The key is the directory as spelled, apart from extra slashes, so a directory sync clears
    // these changes just when it names the directory the same way.
    std::map<std::string, std::vector<NameChange>> pending;  // by directory
    bool inOrder = false;
    uint64_t changes = 0;  // name changes noted so far
};

namespace {

// Null while no injector exists; the hooks then cost one atomic load.
std::atomic<FaultInjector::State*> gFaults{nullptr};

FaultInjector::State* Faults() {
    return gFaults.load(std::memory_order_acquire);
}

// The parent of the last component, ignoring slashes after it: "/q/a/" gives "/q", "q//a" gives
// "q", "/a" gives "/" and "a" gives ".".
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    if (slash == std::string::npos) {
        return ".";
    }
    std::string dir = path.substr(0, slash == 0 ? 1 : slash);
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

// Asks /proc which name an open file has, so that rules can be matched by path where just a
// descriptor is at hand. An unnamed file gives the directory it was made in. An empty result means
// the link could not be read, and then a rule fits only if its pathPart is empty.
std::string PathOfFd(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) {
        return std::string();
    }
    std::string path(buffer, static_cast<size_t>(n));
    // An unnamed file: "/dir/#1234 (deleted)".
    if (size_t hash = path.rfind("/#"); hash != std::string::npos) {
        path.resize(hash);
    }
    return path;
}

// Poses as a real I/O error: callers return the result directly, with EIO as the last error.
bool InjectedFailure() {
    SetLastError(ErrorFromErrno(EIO));
    return false;
}

// Before a rename of `from` (or a link, from "") onto `to`: false when the
// injector fails it.
bool BeforeNameChange(FaultInjector::Op op, const std::string& from, const std::string& to) {
    FaultInjector::State* faults = Faults();
    if (faults == nullptr) {
        return true;
    }
    if (faults->Decide(op, to) == 1) {
        return InjectedFailure();
    }
    // The old contents must be read before the change takes them away. `to` is noted first, so
    // that undoing in reverse recreates `from` and then what `to` held.
    faults->NoteRemoving(to);
    if (!from.empty()) {
        faults->NoteRemoving(from);
    }
    return true;
}

void AfterNameCreated(const std::string& path) {
    if (FaultInjector::State* faults = Faults()) {
        faults->NoteCreated(path);
    }
}

// A hook's verdict for an operation on `path` (0 when no injector is on).
int FaultVerdict(FaultInjector::Op op, const std::string& path) {
    FaultInjector::State* faults = Faults();
    return faults == nullptr ? 0 : faults->Decide(op, path);
}

// A failure gives -1 with errno set, which callers turn into the last error. `mode` matters just
// when the flags create a file.
int OpenRetry(const std::string& path, int flags, unsigned mode = 0) {
    return internal::OpenConfined(path, flags, mode);
}

// Writes the whole of `data` or fails, possibly after part of it has gone out. The injector is
// asked once per call, and NoteWritten has to run before the first byte so that it sees the size
// the file had until then.
bool WriteAll(int fd, std::string_view data) {
    if (FaultInjector::State* faults = Faults()) {
        if (faults->Decide(FaultInjector::Op::kWrite, PathOfFd(fd)) == 1) {
            return InjectedFailure();
        }
        faults->NoteWritten(fd);
    }
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastErrorFromErrno();
            return false;
        }
        // write may take less than it was given: 4096 of 65536 bytes leaves 61440 for the next
        // turn.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Gives a count, 0 at the end of the file, or -1 with the last error set. The count may fall short
// of `n`, so callers that need full chunks must loop.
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

// Declared ahead for SyncData. The default argument belongs here, as the later definition may not
// repeat it.
bool SyncFd(int fd, bool contentOnly = false);

// fsync (or fdatasync) of a file's data, which the fault injector may fail
// or lose.
bool SyncData(int fd, bool contentOnly = false) {
    FaultInjector::State* faults = Faults();
    const int verdict =
        faults == nullptr ? 0 : faults->Decide(FaultInjector::Op::kSync, PathOfFd(fd));
    if (verdict == 1) {
        return InjectedFailure();
    }
    if (!SyncFd(fd, contentOnly)) {
        return false;
    }
    // A lost sync (verdict 2) is done for real and reported as success, but not noted, so a
    // simulated crash still drops the bytes.
    if (verdict == 0 && faults != nullptr) {
        faults->NoteSynced(fd, !contentOnly);
    }
    return true;
}

// fdatasync leaves out metadata that is not needed to read the data back, such as the modification
// time; fsync writes that too.
bool SyncFd(int fd, bool contentOnly) {
    int rc;
    do {
        rc = contentOnly ? ::fdatasync(fd) : ::fsync(fd);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

// Cuts at the last slash: "/q/a" gives "/q" and "a", "a" gives "." and "a", "/a" gives "/" and
// "a". Unlike DirectoryOf it does not ignore a trailing slash: "/q/" gives "/q" and an empty name.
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
    return ListedBefore(a, b);
}

// A name's sorting key, computed once per entry: a listing of 100 000
// names would otherwise fold each name about 17 times in the sort.
std::string FoldedKey(std::string_view name) {
    std::string key(name);
    // Folded byte for byte, so the key is as long as the name; CNameMatcher cuts names by the
    // length of such a key.
    for (char& c : key) {
        c = AsciiLower(c);
    }
    return key;
}

// A listing's pattern. The forms the mail code uses ("*.rcp", "b*", "*")
// are compared byte by byte, ASCII case ignored, as fnmatch(FNM_CASEFOLD)
// would in the C locale; any other goes through fnmatch.
class CNameMatcher {
  public:
    explicit CNameMatcher(std::string_view pattern) : pattern(pattern) {
        // "*.rcp" becomes the suffix ".rcp", "b*" the prefix "b" and "config.ini" an exact name. A
        // lone "*" counts as a leading star with an empty literal, which is a suffix of every
        // name. A wildcard left over, as in "a*b" or "**", keeps the general form.
        const bool leadingStar = pattern.starts_with('*');
        const bool trailingStar = !leadingStar && pattern.ends_with('*');
        std::string_view rest = pattern.substr(leadingStar ? 1 : 0);
        if (trailingStar) {
            rest.remove_suffix(1);
        }
        // A backslash is not looked for: with FNM_NOESCAPE, fnmatch would take it as a plain
        // character too.
        if (rest.find_first_of("*?[") != std::string_view::npos) {
            return;
        }
        literal = FoldedKey(rest);
        form = leadingStar ? Form::kSuffix : (trailingStar ? Form::kPrefix : Form::kExact);
    }

    bool Matches(std::string_view name) const {
        // Also keeps the subtraction below from wrapping: "a" against ".rcp" would give 1 - 4 in
        // an unsigned type.
        if (name.size() < literal.size() && form != Form::kGeneral) {
            return false;
        }
        switch (form) {
            case Form::kSuffix:
                return EqualsIgnoreCase(name.substr(name.size() - literal.size()), literal);
            case Form::kPrefix:
                return EqualsIgnoreCase(name.substr(0, literal.size()), literal);
            case Form::kExact:
                return EqualsIgnoreCase(name, literal);
            case Form::kGeneral:
                break;
        }
        const std::string text(name);
        return ::fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
    }

  private:
    enum class Form { kSuffix, kPrefix, kExact, kGeneral };
    const std::string pattern;
    Form form = Form::kGeneral;
    std::string literal;
};

// Each entry of a directory, "." and ".." left out, given to visit(name,
// type) with the type the directory gave (DT_UNKNOWN where it gives none).
// With `keepOpen`, the directory's handle for fstatat is left there.
template <typename Visit>
bool ReadEntries(const std::string& dir, Visit visit, int* keepOpen) {
    int fd = OpenRetry(dir, O_RDONLY | O_DIRECTORY);
    // On success fdopendir takes over `fd`, and closedir closes it; on failure it is still ours to
    // close.
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
        SetLastErrorFromErrno();
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    for (;;) {
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            break;
        }
        // The view points into readdir's own buffer, so visit must copy a name it wants to keep.
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") {
            visit(name, e->d_type);
        }
    }
    // A duplicate, because closedir closes the original. The caller has to close it, and must
    // expect -1 if the duplication failed.
    if (keepOpen != nullptr) {
        *keepOpen = ::fcntl(::dirfd(d), F_DUPFD_CLOEXEC, 0);
    }
    ::closedir(d);
    return true;
}

// The entries of a directory whose names match, with their types. The
// directory's handle is left in `dirFd` for fstatat.
bool ReadMatchingNames(const std::string& dir, const CNameMatcher& matcher,
                       std::vector<std::pair<std::string, unsigned char>>& names, int& dirFd) {
    dirFd = -1;
    return ReadEntries(
        dir,
        [&](std::string_view name, unsigned char type) {
            if (matcher.Matches(name)) {
                names.emplace_back(std::string(name), type);
            }
        },
        &dirFd);
}

// Sorts in the listing's order, each key folded once.
template <typename T, typename NameOf>
void SortListed(std::vector<T>& items, NameOf nameOf) {
    // Sorts pairs of folded key and index instead of the items. Names that fold alike are ordered
    // by their raw bytes, "A" before "a", which agrees with ListedBefore.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        keys.emplace_back(FoldedKey(nameOf(items[i])), i);
    }
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const int c = a.first.compare(b.first);
        return c != 0 ? c < 0 : nameOf(items[a.second]) < nameOf(items[b.second]);
    });
    // Items are moved out after the sort has ended, because the comparison reads their names by
    // index.
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const auto& key : keys) {
        sorted.push_back(std::move(items[key.second]));
    }
    items.swap(sorted);
}

// The names of a directory's entries, "." and ".." left out.
bool ReadNames(const std::string& dir, std::vector<std::string>& names) {
    return ReadEntries(
        dir, [&](std::string_view name, unsigned char) { names.emplace_back(name); }, nullptr);
}

// An empty `dir` gives the bare name, which stays relative, and a closing slash is not doubled.
std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

// The confined root: its path (ending in "/") and a handle that every
// resolution below it starts from. Set once, or by tests.
struct ConfinedRootHandle {
    std::string path;
    int fd = -1;
    // Runs when the last shared_ptr goes, so a CAtPath still resolving under an old root keeps its
    // handle open after SetConfinedRoot.
    ~ConfinedRootHandle() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::mutex gRootLock;
// Tells "not chosen yet" from a null gRoot, which means that there is no confined root.
bool gRootChosen = false;                         // guarded by gRootLock
std::shared_ptr<const ConfinedRootHandle> gRoot;  // guarded by gRootLock
// False forces the part-by-part walk in OpenDirectoryBeneath.
std::atomic<bool> gOpenat2Allowed{true};
// Set once the kernel has said it has no openat2.
std::atomic<bool> gOpenat2Missing{false};

std::shared_ptr<const ConfinedRootHandle> MakeRoot(std::string path) {
    if (path.empty()) {
        return nullptr;
    }
    // The closing slash makes the later prefix test match whole components: "/srv/" fits
    // "/srv/q/a" but not "/srv2/a".
    if (path.back() != '/') {
        path += '/';
    }
    auto root = std::make_shared<ConfinedRootHandle>();
    root->path = path;
    do {
        root->fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (root->fd < 0 && errno == EINTR);
    return root->fd >= 0 ? root : nullptr;
}

std::shared_ptr<const ConfinedRootHandle> CurrentRoot() {
    std::lock_guard<std::mutex> hold(gRootLock);
    if (!gRootChosen) {
        gRootChosen = true;
        // The first use picks the program's own directory. gRootLock is held here, which works
        // because ExecutableDirectory makes no CAtPath; that would lock the mutex a second time.
        gRoot = MakeRoot(ExecutableDirectory());
    }
    return gRoot;
}

// The directory `relative` (no leading "/") beneath `rootFd`, no link
// followed on the way; -1 with errno set.
int OpenDirectoryBeneath(int rootFd, const std::string& relative) {
    // The caller owns the handle returned. With openat2 the kernel checks the entire path in one
    // call; the loop further down opens one part at a time, for when that call is switched off,
    // refused or keeps being raced.
    if (gOpenat2Allowed.load() && !gOpenat2Missing.load()) {
        struct open_how how = {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        // EAGAIN: a rename or mount raced the walk. Retried a bounded number
        // of times, then the walk below, which no such race can hold up.
        constexpr int kMaxRaceRetries = 64;
        long fd = -1;
        // The first try and 64 retries make at most 65 rounds. An error other than EAGAIN ends the
        // loop at once.
        for (int raced = 0; raced <= kMaxRaceRetries; ++raced) {
            do {
                fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
            } while (fd < 0 && errno == EINTR);
            if (fd >= 0 || errno != EAGAIN) {
                break;
            }
        }
        // EPERM: a seccomp filter that does not know the call.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EAGAIN)) {
            return static_cast<int>(fd);
        }
        // A race says nothing about the kernel, so it does not switch openat2 off for later calls.
        if (errno != EAGAIN) {
            gOpenat2Missing.store(true);
        }
    }
    int current = rootFd;
    size_t pos = 0;
    // "a//./b" has the parts "a", "", "." and "b", of which the empty one and the dot are skipped.
    // At the last part slash becomes the length and pos goes one past it, which ends the loop.
    while (pos <= relative.size()) {
        size_t slash = relative.find('/', pos);
        if (slash == std::string::npos) {
            slash = relative.size();
        }
        const std::string part = relative.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        int next = -1;
        if (part == "..") {
            errno = EXDEV;  // what openat2 answers for a way out
        } else {
            // O_NOFOLLOW makes a link in the place of a directory fail here instead of leading
            // elsewhere.
            do {
                next =
                    ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            } while (next < 0 && errno == EINTR);
        }
        // The previous part's handle is done with, but the root's is not ours to close. errno is
        // kept over the close so that the cause of a failed open reaches the caller.
        if (current != rootFd) {
            int saved = errno;
            ::close(current);
            errno = saved;
        }
        if (next < 0) {
            return -1;
        }
        current = next;
    }
    // No part was opened, as with ".": the root's handle is duplicated, so that the caller may
    // close what it gets.
    if (current == rootFd) {
        do {
            current = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
        } while (current < 0 && errno == EINTR);
    }
    return current;
}

}  // namespace

namespace internal {

// Splits a path for the *at calls. With the root "/srv/", "/srv/q/b1" becomes a handle on "q" and
// the name "b1"; a path outside the root stays whole and relative to AT_FDCWD. Where the split
// fails, `valid` is false and errno is set, so callers can report it like a failed system call.
CAtPath::CAtPath(const std::string& path) : dirFd(AT_FDCWD), name(path) {
    std::shared_ptr<const ConfinedRootHandle> root = CurrentRoot();
    if (root == nullptr || path.size() <= root->path.size() ||
        path.compare(0, root->path.size(), root->path) != 0) {
        return;
    }
    std::string relative = path.substr(root->path.size());
    // Without this, the last name of "q/a/" would be empty.
    while (!relative.empty() && relative.back() == '/') {
        relative.pop_back();
    }
    size_t slash = relative.rfind('/');
    if (slash == std::string::npos) {
        return;  // a file of the root itself: the administrator's
    }
    confined = true;
    name = relative.substr(slash + 1);
    // As last names these lead back to the directory or out of it, which the handle alone cannot
    // prevent.
    if (name == "." || name == "..") {
        errno = EXDEV;
        valid = false;
        return;
    }
    dirFd = OpenDirectoryBeneath(root->fd, relative.substr(0, slash));
    if (dirFd < 0) {
        valid = false;
        return;
    }
    ownsDir = true;
}

CAtPath::~CAtPath() {
    if (ownsDir) {
        ::close(dirFd);
    }
}

// The handle covers just the directories on the way, so the last name needs its own guard against
// links.
int CAtPath::OpenFlags() const {
    return confined ? O_NOFOLLOW : 0;
}

// The counterpart for fstatat: a link is examined itself, not its target.
int CAtPath::StatFlags() const {
    return confined ? AT_SYMLINK_NOFOLLOW : 0;
}

// O_CLOEXEC is added to whatever is asked, so that programs started later do not inherit the
// descriptor.
int OpenConfined(const std::string& path, int flags, unsigned mode) {
    CAtPath at(path);
    if (!at.Valid()) {
        return -1;
    }
    int fd;
    do {
        fd = ::openat(at.Dir(), at.Name(), flags | at.OpenFlags() | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace internal

namespace {

using internal::CAtPath;
using internal::OpenConfined;
}  // namespace

std::string ExecutablePath() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            SetLastErrorFromErrno();
            return std::string();
        }
        // readlink cuts a long result without saying so. One that fills the buffer may be cut, and
        // is read again into a buffer twice the size.
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Keeps the closing slash, "/opt/m/bin" giving "/opt/m/", so that a name can be appended directly.
// A failed lookup gives "./".
std::string ExecutableDirectory() {
    std::string path = ExecutablePath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// A directory that is already there counts as success, whatever its mode; a file of that name does
// not.
bool MakeDirectory(const std::string& path, unsigned mode) {
    CAtPath at(path);
    if (at.Valid() && ::mkdirat(at.Dir(), at.Name(), static_cast<mode_t>(mode)) == 0) {
        return true;
    }
    // Taken before DirectoryExists, whose own calls may change errno.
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

// Outside the confined root a link to a directory counts. In directories below it the link itself
// is examined, and does not.
bool DirectoryExists(const std::string& path) {
    CAtPath at(path);
    struct stat st;
    return at.Valid() && ::fstatat(at.Dir(), at.Name(), &st, at.StatFlags()) == 0 &&
           S_ISDIR(st.st_mode);
}

// Compares lower-cased bytes, then lengths, then raw bytes: "b1" comes before "B2", "b" before
// "b1" and "B" before "b". The last step leaves no ties between different names, so a listing's
// order is repeatable.
bool ListedBefore(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so bytes from 128 up sort after ASCII even where plain char is signed.
        const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
        const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
        if (x != y) {
            return x < y;
        }
    }
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool NameMatches(std::string_view name, std::string_view pattern) {
    return CNameMatcher(pattern).Matches(name);
}

// A directory that cannot be read and one without matches both give an empty list; the former also
// sets the last error.
std::vector<DirEntry> ListDirectory(const std::string& dir, std::string_view pattern) {
    std::vector<DirEntry> entries;
    std::vector<std::pair<std::string, unsigned char>> names;
    int dirFd = -1;
    // Filtered while read, so only the matching names are examined, stored
    // and sorted (a spool holds two or three files per envelope).
    if (!ReadMatchingNames(dir, CNameMatcher(pattern), names, dirFd)) {
        return entries;
    }
    // Entries are examined through the directory that was listed, so a
    // link in its path taken meanwhile changes nothing; below the confined
    // root a link among them is no regular file.
    const int statFlags = CAtPath(JoinPath(dir, "x")).StatFlags();
    entries.reserve(names.size());
    for (auto& [name, type] : names) {
        struct stat st;
        // An entry deleted between the listing and the stat is simply gone.
        if (dirFd < 0 || ::fstatat(dirFd, name.c_str(), &st, statFlags) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        entries.push_back({std::move(name), static_cast<uint64_t>(st.st_size)});
    }
    if (dirFd >= 0) {
        ::close(dirFd);
    }
    SortListed(entries, [](const DirEntry& e) -> const std::string& { return e.name; });
    return entries;
}

// Reads the directory once for several patterns. The result has one list per pattern, in their
// order, even when nothing could be read. A name that fits two patterns appears in both lists.
std::vector<std::vector<std::string>> ListDirectoryNames(
    const std::string& dir, std::span<const std::string_view> patterns) {
    std::vector<std::vector<std::string>> result(patterns.size());
    // A pattern takes one bit of the 64-bit `matched`, so their number has to be bounded. Beyond
    // the limit nothing is read.
    if (patterns.size() > kMaxListingPatterns) {
        return result;
    }
    std::vector<CNameMatcher> matchers;
    matchers.reserve(patterns.size());
    for (std::string_view pattern : patterns) {
        matchers.emplace_back(pattern);
    }
    struct Listed {
        std::string name;
        unsigned char type;
        uint64_t matched;  // bit i: patterns[i]
    };
    std::vector<Listed> names;
    int dirFd = -1;
    if (!ReadEntries(
            dir,
            [&](std::string_view name, unsigned char type) {
                uint64_t matched = 0;
                for (size_t i = 0; i < matchers.size(); ++i) {
                    // With the patterns "*.rcp" and "b*", "b1.rcp" gives 1 | 2 = 3 and "b1.msg"
                    // gives 2.
                    matched |= uint64_t{matchers[i].Matches(name)} << i;
                }
                if (matched != 0) {
                    names.push_back({std::string(name), type, matched});
                }
            },
            &dirFd)) {
        return result;
    }
    const int statFlags = CAtPath(JoinPath(dir, "x")).StatFlags();
    for (auto& [name, type, matched] : names) {
        // The directory's own word on the type, where it gives one, saves a
        // stat per entry; a link is no regular file either way.
        bool regular = type == DT_REG;
        if (type == DT_UNKNOWN) {
            struct stat st;
            regular = dirFd >= 0 && ::fstatat(dirFd, name.c_str(), &st, statFlags) == 0 &&
                      S_ISREG(st.st_mode);
        }
        if (!regular) {
            continue;
        }
        for (size_t i = 0; i < matchers.size(); ++i) {
            if ((matched >> i) & 1) {
                result[i].push_back(name);
            }
        }
    }
    if (dirFd >= 0) {
        ::close(dirFd);
    }
    for (std::vector<std::string>& group : result) {
        SortListed(group, [](const std::string& name) -> const std::string& { return name; });
    }
    return result;
}

std::vector<std::string> ListDirectoryNames(const std::string& dir, std::string_view pattern) {
    // Index 0 exists even after a failed read, since the lists are made up front.
    return std::move(ListDirectoryNames(dir, std::span<const std::string_view>(&pattern, 1))[0]);
}

// Answers for one name as ListDirectory would, without reading the directory. The case must be
// exact, and a slash is refused because such a name could lead out of `dir`.
std::optional<DirEntry> ListedEntry(const std::string& dir, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    CAtPath at(JoinPath(dir, name));
    struct stat st;
    if (!at.Valid() || ::fstatat(at.Dir(), at.Name(), &st, at.StatFlags()) != 0 ||
        !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return DirEntry{name, static_cast<uint64_t>(st.st_size)};
}

// Tries the path as written and reads the directory only after ENOENT. Just the last component is
// matched by case; the directory part is returned as given, so "/q/B1" may come back as "/q/b1".
std::optional<std::string> ResolveExistingName(const std::string& path) {
    struct stat st;
    {
        CAtPath at(path);
        // Looks at a link itself, so a dangling one still counts as an existing name.
        if (at.Valid() && ::fstatat(at.Dir(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return path;
        }
    }
    // An error such as a denied search does not show that the name is missing, so no other
    // spelling is looked for.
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

// Directories and dangling links count as well, since the lookup checks no type.
bool FileExists(const std::string& path) {
    return ResolveExistingName(path).has_value();
}

bool DeleteFile(const std::string& path) {
    std::optional<std::string> resolved = ResolveExistingName(path);
    if (!resolved) {
        return false;
    }
    if (FaultInjector::State* faults = Faults()) {
        // Has to come before the unlink, while the contents can still be read for a later undo.
        faults->NoteRemoving(*resolved);
    }
    CAtPath at(*resolved);
    if (!at.Valid() || ::unlinkat(at.Dir(), at.Name(), 0) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

// `from` may be found by case, `to` is taken as written, and a file already there is replaced.
bool RenameFile(const std::string& from, const std::string& to) {
    std::optional<std::string> resolved = ResolveExistingName(from);
    if (!resolved) {
        return false;
    }
    if (!BeforeNameChange(FaultInjector::Op::kRename, *resolved, to)) {
        return false;
    }
    CAtPath source(*resolved);
    CAtPath target(to);
    if (!source.Valid() || !target.Valid() ||
        ::renameat(source.Dir(), source.Name(), target.Dir(), target.Name()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    AfterNameCreated(to);
    return true;
}

// Both names are taken exactly as written, and an existing `to` makes the move fail.
bool MoveFileNoReplace(const std::string& from, const std::string& to) {
    if (!BeforeNameChange(FaultInjector::Op::kRename, from, to)) {
        return false;
    }
    CAtPath source(from);
    CAtPath target(to);
    if (!source.Valid() || !target.Valid()) {
        SetLastErrorFromErrno();
        return false;
    }
    // The flag makes the check and the move one step, so two movers cannot both win the same name.
    if (::renameat2(source.Dir(), source.Name(), target.Dir(), target.Name(), RENAME_NOREPLACE) ==
        0) {
        AfterNameCreated(to);
        return true;
    }
    // These two errors mean that the flag is not supported here. The fallback links and then
    // unlinks, so for a moment both names lead to the file.
    if (errno != EINVAL && errno != ENOSYS) {
        SetLastErrorFromErrno();
        return false;
    }
    // A file system without the flag: a link fails on a taken name as well.
    if (::linkat(source.Dir(), source.Name(), target.Dir(), target.Name(), 0) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    ::unlinkat(source.Dir(), source.Name(), 0);
    AfterNameCreated(to);
    return true;
}

bool LinkFile(const std::string& from, const std::string& to) {
    std::optional<std::string> resolved = ResolveExistingName(from);
    if (!resolved) {
        return false;
    }
    // No old name is passed, because a link leaves it as it was and there is nothing to restore.
    if (!BeforeNameChange(FaultInjector::Op::kLink, "", to)) {
        return false;
    }
    CAtPath source(*resolved);
    CAtPath target(to);
    if (!source.Valid() || !target.Valid() ||
        ::linkat(source.Dir(), source.Name(), target.Dir(), target.Name(), 0) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    AfterNameCreated(to);
    return true;
}

// `from` may be found by case. The copy's contents are synced but its directory entry is not; that
// takes a SyncDirectory afterwards.
bool CopyFile(const std::string& from, const std::string& to, unsigned mode) {
    File source;
    if (!source.Open(from, File::Mode::kRead)) {
        return false;
    }
    File target;
    if (!target.Open(to, File::Mode::kCreateAlways, mode)) {
        return false;
    }
    bool ok = target.CopyFrom(source);
    ok = ok && target.Sync();
    // Close stands first so that it runs after an earlier failure as well, and an error it reports
    // fails the copy.
    ok = target.Close() && ok;
    if (!ok) {
        // A half copy must not pass for the message.
        uint32_t error = GetLastError();
        CAtPath at(to);
        if (at.Valid()) {
            ::unlinkat(at.Dir(), at.Name(), 0);
        }
        SetLastError(error);
    }
    return ok;
}

// Both paths must be exact. The answer is also false when a file cannot be opened or read.
bool SameFileContents(const std::string& a, const std::string& b) {
    int first = OpenRetry(a, O_RDONLY);
    int second = first < 0 ? -1 : OpenRetry(b, O_RDONLY);
    struct stat sa, sb;
    bool same = second >= 0 && ::fstat(first, &sa) == 0 && ::fstat(second, &sb) == 0 &&
                sa.st_size == sb.st_size;
    // Two names of one inode are equal without reading. Sizes were compared before, so the loop
    // runs just for different files of equal length.
    if (same && (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino)) {
        // Whole chunks, so a short read of one side does not look different.
        auto readFull = [](int fd, char* buffer, size_t n) {
            size_t got = 0;
            while (got < n) {
                long r = ReadSome(fd, buffer + got, n - got);
                if (r <= 0) {
                    return r < 0 ? -1L : static_cast<long>(got);
                }
                got += static_cast<size_t>(r);
            }
            return static_cast<long>(got);
        };
        std::string x(kCopyChunk, '\0'), y(kCopyChunk, '\0');
        for (;;) {
            long n = readFull(first, x.data(), x.size());
            long m = readFull(second, y.data(), y.size());
            // The order of these tests matters: a negative count must not reach memcmp, where it
            // would become a huge size.
            if (n < 0 || m != n || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) {
                same = false;
                break;
            }
            if (n == 0) {
                break;
            }
        }
    }
    if (second >= 0) {
        ::close(second);
    }
    if (first >= 0) {
        ::close(first);
    }
    return same;
}

std::optional<uint64_t> FileSize(const std::string& path) {
    std::optional<std::string> resolved = ResolveExistingName(path);
    if (!resolved) {
        return std::nullopt;
    }
    CAtPath at(*resolved);
    struct stat st;
    if (!at.Valid() || ::fstatat(at.Dir(), at.Name(), &st, at.StatFlags()) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    // Seen just where links are not followed. The link's own size is the length of its target
    // path, not of a file.
    if (S_ISLNK(st.st_mode)) {
        SetLastError(ErrorFromErrno(ELOOP));  // what opening it would give
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

// Takes the exact name and cuts the time to whole seconds.
std::optional<int64_t> FileModifiedTime(const std::string& path) {
    CAtPath at(path);
    struct stat st;
    if (!at.Valid() || ::fstatat(at.Dir(), at.Name(), &st, at.StatFlags()) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// All or nothing: a read error part-way drops what was read. An empty file gives an empty string,
// not nullopt.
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

// Writes a temporary file, syncs it, renames it over the target and syncs the directory. The
// contents must be durable before the rename, or a crash could leave the name on an empty or
// partial file; the directory sync then secures the rename itself. Readers that open the path see
// the old file or the new one, whole. With `sync` false both syncs are left out.
bool ReplaceFile(const std::string& path, std::string_view content, unsigned mode, bool sync) {
    // Shared by threads, so two of them replacing the same file at once get different temporary
    // names.
    static std::atomic<unsigned> counter{0};
    std::string dir, name;
    SplitPath(path, dir, name);
    CAtPath target(path);
    if (!target.Valid()) {
        SetLastErrorFromErrno();
        return false;
    }
    // The file keeps its mode and owner across the replace (an
    // administrator's 0600 config.ini stays private).
    struct stat old;
    // A link in that place is not a regular file: it is itself replaced, and the new file gets
    // `mode`.
    const bool replacing = ::fstatat(target.Dir(), target.Name(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(old.st_mode);
    // A leading dot and a trailing ".tmp" keep the name out of every
    // reader's pattern ("*.rcp", "*.msg", config.ini).
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
        // Beside the target, since a rename cannot cross file systems. For config.ini, process
        // 1234 and counter 0 the name is ".config.ini.1234.0.tmp".
        temp = JoinPath(dir, "." + name + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(counter.fetch_add(1)) + ".tmp");
        fd = OpenRetry(temp, O_WRONLY | O_CREAT | O_EXCL, replacing ? old.st_mode & 07777 : mode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    AfterNameCreated(temp);
    bool ok = true;
    if (replacing) {
        struct stat made;
        if (::fstat(fd, &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid)) {
            // Only a privileged process may give a file away; otherwise
            // the file is ours anyway.
            (void)::fchown(fd, old.st_uid, old.st_gid);
        }
        // After fchown, which may clear set-id bits; and past the umask.
        if (::fchmod(fd, old.st_mode & 07777) != 0) {
            SetLastErrorFromErrno();
            ok = false;
        }
    }
    // Stops at the first failure, and the close below reports its own error just when nothing
    // failed before it.
    ok = ok && WriteAll(fd, content) && (!sync || SyncData(fd));
    if (::close(fd) != 0 && ok) {
        SetLastErrorFromErrno();
        ok = false;
    }
    CAtPath source(temp);
    if (ok && !BeforeNameChange(FaultInjector::Op::kRename, temp, path)) {
        ok = false;
    } else if (ok && (!source.Valid() ||
                      ::renameat(source.Dir(), source.Name(), target.Dir(), target.Name()) != 0)) {
        SetLastErrorFromErrno();
        ok = false;
    } else if (ok) {
        AfterNameCreated(path);
    }
    // The old target is still in place here. The temporary file goes, and the last error is
    // restored so that the cleanup cannot hide the cause.
    if (!ok) {
        uint32_t error = GetLastError();
        if (source.Valid()) {
            ::unlinkat(source.Dir(), source.Name(), 0);
        }
        SetLastError(error);
        return false;
    }
    // If this sync fails, false is returned although the new contents are already in place.
    return !sync || SyncDirectory(dir);
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    return ReplaceFile(path, content, mode, true);
}

// The switch is still whole for readers, but after a system crash the new contents may be missing.
bool ReplaceFileAtomicallyUnsynced(const std::string& path, std::string_view content,
                                   unsigned mode) {
    return ReplaceFile(path, content, mode, false);
}

// Patches a file in place, keeping its inode, mode and hard links, where ReplaceFile would make a
// new file. It writes from the first to the last differing byte and does not sync. The lengths
// must match, since nothing is inserted or cut.
bool OverwriteChangedBytes(const std::string& path, std::string_view before,
                           std::string_view after) {
    if (before.size() != after.size()) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // For "Q 012 F" changed to "Q 015 F", first stops at 4 and end at 5, so one byte is written at
    // offset 4.
    size_t first = 0;
    while (first < before.size() && before[first] == after[first]) {
        ++first;
    }
    // Nothing differs: the answer is true without opening the file or checking that it exists.
    if (first == before.size()) {
        return true;
    }
    size_t end = before.size();
    // Cannot run below first + 1, because the bytes at `first` differ.
    while (before[end - 1] == after[end - 1]) {
        --end;
    }
    const int fd = OpenRetry(path, O_RDWR | O_NOFOLLOW);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // Checked through the descriptor written to: a file put in its place
    // meanwhile (an editor's save) is never patched at another's offsets.
    struct stat st;
    std::string present(before.size(), '\0');
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<uint64_t>(st.st_size) == before.size();
    size_t got = 0;
    // pread may return short, hence the loop. A count of 0 means that the file shrank after fstat,
    // so it no longer matches.
    while (same && got < present.size()) {
        ssize_t n =
            ::pread(fd, present.data() + got, present.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            same = false;
            break;
        }
        got += static_cast<size_t>(n);
    }
    same = same && present == before;
    bool ok = same;
    if (FaultInjector::State* faults = Faults(); ok && faults != nullptr) {
        if (faults->Decide(FaultInjector::Op::kWrite, PathOfFd(fd)) == 1) {
            ok = InjectedFailure();
        } else {
            faults->NoteWritten(fd);
        }
    }
    std::string_view rest = after.substr(first, end - first);
    off_t at = static_cast<off_t>(first);
    while (ok && !rest.empty()) {
        ssize_t n = ::pwrite(fd, rest.data(), rest.size(), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            SetLastErrorFromErrno();
            ok = false;
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    // Contents other than `before`, by size or by comparison, give a sharing violation, which a
    // caller can tell apart from a failed write.
    if (!same) {
        SetLastError(kErrorSharingViolation);
    }
    ::close(fd);
    return ok;
}

namespace {

// A descriptor opened afresh will do: fsync flushes the file's cached data whichever descriptor
// wrote it.
bool SyncPath(const std::string& path, bool contentOnly) {
    int fd = OpenRetry(path, O_RDONLY);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    bool ok = SyncData(fd, contentOnly);
    ::close(fd);
    return ok;
}

}  // namespace

// The directory is not synced, so a name the file has just been given may still be lost.
bool SyncFileContent(const std::string& path) {
    return SyncPath(path, true);
}

bool SyncFile(const std::string& path) {
    bool ok = SyncPath(path, false);
    std::string dir, name;
    SplitPath(path, dir, name);
    // Without the directory, a new file could be durable and yet have lost its name after a crash.
    return ok && SyncDirectory(dir);
}

bool SyncDirectory(const std::string& dir) {
    const int verdict = FaultVerdict(FaultInjector::Op::kSyncDirectory, dir);
    if (verdict == 1) {
        return InjectedFailure();
    }
    int fd = OpenRetry(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // SyncFd rather than SyncData, which would ask the injector a second time, under kSync.
    bool ok = SyncFd(fd);
    ::close(fd);
    // A lost sync reports success as well, but leaves the directory's name changes pending.
    if (ok && verdict == 0) {
        if (FaultInjector::State* faults = Faults()) {
            faults->NoteDirectorySynced(dir);
        }
    }
    return ok;
}

// An error from this close is dropped; call Close first to learn of it.
File::~File() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

File::File(File&& other) noexcept : fd_(other.fd_) {
    // One owner per descriptor: otherwise both destructors would close it, and the second might
    // hit a file opened since.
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

// kRead may find the name by case, the other modes use it exactly. A file already open is closed
// first, so after a failed Open the object holds none. `permissions` apply to a newly made file
// and pass through the umask.
bool File::Open(const std::string& path, Mode mode, unsigned permissions) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    int fd = -1;
    // A name this open creates is a change the fault injector may undo.
    struct stat before;
    // Looked up before the open, after which a new file and an old one can no longer be told
    // apart. Without an injector the lstat is skipped.
    const bool noteName =
        mode != Mode::kRead && Faults() != nullptr && ::lstat(path.c_str(), &before) != 0;
    switch (mode) {
        case Mode::kRead: {
            std::optional<std::string> resolved = ResolveExistingName(path);
            if (!resolved) {
                return false;
            }
            fd = OpenRetry(*resolved, O_RDONLY);
            break;
        }
        case Mode::kCreateNew:
            fd = OpenRetry(path, O_WRONLY | O_CREAT | O_EXCL, permissions);
            break;
        case Mode::kCreateAlways:
            // An existing file is emptied but keeps its inode and mode.
            fd = OpenRetry(path, O_WRONLY | O_CREAT | O_TRUNC, permissions);
            break;
        case Mode::kAppend:
            fd = OpenRetry(path, O_WRONLY | O_CREAT | O_APPEND, permissions);
            break;
    }
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    fd_ = fd;
    if (noteName) {
        AfterNameCreated(path);
    }
    return true;
}

namespace {
// When false, OpenUnnamed reports kErrorNotSupported even where the system could make such a file.
std::atomic<bool> gUnnamedFilesAllowed{true};
}  // namespace

void AllowUnnamedFiles(bool allowed) {
    gUnnamedFilesAllowed.store(allowed);
}

// An empty path leaves gRoot null, and with gRootChosen set CurrentRoot will not pick the
// program's directory later. Handles that CAtPath objects have already opened are not affected.
void SetConfinedRoot(const std::string& root) {
    std::shared_ptr<const ConfinedRootHandle> made = MakeRoot(root);
    std::lock_guard<std::mutex> hold(gRootLock);
    gRootChosen = true;
    gRoot = std::move(made);
}

void AllowOpenat2(bool allowed) {
    gOpenat2Allowed.store(allowed);
}

// The file has no name until LinkAs gives it one; closed before that, it disappears.
// kErrorNotSupported from the check below means that no attempt was made.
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
    int fd = OpenRetry(dir, O_WRONLY | O_TMPFILE, permissions);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    fd_ = fd;
    return true;
}

// A taken `path` makes this fail instead of being replaced. The file stays open. Call Sync first
// where a crash must not leave the name without its contents.
bool File::LinkAs(const std::string& path) {
    if (fd_ < 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    // linkat with AT_EMPTY_PATH needs a capability; the /proc link does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (!BeforeNameChange(FaultInjector::Op::kLink, "", path)) {
        return false;
    }
    CAtPath target(path);
    // Following the link is what reaches the open file; otherwise linkat would try to link the
    // /proc entry itself.
    if (!target.Valid() ||
        ::linkat(AT_FDCWD, self.c_str(), target.Dir(), target.Name(), AT_SYMLINK_FOLLOW) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    AfterNameCreated(path);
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

namespace {

// One in-kernel way of copying: a count, 0 at the source's end, -1 with errno.
template <typename Step>
bool CopyInKernel(Step step, bool& unsupported) {
    // Reset on entry, so that after a second way it speaks for that one. A false result with
    // `unsupported` unset is a real failure, with the last error set.
    unsupported = false;
    // Once bytes have moved, an error means a broken copy and not a missing feature, so just the
    // first call may set `unsupported`.
    for (bool first = true;; first = false) {
        ssize_t n = step();
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        // Refused before a byte moved (another file system, a kernel
        // without the call): the next way goes on from the same place.
        if (first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == ENOTSUP)) {
            unsupported = true;
            return false;
        }
        SetLastErrorFromErrno();
        return false;
    }
}

}  // namespace

// Copies from the current offsets of both files to the source's end, trying copy_file_range, then
// sendfile, then a read and write loop. The next way is tried just when the one before was refused
// at its first call.
bool File::CopyFrom(File& source) {
    if (fd_ < 0 || source.fd_ < 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if (FaultInjector::State* faults = Faults()) {
        if (faults->Decide(FaultInjector::Op::kWrite, PathOfFd(fd_)) == 1) {
            return InjectedFailure();
        }
        faults->NoteWritten(fd_);
    }
    const int in = source.fd_;
    const int out = fd_;
    bool unsupported = false;
    // Null offsets make the kernel use and advance the descriptors' own offsets, so that another
    // way can take over without seeking.
    if (CopyInKernel(
            [&] { return ::copy_file_range(in, nullptr, out, nullptr, kKernelCopyStep, 0); },
            unsupported) ||
        (unsupported && CopyInKernel([&] { return ::sendfile(out, in, nullptr, kKernelCopyStep); },
                                     unsupported))) {
        return true;
    }
    if (!unsupported) {
        return false;
    }
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
        long n = ReadSome(in, buffer.data(), buffer.size());
        if (n == 0) {
            return true;
        }
        // WriteAll asks the injector again per chunk, so a copy made this way counts more kWrite
        // operations than an in-kernel one.
        if (n < 0 || !WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
            return false;
        }
    }
}

bool File::Sync() {
    if (fd_ < 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    return SyncData(fd_);
}

// Waits until the file's changed pages are written; 0 and 0 stand for the entire file. No metadata
// is written and the disk's cache is not flushed, so this alone makes nothing durable, and the
// injector keeps the size apart from `synced`.
bool File::WriteOut() {
    if (fd_ < 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if (::sync_file_range(fd_, 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (FaultInjector::State* faults = Faults()) {
        faults->NoteWrittenOut(fd_);
    }
    return true;
}

// Starts the writing without waiting for it. This is a hint, so its errors are not reported; a
// length of 0 means up to the end of the file.
void File::StartWriteBack(uint64_t offset, uint64_t length) {
    if (fd_ >= 0) {
        ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
    }
}

std::optional<uint64_t> File::Size() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        SetLastError(fd_ < 0 ? kErrorInvalidHandle : ErrorFromErrno(errno));
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

// May be called twice: a closed file gives true. False can tell of a write error that the system
// held back until the close.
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

// Waits without limit. flock ties the lock to this one open of the file, so two FileLock objects
// exclude each other within a process as well. fd_ is set once the lock is held.
FileLock::FileLock(const std::string& path) {
    // The file is made if missing and stays afterwards: were it removed, two holders could lock
    // different files under one name.
    int fd = OpenRetry(path, O_RDWR | O_CREAT, 0644);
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

namespace {

// Gives one spelling to paths that differ in repeated or trailing slashes: "/q//a/" becomes "/q/a"
// and "//" becomes "/". Dots, links and relative paths stay as they are.
std::string NormalPath(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c != '/' || out.empty() || out.back() != '/') {
            out.push_back(c);
        }
    }
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

std::optional<FaultInjector::State::Key> KeyOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return FaultInjector::State::Key{st.st_dev, st.st_ino};
}

}  // namespace

// Counts the call whether or not a rule matches. After FailNext for ".rcp" with nth 2, the first
// matching call takes remaining from 2 to 1 and proceeds; the second takes it to 0, fails and
// removes the rule. A failure outweighs a lost sync.
int FaultInjector::State::Decide(Op op, const std::string& path) {
    std::lock_guard<std::mutex> hold(lock);
    ++counts[op];
    bool fail = false, lose = false;
    for (auto rule = rules.begin(); rule != rules.end();) {
        if (rule->op != op || path.find(rule->pathPart) == std::string::npos) {
            ++rule;
        } else if (rule->remaining == 0) {
            lose = true;
            ++rule;
        } else if (--rule->remaining == 0 && !fail) {
            fail = true;
            rule = rules.erase(rule);
        } else {
            ++rule;
        }
    }
    return fail ? 1 : lose ? 2 : 0;
}

void FaultInjector::State::NoteWritten(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    // The size is that before the write, as callers note first and write after. A file of 100
    // bytes not seen before gets synced = 100; one already known keeps its count.
    auto [entry, fresh] = files.try_emplace(Key{st.st_dev, st.st_ino});
    if (fresh) {
        entry->second.synced = static_cast<uint64_t>(st.st_size);  // first seen: durable
    }
    entry->second.dirty = true;
}

void FaultInjector::State::NoteSynced(int fd, bool commits) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    // Later writes set dirty again but leave `synced`, so this is the size a crash cuts back to.
    Written& entry = files[Key{st.st_dev, st.st_ino}];
    entry.synced = static_cast<uint64_t>(st.st_size);
    entry.dirty = false;
    if (commits) {
        CommitAll();
    }
}

void FaultInjector::State::NoteWrittenOut(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    auto [entry, fresh] = files.try_emplace(Key{st.st_dev, st.st_ino});
    entry->second.writtenOut = static_cast<uint64_t>(st.st_size);
}

// Models a journal that commits in order: one full fsync or directory sync also secures the name
// changes made before it, in whichever directory.
void FaultInjector::State::CommitAll() {
    if (!inOrder) {
        return;
    }
    pending.clear();
    for (auto& [key, written] : files) {
        // With synced 0, writtenOut 4096 and a size of 6000, the file becomes durable up to 4096.
        // It stays dirty for the rest.
        if (written.dirty && written.writtenOut > written.synced) {
            written.synced = written.writtenOut;
        }
    }
}

void FaultInjector::State::NoteCreated(const std::string& path) {
    const std::string name = NormalPath(path);
    std::optional<Key> key = KeyOf(name);
    struct stat st;
    const uint64_t size = ::lstat(name.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::lock_guard<std::mutex> hold(lock);
    if (key) {
        // A file seen for the first time has its present size taken as durable. One renamed after
        // being written is already known by inode: it keeps its unsynced state and just gains a
        // name.
        auto [entry, fresh] = files.try_emplace(*key);
        if (fresh) {
            entry->second.synced = size;
        }
        entry->second.paths.insert(name);
    }
    pending[DirectoryOf(name)].push_back(NameChange{++changes, name, true, std::nullopt});
}

// Keeps a full copy of the file, because the change may take its last name and the bytes with it.
// An absent name, or one that is no regular file, leaves nothing to restore.
void FaultInjector::State::NoteRemoving(const std::string& path) {
    const std::string name = NormalPath(path);
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string content;
    char buffer[kCopyChunk];
    for (long n; (n = ReadSome(fd, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    std::lock_guard<std::mutex> hold(lock);
    // It comes back as durable as it was: without what was never synced.
    auto written = files.find(Key{st.st_dev, st.st_ino});
    // A file of 500 bytes, 200 of them synced, comes back with 200.
    if (written != files.end() && written->second.dirty &&
        written->second.synced < content.size()) {
        content.resize(written->second.synced);
    }
    pending[DirectoryOf(name)].push_back(NameChange{++changes, name, false, std::move(content),
                                                    static_cast<unsigned>(st.st_mode & 07777)});
}

void FaultInjector::State::NoteDirectorySynced(const std::string& dir) {
    std::lock_guard<std::mutex> hold(lock);
    pending.erase(NormalPath(dir));
    CommitAll();
}

namespace testing {

FaultInjector::FaultInjector() : state(std::make_unique<State>()) {
    State* expected = nullptr;
    if (!gFaults.compare_exchange_strong(expected, state.get())) {
        std::abort();  // one injector at a time
    }
}

// Unhooks before `state` is destroyed. An operation that has already fetched the pointer would go
// on using it, so threads doing file work must have finished by now.
FaultInjector::~FaultInjector() {
    gFaults.store(nullptr, std::memory_order_release);
}

void FaultInjector::FailNext(Op op, const std::string& pathPart, int nth) {
    std::lock_guard<std::mutex> hold(state->lock);
    // At least 1, as 0 marks a lost-sync rule.
    state->rules.push_back(State::Rule{op, pathPart, std::max(nth, 1)});
}

// Stays in force as long as the injector does, since Decide does not use up a rule whose remaining
// is 0.
void FaultInjector::LoseSyncs(Op op, const std::string& pathPart) {
    std::lock_guard<std::mutex> hold(state->lock);
    state->rules.push_back(State::Rule{op, pathPart, 0});
}

void FaultInjector::CommitInOrder() {
    std::lock_guard<std::mutex> hold(state->lock);
    state->inOrder = true;
}

int FaultInjector::Count(Op op) const {
    std::lock_guard<std::mutex> hold(state->lock);
    auto found = state->counts.find(op);
    return found == state->counts.end() ? 0 : found->second;
}

// Counts noted steps, not operations: renaming one regular file over another adds three (two names
// removed, one created), onto a free name two.
size_t FaultInjector::PendingNameChanges() const {
    std::lock_guard<std::mutex> hold(state->lock);
    size_t count = 0;
    for (const auto& [dir, changes] : state->pending) {
        count += changes.size();
    }
    return count;
}

// A crash in which the first `keptNameChanges` steps, in the order they were noted across
// directories, had reached the disk. Pending 3, 5 and 8 with 2 kept gives last = 5, so just 8 is
// undone. A count above the number pending keeps them all, 0 keeps none.
void FaultInjector::SimulateCrash(size_t keptNameChanges) {
    {
        std::lock_guard<std::mutex> hold(state->lock);
        std::vector<uint64_t> order;
        for (const auto& [dir, changes] : state->pending) {
            for (const State::NameChange& change : changes) {
                order.push_back(change.sequence);
            }
        }
        std::sort(order.begin(), order.end());
        if (keptNameChanges > 0 && !order.empty()) {
            const uint64_t last = order[std::min(keptNameChanges, order.size()) - 1];
            for (auto& [dir, changes] : state->pending) {
                std::erase_if(changes, [last](const State::NameChange& change) {
                    return change.sequence <= last;
                });
            }
        }
    }
    // Stands outside the block, which has released the lock that this call takes again.
    SimulateCrash();
}

// Cuts dirty files back to their synced length, then undoes the pending name changes. The cutting
// comes first because it finds files by the names they have now.
void FaultInjector::SimulateCrash() {
    std::lock_guard<std::mutex> hold(state->lock);
    for (const auto& [key, written] : state->files) {
        if (!written.dirty) {
            continue;
        }
        for (const std::string& path : written.paths) {
            // The name may lead to another file by now, and that one must keep its length.
            if (KeyOf(path) == std::optional<State::Key>(key)) {
                (void)::truncate(path.c_str(), static_cast<off_t>(written.synced));
            }
        }
    }
    for (auto& [dir, changes] : state->pending) {
        // Newest first. A replace notes: temporary created, old target removed, temporary removed,
        // target created. Backwards, the target is unlinked, the temporary recreated, the target
        // given its old contents and the temporary unlinked again.
        for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
            if (change->created) {
                ::unlink(change->path.c_str());
                continue;
            }
            struct stat st;
            // A name still present needs no restoring, as when the noted rename then failed.
            if (::lstat(change->path.c_str(), &st) == 0) {
                continue;
            }
            int fd =
                ::open(change->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, change->mode);
            if (fd >= 0) {
                // Not WriteAll: that would ask this injector again.
                std::string_view rest = *change->previous;
                for (ssize_t n; !rest.empty() && (n = ::write(fd, rest.data(), rest.size())) > 0;) {
                    rest.remove_prefix(static_cast<size_t>(n));
                }
                ::close(fd);
            }
        }
    }
    // What is on disk now becomes the starting point, so the injector can be used for another
    // round.
    state->files.clear();
    state->pending.clear();
}

}  // namespace testing

}  // namespace platform
