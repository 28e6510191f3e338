#include "core/mailbox.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/address.h"
#include "platform/error.h"
#include "platform/fileattr.h"

namespace {

constexpr std::string_view kHomePlaceholder = "%HOME%";
constexpr std::string_view kMessagePattern = "*.msg";
// Fresh numbers tried for one file whose name is taken: the start raised
// the counter past every name in the mailboxes, so a second is already rare.
constexpr int kMaxRenumberings = 8;
// "B" and ten digits begin every message file name.
constexpr size_t kNumberedPrefix = 11;

// `name` with its ten digits replaced by `number`; empty for a name of
// another form.
std::string Renumbered(const std::string& name, int32_t number) {
    if (name.size() < kNumberedPrefix || (name[0] != 'B' && name[0] != 'b') ||
        !std::all_of(name.begin() + 1, name.begin() + kNumberedPrefix,
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return std::string();
    }
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010d", number);
    return name.substr(0, 1) + digits + name.substr(kNumberedPrefix);
}

// A local part comes from the network; a home directory is only ever one
// directory beside the executable, so anything that could name another
// place (separators, ".", "..", a NUL that would cut the path) is refused.
bool IsAcceptableLocalPart(std::string_view localPart) {
    if (localPart.empty() || localPart.size() > kMaxAddressText) {
        return false;
    }
    if (std::all_of(localPart.begin(), localPart.end(), [](char c) { return c == '.'; })) {
        return false;
    }
    return localPart.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace

std::string MessageFileName(std::string_view stem) {
    std::string name(stem);
    name += ".msg";
    return name;
}

std::string NoticeFileName(std::string_view stem, int ordinal) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%03d.msg", ordinal);
    std::string name(stem);
    name += suffix;
    return name;
}

bool MakeHomeDirectory(std::string_view text, const std::string& homeBase, std::string& home) {
    std::string_view localPart = text;
    size_t at = localPart.find('@');
    if (at != std::string_view::npos) {
        localPart = localPart.substr(0, at);
    }
    if (!IsAcceptableLocalPart(localPart)) {
        return false;
    }
    std::string candidate = homeBase;
    candidate.append(localPart);
    // A home that neither exists nor can be made would only turn every later
    // step into a silent failure.
    if (!EnsureMailboxDirectory(candidate)) {
        return false;
    }
    home = std::move(candidate);
    return true;
}

std::string MailboxDirectory(const std::string& mailboxTemplate, const std::string& home) {
    size_t pos = mailboxTemplate.find(kHomePlaceholder);
    if (pos == std::string::npos) {
        return mailboxTemplate;
    }
    std::string result = mailboxTemplate;
    result.replace(pos, kHomePlaceholder.size(), home);
    return result;
}

std::string MailboxOfAccount(const SiteContext& site, const std::string& account) {
    return MailboxDirectory(site.mailboxTemplate, site.homeBase + account);
}

bool EnsureMailboxDirectory(const std::string& path) {
    if (platform::DirectoryExists(path)) {
        return true;
    }
    if (!platform::MakeDirectory(path, kMailboxDirectoryMode)) {
        return false;
    }
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    // Without it a crash could take the new directory, and what is
    // delivered into it, away again.
    return platform::SyncDirectory(parent);
}

bool MailboxForLogin(const SiteContext& site, const std::string& userName, std::string& mailbox) {
    std::string home;
    if (!MakeHomeDirectory(userName, site.homeBase, home)) {
        return false;
    }
    mailbox = MailboxDirectory(site.mailboxTemplate, home);
    return true;
}

bool PrepareMailbox(const SiteContext& site, const std::string& address, std::string& mailbox) {
    // Checked here again, whatever the inbound side accepted: no home is
    // made for a name that is no account (an envelope naming "Mail" or
    // "incoming" would otherwise reach into the mail root's neighbours).
    const std::string_view localPart = std::string_view(address).substr(0, address.find('@'));
    if (!IsAccountName(localPart, site.userList.get())) {
        platform::SetLastError(platform::kErrorNoSuchUser);
        return false;
    }
    std::string home;
    if (!MakeHomeDirectory(address, site.homeBase, home)) {
        return false;
    }
    mailbox = MailboxDirectory(site.mailboxTemplate, home);
    return EnsureMailboxDirectory(mailbox);
}

std::string PartialName(const std::string& directory, const std::string& name) {
    return directory + "/." + name + ".part";
}

bool PlaceWithoutReplacing(const SiteContext& site, const std::string& mailbox,
                           const std::string& partial, const std::string& name) {
    std::string current = name;
    for (int renumbered = 0;; ++renumbered) {
        const std::string target = mailbox + "/" + current;
        if (platform::MoveFileNoReplace(partial, target)) {
            return true;
        }
        bool placed = false;
        if (platform::GetLastError() == platform::kErrorAlreadyExists) {
            if (platform::SameFileContents(target, partial)) {
                placed = true;
            } else if (renumbered < kMaxRenumberings && site.nextMessageNumber != nullptr) {
                const int32_t number = site.nextMessageNumber();
                current = number > 0 ? Renumbered(name, number) : std::string();
                if (!current.empty()) {
                    continue;
                }
            }
        }
        platform::RemoveExactFile(partial);
        return placed;
    }
}

void CPendingSyncs::Add(const std::string& directory) {
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
        directories.push_back(directory);
    }
}

void CPendingSyncs::AddAll(const CPendingSyncs& other) {
    for (const std::string& directory : other.directories) {
        Add(directory);
    }
}

bool CPendingSyncs::SyncAll() {
    // Side by side, the file system commits them together: a batch that
    // touched several mailboxes waits for about one sync, not one per mailbox.
    std::vector<char> results(directories.size(), 0);
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < directories.size(); ++i) {
        try {
            helpers.emplace_back([&, i] { results[i] = platform::SyncDirectory(directories[i]); });
        } catch (const std::system_error&) {
            results[i] = platform::SyncDirectory(directories[i]);
        }
    }
    if (!directories.empty()) {
        results[0] = platform::SyncDirectory(directories[0]);
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }
    directories.clear();
    return std::all_of(results.begin(), results.end(), [](char ok) { return ok != 0; });
}

