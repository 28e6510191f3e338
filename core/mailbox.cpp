#include "core/mailbox.h"

#include <algorithm>
#include <cstdio>

#include "core/address.h"
#include "platform/error.h"
#include "platform/fileattr.h"
#include "platform/files.h"

namespace {

constexpr std::string_view kHomePlaceholder = "%HOME%";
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

int ResolveHomeDirectory(const std::string& text, const std::string& homeBase, const UserList*,
                         uint32_t, std::string& home) {
    std::string_view localPart(text);
    size_t at = localPart.find('@');
    if (at != std::string_view::npos) {
        localPart = localPart.substr(0, at);
    }
    if (!IsAcceptableLocalPart(localPart)) {
        return 0;
    }
    std::string candidate = homeBase;
    candidate.append(localPart);
    // A home that neither exists nor can be made would only turn every later
    // step into a silent failure.
    if (!EnsureMailboxDirectory(candidate)) {
        return 0;
    }
    home = std::move(candidate);
    return 1;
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

bool PrepareMailbox(const std::string& address, const SpoolWatcherContext& context,
                    std::string& mailbox) {
    // Checked here again, whatever the inbound side accepted: no home is
    // made for a name that is no account (an envelope naming "Mail" or
    // "incoming" would otherwise reach into the mail root's neighbours).
    const std::string_view localPart = std::string_view(address).substr(0, address.find('@'));
    if (!IsAccountName(localPart, context.userList.get())) {
        platform::SetLastError(platform::kErrorNoSuchUser);
        return false;
    }
    std::string home;
    if (!ResolveHomeDirectory(address, context.homeBase, context.userList.get(), context.userCount,
                              home)) {
        return false;
    }
    mailbox = MailboxDirectory(context.mailboxTemplate, home);
    return EnsureMailboxDirectory(mailbox);
}

std::string PartialName(const std::string& directory, const std::string& name) {
    return directory + "/." + name + ".part";
}

bool PlaceWithoutReplacing(const SpoolWatcherContext& context, const std::string& mailbox,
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
            } else if (renumbered < kMaxRenumberings && context.nextMessageNumber != nullptr) {
                const int32_t number = context.nextMessageNumber();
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
