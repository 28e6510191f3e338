/*
 * Passes an installation's writable files from root to an unprivileged account, creating that
 * account first when the system lacks it. PrepareServiceAccount settles which account is meant,
 * then has TakeOverInstallation walk everything and prints each text it returns.
 * TakeOverInstallation works through the program's directory, the event log and the service's
 * record; a failed step adds a text to one list and the later steps still run. Directories are
 * shared through group write and the sticky bit, while files and mail trees change owner outright.
 */
#include "service/takeover.h"

#include <cstdio>

#include "core/config.h"
#include "core/settings.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/sysconfig.h"

namespace {

// Sticky and group-writable: the account makes and replaces files of its
// own; only their owner (or root) renames or removes a file there.
constexpr unsigned kSharedDirectoryMode = 01775;
constexpr const char* kMailRootName = "Mail";
constexpr const char* kMailboxName = "MAILBOX";
constexpr const char* kRootAccount = "root";

// Reads the last platform error, so it must run before another platform call can replace it; note
// calls it before building its text.
std::string Why() {
    return platform::ErrorText(platform::GetLastError()).value_or("unknown error\r\n");
}

// A directory of the system's programs or of PATH: root runs what lies
// there by name, so the account must never add a file to it.
bool IsProgramDirectory(const std::string& dir) {
    std::string path = platform::GetEnv("PATH").value_or("");
    path += ":/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin";
    std::string trimmed = dir;
    // Trailing slashes are cut here and from each entry below, so "/usr/bin/" matches "/usr/bin";
    // the size test keeps "/" from becoming empty.
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        std::string entry =
            path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        while (entry.size() > 1 && entry.back() == '/') {
            entry.pop_back();
        }
        // With PATH unset the joined list starts with ":", and the empty first entry that gives is
        // passed over here.
        if (!entry.empty() && entry == trimmed) {
            return true;
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return false;
}

}  // namespace

std::vector<std::string> TakeOverInstallation(const platform::AccountIds& account,
                                              const std::string& serviceName, bool wholeTree) {
    std::vector<std::string> problems;
    auto note = [&](const std::string& path) {
        std::string why = Why();
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) {
            why.pop_back();
        }
        problems.push_back("Handing " + path + " to the account " + account.name +
                           " failed: " + why);
    };
    auto give = [&](const std::string& path) {
        if (!platform::ChangeOwnerNoFollow(path, account.uid, account.gid)) {
            note(path);
        }
    };
    auto giveTree = [&](const std::string& path) {
        std::optional<uint32_t> owner = platform::OwnerOf(path);
        if (!owner || (!wholeTree && *owner == account.uid)) {
            return;  // missing (made later by the account), or already done
        }
        if (!platform::ChangeTreeOwnerNoFollow(path, account.uid, account.gid)) {
            note(path);
        }
    };
    // Owner 0 is what lets the sticky bit protect root's files: a directory's owner may rename or
    // remove any entry in it.
    auto share = [&](const std::string& path) {
        if (!platform::SetDirectoryOwnerAndMode(path, 0, account.gid, kSharedDirectoryMode)) {
            note(path);
        }
    };

    const std::string home = platform::ExecutableDirectory();
    // Listed before share opens home to the account's group, so a name added after that is not
    // walked in this run.
    std::vector<platform::DirectoryNode> nodes = platform::ListNodesNoFollow(home);
    if (!IsProgramDirectory(home)) {
        share(home);
    } else {
        problems.push_back("The directory " + home +
                           " is one that commands are run from, so the account " + account.name +
                           " is not let write there: give Harbor a directory of its own");
    }
    // Handed over even when home itself was refused above; only the sharing of the directory is
    // skipped.
    give(ConfigPath());
    give(ConfigPath() + ".lock");
    giveTree(home + kMailRootName);
    for (const platform::DirectoryNode& node : nodes) {
        // With home "/srv/h/", the entry "ann" counts only if "/srv/h/ann/MAILBOX" is a directory.
        // The mail root was given just above, so it is not walked twice.
        if (node.directory && node.name != kMailRootName &&
            platform::DirectoryExists(home + node.name + "/" + kMailboxName)) {
            giveTree(home + node.name);
        }
    }

    const std::string system = platform::SystemDirectory();
    const std::string eventlog = system + "/eventlog";
    // The parent comes first, and && stops at the first failure; either failure is reported under
    // the eventlog path.
    if (platform::MakeDirectory(system, 0755) && platform::MakeDirectory(eventlog, 0755)) {
        // The account makes the log when it is missing; root's entries
        // never follow a link there (eventlog.h).
        share(eventlog);
        give(platform::EventLogPath());
    } else {
        note(eventlog);
    }
    // The record is shared only where it already exists; none is created here.
    const std::string record = platform::ServiceDirectory(serviceName);
    if (platform::DirectoryExists(record)) {
        share(record);
        for (const char* name : {"status", "history", "control.sock"}) {
            give(record + "/" + name);
        }
    }
    return problems;
}

void PrepareServiceAccount(const std::string& serviceName) {
    if (!platform::RunningAsRoot()) {
        return;
    }
    const std::string user = LoadMailSettings(ConfigPath()).user;
    std::optional<platform::AccountIds> account = platform::LookupAccount(user);
    // Uid 0 under any name is root, which needs nothing handed over.
    if (account && account->uid == 0) {
        return;
    }
    if (user == kRootAccount) {
        return;
    }
    if (!account && !platform::AllUidsMapped()) {
        // In a namespace that maps root alone (a test's), a new account
        // would be of no use, and useradd would write the host's files.
        std::printf(
            "The account %s ([config] user) does not exist, and is not made here: this "
            "user namespace does not map the host's ids\n",
            user.c_str());
        return;
    }
    if (!account) {
        // Debian has both; other systems at least one.
        std::optional<int> made = platform::RunProgram(
            "useradd", {"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                        "/nonexistent", "--shell", "/usr/sbin/nologin", user});
        if (!made) {
            made = platform::RunProgram(
                "adduser", {"adduser", "--system", "--group", "--no-create-home", "--home",
                            "/nonexistent", "--shell", "/usr/sbin/nologin", user});
        }
        // This second look-up decides success, not the exit code, and supplies the ids used below.
        account = platform::LookupAccount(user);
        if (!account) {
            std::printf("Creating the account %s ([config] user) failed: %s\n", user.c_str(),
                        made ? ("exit code " + std::to_string(*made)).c_str()
                             : "neither useradd nor adduser could be run");
            return;
        }
        std::printf("Account %s created\n", user.c_str());
    }
    // Passing true also walks subtrees whose top the account already owns, so entries deeper down
    // with another owner are changed too.
    for (const std::string& problem : TakeOverInstallation(*account, serviceName, true)) {
        std::printf("%s\n", problem.c_str());
    }
}
