/*
 * Moves a root process to an unprivileged account and hands files over to that account.
 * LookupAccount yields the ids; DropPrivileges switches to them, then has OwnThreadCredentials
 * read each thread's status through ParseThreadStatus and DroppedTo judge the result. Giving files
 * away needs root's rights, so the ownership calls belong before the drop. The directory calls
 * work from open descriptors, so what was checked and what is changed stay the same directory even
 * if its path is swapped meanwhile.
 */
#include "platform/privilege.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

// getpwnam_r's buffer: grown while it reports ERANGE, up to this.
constexpr size_t kPwBufferStart = 4096;
constexpr size_t kPwBufferMax = 1 << 20;
// Capability numbers tried for the bounding set past the last one the
// headers know: a newer kernel may have more.
constexpr int kMaxCapability = 63;

// Reads decimal numbers separated by white space, line breaks included, and stops at the first
// thing that is not one; text without a number gives an empty list. The copy supplies the
// terminating NUL that strtoul needs and a string_view need not have.
std::vector<uint32_t> Numbers(std::string_view text) {
    std::vector<uint32_t> out;
    std::string copy(text);
    const char* p = copy.c_str();
    for (;;) {
        char* end = nullptr;
        unsigned long value = std::strtoul(p, &end, 10);
        if (end == p) {
            break;
        }
        out.push_back(static_cast<uint32_t>(value));
        p = end;
    }
    return out;
}

// Version 3 splits each 64-bit set over two 32-bit elements, hence the array; left zeroed, it
// empties the effective, permitted and inheritable sets. Pid 0 means the calling thread, and the
// raw system call reaches no other.
bool ClearCapabilitySets() {
    __user_cap_header_struct header = {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

bool RunningAsRoot() {
    return ::geteuid() == 0;
}

std::optional<AccountIds> LookupAccount(const std::string& name) {
    // A NUL inside the name would end it early at c_str(), and a different, shorter name would be
    // looked up.
    if (name.empty() || name.find('\0') != std::string::npos) {
        SetLastError(kErrorNoSuchUser);
        return std::nullopt;
    }
    std::vector<char> buffer(kPwBufferStart);
    for (;;) {
        struct passwd entry;
        struct passwd* result = nullptr;
        int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        // Eight doublings take the buffer from 4096 bytes to the 1 MiB limit; ERANGE at that size
        // falls through and is reported as no such user.
        if (rc == ERANGE && buffer.size() < kPwBufferMax) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) {
            SetLastError(kErrorNoSuchUser);
            return std::nullopt;
        }
        // The entry's strings point into buffer, so the name must be copied before the buffer
        // goes.
        return AccountIds{result->pw_name, result->pw_uid, result->pw_gid};
    }
}

bool AllUidsMapped() {
    std::optional<std::string> map = ReadWholeFile("/proc/self/uid_map");
    if (!map) {
        return false;
    }
    // One line "0 0 4294967295" maps every id to itself.
    std::vector<uint32_t> fields = Numbers(*map);
    // A map of two lines gives six fields and is refused, even if its ranges together cover every
    // id.
    return fields.size() == 3 && fields[0] == 0 && fields[1] == 0 && fields[2] == 4294967295u;
}

bool ForbidPrivilegeGain() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool DropPrivileges(const AccountIds& account) {
    // The bounding set first, while CAP_SETPCAP is still held. Without it
    // (systemd's unit already bounds the set) each drop fails with EPERM,
    // which leaves nothing that the uid switch does not take away.
    for (int cap = 0; cap <= kMaxCapability; ++cap) {
        if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) {
            break;  // past the kernel's last capability
        }
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) {
            SetLastErrorFromErrno();
            return false;
        }
    }
    const gid_t gid = static_cast<gid_t>(account.gid);
    const uid_t uid = static_cast<uid_t>(account.uid);
    // Group before user: once the uid is not 0 the groups cannot change.
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // A uid switch away from 0 empties the permitted, effective and
    // ambient sets, but not the inheritable one.
    (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // This comes after the uid switch, because emptying the sets earlier would take away the
    // capabilities that setgroups and the id calls need.
    if (!ClearCapabilitySets() || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // All three ids are read back since a saved id left at 0 would let the process return to root.
    if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != uid ||
        eu != uid || su != uid || rg != gid || eg != gid || sg != gid) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    // glibc switches every thread; the check makes sure none was missed.
    std::vector<ThreadCredentials> threads = OwnThreadCredentials();
    // An empty list would pass the loop below without a single thread having been checked.
    if (threads.empty()) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    for (const ThreadCredentials& thread : threads) {
        if (!thread.DroppedTo(account)) {
            SetLastError(kErrorAccessDenied);
            return false;
        }
    }
    return true;
}

bool ThreadCredentials::DroppedTo(const AccountIds& account) const {
    auto all = [](const std::vector<uint32_t>& ids, uint32_t want) {
        // A status line lists four ids: real, effective, saved and filesystem. A missing Uid or
        // Gid line leaves the list empty and so counts as not dropped.
        if (ids.size() != 4) {
            return false;
        }
        for (uint32_t id : ids) {
            if (id != want) {
                return false;
            }
        }
        return true;
    };
    // No supplementary groups at all is accepted too; one foreign group, or a second one, is not.
    bool groupsOk = groups.empty() || (groups.size() == 1 && groups[0] == account.gid);
    return all(uids, account.uid) && all(gids, account.gid) && groupsOk && capInheritable == 0 &&
           capPermitted == 0 && capEffective == 0 && capAmbient == 0 && noNewPrivs == 1;
}

