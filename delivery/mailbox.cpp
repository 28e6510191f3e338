#include "delivery/mailbox.h"

#include <algorithm>

#include "core/address.h"
#include "platform/files.h"

namespace {

constexpr std::string_view kHomePlaceholder = "%HOME%";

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