bool DeliverFileToMailbox(const SiteContext& site, const std::string& mailbox,
                          const std::string& bodyPath, const std::string& name,
                          CPendingSyncs* pending) {
    const std::string partial = PartialName(mailbox, name);
    // A leftover of an earlier crash would make the link fail.
    platform::RemoveExactFile(partial);
    // The body was synced before the inbound side said "250": a link needs
    // only the directory synced; a copy (across file systems) syncs itself.
    const bool linked = platform::LinkFile(bodyPath, partial);
    bool placed = linked;
    if (placed) {
        // A link shares the spool file's permission bits.
        if (platform::FileMode(partial) != kMessageFileMode &&
            !platform::SetFileMode(partial, kMessageFileMode)) {
            platform::RemoveExactFile(partial);
            return false;
        }
    } else {
        placed = platform::CopyFile(bodyPath, partial, kMessageFileMode);
    }
    if (!placed || !PlaceWithoutReplacing(site, mailbox, partial, name)) {
        return false;
    }
    if (pending != nullptr) {
        // A link is on the spool's file system: where that commits in
        // order, the envelope's removal, later, cannot reach the disk first.
        if (!linked || !site.spoolCommitsInOrder) {
            pending->Add(mailbox);
        }
        return true;
    }
    return platform::SyncDirectory(mailbox);
}

bool WriteFileToMailbox(const SiteContext& site, const std::string& mailbox,
                        const std::string& name, std::string_view text) {
    const std::string partial = PartialName(mailbox, name);
    platform::File file;
    bool ok = file.Open(partial, platform::File::Mode::kCreateAlways, kMessageFileMode) &&
              file.Write(text) && file.Sync();
    ok = file.Close() && ok;
    if (!ok) {
        platform::RemoveExactFile(partial);
        return false;
    }
    if (!PlaceWithoutReplacing(site, mailbox, partial, name)) {
        return false;
    }
    return platform::SyncDirectory(mailbox);
}

std::vector<platform::DirEntry> ListMailbox(const std::string& mailbox) {
    return platform::ListDirectory(mailbox, kMessagePattern);
}

std::string MailboxFilePath(const std::string& mailbox, const std::string& name) {
    return mailbox + "/" + name;
}