// Relies on TakeLine to shorten rest on each pass. Lines without a colon and unknown keys are
// skipped, and a field whose line is absent keeps its default.
ThreadCredentials ParseThreadStatus(const std::string& text) {
    ThreadCredentials out;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::string_view line = TakeLine(rest);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, colon);
        std::string value(line.substr(colon + 1));
        // The kernel prints the capability masks as hexadecimal without a prefix, so the base must
        // be given; strtoull skips the tab after the colon.
        auto hex = [&] { return std::strtoull(value.c_str(), nullptr, 16); };
        if (key == "Pid") {
            out.tid = std::atoi(value.c_str());
        } else if (key == "Uid") {
            out.uids = Numbers(value);
        } else if (key == "Gid") {
            out.gids = Numbers(value);
        } else if (key == "Groups") {
            out.groups = Numbers(value);
        } else if (key == "CapInh") {
            out.capInheritable = hex();
        } else if (key == "CapPrm") {
            out.capPermitted = hex();
        } else if (key == "CapEff") {
            out.capEffective = hex();
        } else if (key == "CapAmb") {
            out.capAmbient = hex();
        } else if (key == "NoNewPrivs") {
            out.noNewPrivs = std::atoi(value.c_str());
        }
    }
    return out;
}

std::vector<ThreadCredentials> OwnThreadCredentials() {
    std::vector<ThreadCredentials> out;
    const std::string base = "/proc/self/task";
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) {
        SetLastErrorFromErrno();
        return out;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread that ended since the listing has no status left.
        if (auto text = ReadWholeFile(base + "/" + entry->d_name + "/status")) {
            out.push_back(ParseThreadStatus(*text));
        }
    }
    ::closedir(dir);
    return out;
}

bool ChangeOwnerNoFollow(const std::string& path, uint32_t uid, uint32_t gid) {
    struct stat st;
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        SetLastErrorFromErrno();
        return false;
    }
    // The early return also spares a needless chown, which could clear set-id bits on a file that
    // already has the right owner.
    if (S_ISLNK(st.st_mode) || (st.st_uid == uid && st.st_gid == gid)) {
        return true;
    }
    // The flag is needed despite the check above: the path may have become a link since, and its
    // target must stay untouched.
    if (::fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

namespace {

// Below the open directory dirFd: every entry given away, directories
// entered through O_NOFOLLOW so a link planted there leads nowhere.
bool ChangeBelow(int dirFd, uid_t uid, gid_t gid, int depth) {
    // From here the stream owns dirFd, and closedir closes it; callers must not close it
    // themselves, whether the walk succeeds or fails.
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        SetLastErrorFromErrno();
        return false;
    }
    bool ok = true;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat st;
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
            continue;  // gone meanwhile, or a link: left alone
        }
        // Only the chown is skipped for an entry that already has the right owner; a directory is
        // still entered, as its contents may differ.
        if ((st.st_uid != uid || st.st_gid != gid) &&
            ::fchownat(::dirfd(dir), name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            SetLastErrorFromErrno();
            ok = false;
        }
        if (S_ISDIR(st.st_mode)) {
            // The top directory's entries are at depth 1. A directory found at depth 16 has been
            // given away by now but is not entered, and the result becomes false.
            if (depth >= kMaxTreeDepth) {
                SetLastError(kErrorFilenameTooLong);
                ok = false;
                continue;
            }
            int child =
                ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                SetLastErrorFromErrno();
                ok = false;
                continue;
            }
            // The recursive call stands first so that an earlier failure does not short-circuit it
            // and leave the subtree unvisited.
            ok = ChangeBelow(child, uid, gid, depth + 1) && ok;
        }
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

// A missing path counts as done, but a link or a plain file at path makes the open fail and gives
// false, where ChangeOwnerNoFollow returns true for a link.
bool ChangeTreeOwnerNoFollow(const std::string& path, uint32_t uid, uint32_t gid) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        SetLastErrorFromErrno();
        return false;
    }
    bool ok = ::fchown(fd, uid, gid) == 0;
    if (!ok) {
        SetLastErrorFromErrno();
    }
    // ChangeBelow takes over fd, so it is not closed here. It runs even when the fchown above
    // failed, and that failure still decides the result.
    return ChangeBelow(fd, uid, gid, 1) && ok;
}

// Unlike the calls that change owners, a missing path is a failure here and sets the last error.
std::optional<uint32_t> OwnerOf(const std::string& path) {
    struct stat st;
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    return static_cast<uint32_t>(st.st_uid);
}

// Owner and mode go through one descriptor, so both land on the same directory. If fchmod fails,
// the new owner stays in place.
bool SetDirectoryOwnerAndMode(const std::string& path, uint32_t uid, uint32_t gid, unsigned mode) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // Owner first: a change of owner may clear the mode's special bits.
    bool ok = ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    if (!ok) {
        SetLastErrorFromErrno();
    }
    ::close(fd);
    return ok;
}

// An empty result can mean an empty directory, one with nothing but links and special files, or a
// failed open; only the last sets the last error here.
std::vector<DirectoryNode> ListNodesNoFollow(const std::string& path) {
    std::vector<DirectoryNode> out;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return out;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        SetLastErrorFromErrno();
        return out;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            out.push_back({entry->d_name, true, false});
        } else if (S_ISREG(st.st_mode)) {
            // Any one of the three execute bits is enough: 0644 gives false, 0744 and 0645 give
            // true.
            out.push_back({entry->d_name, false, (st.st_mode & 0111) != 0});
        }
    }
    ::closedir(dir);
    return out;
}

}  // namespace platform
