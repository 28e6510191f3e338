// The process's identity: the account it runs as, the switch to an
// unprivileged one, and ownership changes that never follow a link.
//
// DropPrivileges is meant for a root process at the end of its start-up:
// it keeps only the account's uid and group (real, effective and saved),
// leaves every capability set empty (and the calling thread's bounding set
// too, where it may change it), and forbids any later gain (no_new_privs). glibc
// applies the switch to every thread; DropPrivileges checks each one in
// /proc before it reports success. It is not meant to run twice, and
// nothing here ever raises privileges again.
//
// The ownership calls take paths that an unprivileged account may have
// planted links in: no link is followed, a link itself is left as it is.
// All functions are safe from several threads; failures set the calling
// thread's last error (error.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct AccountIds {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// True when this process's effective uid is 0.
bool RunningAsRoot();

// The account of this name (through NSS), or nothing when there is none
// (the last error is then kErrorNoSuchUser).
std::optional<AccountIds> LookupAccount(const std::string& name);

// no_new_privs for this thread and every thread and process it starts
// from now on: the flag is kept per thread, so the real entry point sets
// it before the first thread (DropPrivileges checks it on all of them).
bool ForbidPrivilegeGain();

// True when this process's user namespace maps every uid (the host's own,
// or one that maps the host's ids): only there is an account that
// useradd makes one the process can switch to. Under `unshare -r`, which
// maps root alone, it is false.
bool AllUidsMapped();

// The switch described above; false (and nothing promised about the
// process's state) when any step or the check failed. The caller must end
// the process then.
bool DropPrivileges(const AccountIds& account);

// What /proc/<pid>/task/<tid>/status says of one thread.
struct ThreadCredentials {
    int tid = 0;
    // Real, effective, saved and filesystem ids.
    std::vector<uint32_t> uids;
    std::vector<uint32_t> gids;
    std::vector<uint32_t> groups;
    uint64_t capInheritable = 0;
    uint64_t capPermitted = 0;
    uint64_t capEffective = 0;
    uint64_t capAmbient = 0;
    int noNewPrivs = 0;
    // True when every id is the account's, every set empty, no_new_privs on.
    bool DroppedTo(const AccountIds& account) const;
};
// Every thread of this process; empty when /proc cannot be read.
std::vector<ThreadCredentials> OwnThreadCredentials();
// The parsed status text of one thread (for the tests of the parser).
ThreadCredentials ParseThreadStatus(const std::string& text);

// Gives the file, directory or socket at path to the account without
// following a link there; a path that does not exist is left (true).
bool ChangeOwnerNoFollow(const std::string& path, uint32_t uid, uint32_t gid);
// The same for a directory and everything below it, entered only through
// directories (never a link), at most kMaxTreeDepth levels deep. Entries
// already owned by the account are skipped. False when any entry could
// not be changed (the walk goes on past it).
constexpr int kMaxTreeDepth = 16;
bool ChangeTreeOwnerNoFollow(const std::string& path, uint32_t uid, uint32_t gid);
// The owner of path itself (a link is not followed), or nothing.
std::optional<uint32_t> OwnerOf(const std::string& path);
// Owner, group and mode of a directory, set through a descriptor opened
// without following a link; false when path is no directory.
bool SetDirectoryOwnerAndMode(const std::string& path, uint32_t uid, uint32_t gid, unsigned mode);

// The entries of a directory that are directories or regular files (links
// and everything else left out), for deciding what to take over.
struct DirectoryNode {
    std::string name;
    bool directory = false;
    bool executable = false;  // a regular file with an execute bit
};
std::vector<DirectoryNode> ListNodesNoFollow(const std::string& dir);

}  // namespace platform
