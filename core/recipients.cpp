/*
 * Turns a site's mail rules into a resolver that maps a recipient address to final targets and
 * tells which local senders exist. ReadRecipientRules gathers the settings and the aliases text,
 * and the constructor checks them against the account list and flattens nested aliases into plain
 * target lists, so a later Resolve needs one alias look-up and no recursion. Nothing in a resolver
 * changes after construction. CRecipientDirectory holds the current one under a mutex and hands
 * out shared pointers, so a reload can replace it while earlier callers go on using theirs.
 */
#include "core/recipients.h"

#include <algorithm>

#include "core/aliases.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace {

// Longest [domains] or [config] value read: a domain or a local part.
constexpr size_t kNameValueSize = kMaxAddressText + 1;
// Longest delimiter set worth reading.
constexpr size_t kDelimiterValueSize = 16;
// Aliases within aliases deeper than this are a mistake, not a design; the
// bound also keeps the expansion's recursion shallow.
constexpr size_t kMaxAliasDepth = 16;

// The names every site has (RFC 5321 section 4.5.1, RFC 2142).
constexpr std::string_view kRoleNames[] = {"postmaster", "abuse"};

}  // namespace

// The order of the steps matters: the alias expansion asks IsLocalDomain and FindAccount, so
// domains and accounts must be in place first, and the role names come last because they need both
// the postmaster and the finished aliases.
CRecipientResolver::CRecipientResolver(const RecipientRules& rules,
                                       std::vector<std::string>* problems)
    : accounts(rules.accounts), delimiter(rules.delimiter) {
    auto note = [&](std::string text) {
        if (problems != nullptr) {
            problems->push_back(std::move(text));
        }
    };
    if (!rules.domainName.empty()) {
        domains.push_back(AsciiLowered(rules.domainName));
    }
    for (const std::string& domain : rules.extraDomains) {
        if (!domain.empty()) {
            domains.push_back(AsciiLowered(domain));
        }
    }

    // Keeps the account list's own spelling, not the setting's. An empty setting finds no account
    // and falls to the first account without a note; with no accounts at all postmaster stays
    // empty.
    if (const std::string* account = FindAccount(rules.postmaster)) {
        postmaster = *account;
    } else {
        if (!rules.postmaster.empty()) {
            note("[config] postmaster \"" + rules.postmaster +
                 "\" is no account: postmaster goes to the first account");
        }
        if (accounts && !accounts->empty()) {
            postmaster = accounts->front();
        }
    }
    if (const std::string* account = FindAccount(rules.catchAll)) {
        catchAll = *account;
    } else if (!rules.catchAll.empty()) {
        note("[config] catchall \"" + rules.catchAll + "\" is no account: no catch-all");
    }

    AliasFile file = ParseAliases(rules.aliasesText);
    for (std::string& problem : file.problems) {
        note(std::move(problem));
    }
    // Points into file.entries, which must not be changed while the map is in use. emplace keeps
    // the first entry should two names differ only in case.
    std::unordered_map<std::string, const AliasEntry*> entries;
    for (const AliasEntry& entry : file.entries) {
        entries.emplace(AsciiLowered(entry.name), &entry);
    }

    // Depth-first over the aliases. An alias met again while it is still
    // being expanded closes a loop: everything on the stack from there on is
    // in it, and none of them is kept.
    enum class State { kOpen, kDone, kLooping, kEmpty };
    std::unordered_map<std::string, State> states;
    std::vector<std::string> stack;
    // Settles one alias and, by recursion, those it names. A lambda cannot refer to itself, so it
    // is handed itself as `self`. On return the alias is no longer kOpen, and it is in `aliases`
    // exactly when its state is kDone.
    auto expand = [&](auto& self, const std::string& key) -> void {
        const AliasEntry& entry = *entries.at(key);
        states[key] = State::kOpen;
        stack.push_back(key);
        Expansion expansion;
        auto add = [&](const std::string& target) {
            if (std::find(expansion.targets.begin(), expansion.targets.end(), target) !=
                expansion.targets.end()) {
                return;
            }
            // One past the limit is enough to know it is too many.
            if (expansion.targets.size() >= static_cast<size_t>(kMaxRecipientsPerMessage)) {
                expansion.tooMany = true;
                return;
            }
            expansion.targets.push_back(target);
            // Derived from the target itself, so remote targets copied in from an inner alias set
            // the flag too, and inner.relays need not be merged.
            expansion.relays = expansion.relays || target.find('@') != std::string::npos;
        };
        for (const std::string& target : entry.targets) {
            MailAddress parts = SplitAddress(target);
            // A target in a local domain goes on by its local part alone, so "bob@" with a local
            // domain means the same as "bob". With no domains configured every domain is local,
            // and no target is taken as remote here.
            if (parts.hasDomain && !IsLocalDomain(parts.domain)) {
                add(target);
                continue;
            }
            std::string name = AsciiLowered(parts.localPart);
            const std::string* account = FindAccount(name);
            // "alice: alice, alice@elsewhere" keeps a copy here, as
            // /etc/aliases has it: the alias's own name is the account.
            if (name == key && account != nullptr) {
                add(*account);
                continue;
            }
            // An alias takes precedence over an account of the same name, as it does in Resolve;
            // the account is used only when no alias has the name.
            if (entries.count(name) == 0) {
                if (account != nullptr) {
                    add(*account);
                } else {
                    note("aliases: " + entry.name + ": " + target +
                         " is no account, alias or remote address, left out");
                }
                continue;
            }
            auto state = states.find(name);
            if (state == states.end()) {
                // The stack already includes the current alias, so a chain of 16 is followed and a
                // 17th is left out. An alias settled earlier has a state and does not come through
                // this check.
                if (stack.size() >= kMaxAliasDepth) {
                    note("aliases: " + entry.name + ": " + target + " lies more than " +
                         std::to_string(kMaxAliasDepth) + " aliases deep, left out");
                    continue;
                }
                self(self, name);
                // Looked up again because the recursion inserted states, which can rehash the map,
                // and the iterator was end() before it anyway.
                state = states.find(name);
            }
            switch (state->second) {
                case State::kOpen:
                    // With the stack "list, a, b" and b naming a, this marks a and b but not list,
                    // which leads into the loop without being part of it and may keep its other
                    // targets. "bob: bob" without an account bob is a loop of one.
                    for (auto it = std::find(stack.begin(), stack.end(), name); it != stack.end();
                         ++it) {
                        states[*it] = State::kLooping;
                    }
                    break;
                case State::kDone: {
                    // at() cannot throw here, since kDone is set only together with the entry in
                    // `aliases`.
                    const Expansion& inner = aliases.at(name);
                    for (const std::string& innerTarget : inner.targets) {
                        add(innerTarget);
                    }
                    // The inner list stops at 50 targets, so copying it may just fit; without
                    // carrying the flag over, an oversized alias would pass as a complete one.
                    expansion.tooMany = expansion.tooMany || inner.tooMany;
                    break;
                }
                case State::kLooping:
                    if (std::find(stack.begin(), stack.end(), name) == stack.end()) {
                        note("aliases: " + entry.name + ": " + target +
                             " is an alias in a loop, left out");
                    }
                    break;
                case State::kEmpty:
                    break;
            }
        }
        stack.pop_back();
        // Read from the map again, as a deeper call may have marked this alias while its targets
        // were being followed.
        if (states[key] == State::kLooping) {
            return;
        }
        if (expansion.targets.empty()) {
            note("aliases: " + entry.name + " leads to no target, left out");
            states[key] = State::kEmpty;
            return;
        }
        states[key] = State::kDone;
        aliases.emplace(key, std::move(expansion));
    };
    for (const AliasEntry& entry : file.entries) {
        std::string key = AsciiLowered(entry.name);
        // Aliases reached earlier through another one already have their result.
        if (states.count(key) == 0) {
            expand(expand, key);
        }
    }
    std::string looping;
    for (const AliasEntry& entry : file.entries) {
        if (states[AsciiLowered(entry.name)] == State::kLooping) {
            looping += (looping.empty() ? "" : ", ") + entry.name;
        }
    }
    if (!looping.empty()) {
        note("aliases: these aliases lead round a loop and are refused: " + looping);
    }

    // Counted before the role names are added, so Describe reports only what the file gave.
    fileAliases = aliases.size();
    for (std::string_view role : kRoleNames) {
        std::string key(role);
        // Also applies when the file's own "postmaster" or "abuse" was dropped as empty or
        // looping, since only kept aliases are in the map.
        if (!postmaster.empty() && aliases.count(key) == 0 && FindAccount(key) == nullptr) {
            aliases[key] = Expansion{{postmaster}, false, false};
        }
    }
}

// The pointer leads into the shared account list, which this resolver keeps alive. An empty name
// never matches.
const std::string* CRecipientResolver::FindAccount(std::string_view name) const {
    if (!accounts || name.empty()) {
        return nullptr;
    }
    auto found = std::find_if(accounts->begin(), accounts->end(), [&](const std::string& account) {
        return EqualsIgnoreCase(account, name);
    });
    return found == accounts->end() ? nullptr : &*found;
}

const CRecipientResolver::Expansion* CRecipientResolver::FindAlias(std::string_view name) const {
    if (aliases.empty()) {
        return nullptr;
    }
    auto found = aliases.find(AsciiLowered(name));
    return found == aliases.end() ? nullptr : &found->second;
}

bool CRecipientResolver::IsLocalDomain(std::string_view domain) const {
    return domains.empty() ||
           std::any_of(domains.begin(), domains.end(),
                       [&](const std::string& local) { return EqualsIgnoreCase(local, domain); });
}

// Targets without "@" are account names and get the domain the mail was sent to: with two local
// domains, an alias for bob yields bob at whichever one the client wrote. Too many targets return
// the status alone, with an empty list.
RecipientTargets CRecipientResolver::FromExpansion(const Expansion& expansion,
                                                   std::string_view domain) const {
    RecipientTargets out;
    if (expansion.tooMany) {
        out.status = RecipientStatus::kTooMany;
        return out;
    }
    out.status = RecipientStatus::kLocal;
    out.relays = expansion.relays;
    for (const std::string& target : expansion.targets) {
        if (target.find('@') == std::string::npos) {
            out.targets.push_back(target + "@" + std::string(domain));
        } else {
            out.targets.push_back(target);
        }
    }
    return out;
}

RecipientTargets CRecipientResolver::Resolve(const MailPath& path) const {
    RecipientTargets out;
    if (!path.hasDomain || !IsLocalDomain(path.domain)) {
        out.status = path.hasDomain ? RecipientStatus::kNotLocal : RecipientStatus::kNoSuchUser;
        return out;
    }
    // A local address written without brackets never was one.
    if (!path.bracketed) {
        // The status is still its default, kNoSuchUser.
        return out;
    }
    const std::string& localPart = path.localPart;
    // The whole local part is tried before any cut, so an alias or account really named
    // "alice+lists" wins over alice.
    if (const Expansion* alias = FindAlias(localPart)) {
        return FromExpansion(*alias, path.domain);
    }
    if (FindAccount(localPart) != nullptr) {
        out.status = RecipientStatus::kLocal;
        out.targets.push_back(path.address);
        return out;
    }
    // Any one character of the delimiter set cuts, at its first occurrence: with "+-", "alice-a+b"
    // gives "alice". A cut at 0, as in "+lists", leaves no base and goes straight to the
    // catch-all.
    size_t cut = delimiter.empty() ? std::string::npos : localPart.find_first_of(delimiter);
    if (cut != std::string::npos && cut > 0) {
        std::string_view base = std::string_view(localPart).substr(0, cut);
        if (const Expansion* alias = FindAlias(base)) {
            return FromExpansion(*alias, path.domain);
        }
        if (const std::string* account = FindAccount(base)) {
            out.status = RecipientStatus::kLocal;
            out.targets.push_back(*account + "@" + path.domain);
            return out;
        }
    }
    if (!catchAll.empty()) {
        out.status = RecipientStatus::kLocal;
        out.targets.push_back(catchAll + "@" + path.domain);
    }
    return out;
}

// Follows the same look-ups as Resolve but stops short of the catch-all; a change to the delimiter
// rule in one belongs in the other.
bool CRecipientResolver::LocalPartExists(std::string_view localPart) const {
    if (FindAlias(localPart) != nullptr || FindAccount(localPart) != nullptr) {
        return true;
    }
    size_t cut = delimiter.empty() ? std::string::npos : localPart.find_first_of(delimiter);
    if (cut == std::string::npos || cut == 0) {
        return false;
    }
    std::string_view base = localPart.substr(0, cut);
    return FindAlias(base) != nullptr || FindAccount(base) != nullptr;
}

bool CRecipientResolver::IsLocalSender(const MailPath& path) const {
    return path.bracketed && path.hasDomain && IsLocalDomain(path.domain) &&
           LocalPartExists(path.localPart);
}

// Accounts only: an alias, or "alice+lists" where just alice is an account, does not qualify.
bool CRecipientResolver::IsLocalAccount(std::string_view address) const {
    MailAddress parts = SplitAddress(address);
    return parts.hasDomain && IsLocalDomain(parts.domain) && FindAccount(parts.localPart);
}

std::string CRecipientResolver::Describe() const {
    std::string text = "local domains ";
    if (domains.empty()) {
        text += "all";
    }
    for (size_t i = 0; i < domains.size(); ++i) {
        text += (i == 0 ? "" : " ") + domains[i];
    }
    text += ", aliases=" + std::to_string(fileAliases);
    // Where postmaster@ goes, whichever rule sends it there.
    text += ", postmaster=";
    const Expansion* role = FindAlias("postmaster");
    if (role == nullptr) {
        text += FindAccount("postmaster") ? "postmaster" : "none";
    }
    for (size_t i = 0; role != nullptr && i < role->targets.size(); ++i) {
        text += (i == 0 ? "" : " ") + role->targets[i];
    }
    text += ", catchall=" + (catchAll.empty() ? std::string("off") : catchAll);
    text += ", recipientdelimiter=\"" + delimiter + "\"";
    return text;
}

RecipientResolverPtr CRecipientDirectory::Current() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

void CRecipientDirectory::Replace(RecipientResolverPtr next) {
    // The old resolver goes when its last reader lets go, outside the lock.
    RecipientResolverPtr old;
    // Declared after `old`, so it is destroyed first: the mutex is released before the previous
    // resolver can be freed.
    std::lock_guard<std::mutex> lock(mutex);
    old = std::move(current);
    current = std::move(next);
}

RecipientRules ReadRecipientRules(const std::string& configPath, const std::string& aliasesPath,
                                  const std::string& domainName, UserListPtr accounts,
                                  std::vector<std::string>* problems) {
    RecipientRules rules;
    rules.domainName = domainName;
    rules.accounts = std::move(accounts);
    // An unreadable config file is treated as empty text, leaving the look-ups below to their
    // defaults.
    std::string text = platform::ReadWholeFile(configPath).value_or(std::string());
    // As with the deny lists, the first missing or empty key ends the list.
    for (int i = 1;; ++i) {
        std::string value = platform::ProfileLookup(text, "domains", "DOMAIN" + std::to_string(i),
                                                    "", kNameValueSize);
        if (value.empty()) {
            break;
        }
        rules.extraDomains.push_back(value);
    }
    rules.catchAll = platform::ProfileLookup(text, "config", "catchall", "", kNameValueSize);
    rules.postmaster = platform::ProfileLookup(text, "config", "postmaster", "", kNameValueSize);
    rules.delimiter =
        platform::ProfileLookup(text, "config", "recipientdelimiter", "+", kDelimiterValueSize);

    // A missing aliases file is a normal set-up and adds no problem line.
    std::optional<uint64_t> size = platform::FileSize(aliasesPath);
    if (!size) {
        return rules;
    }
    std::optional<std::string> aliases;
    // The size is checked first so an oversized file is not loaded, and again after reading
    // because the file may have grown in between.
    if (*size <= kMaxAliasesFileBytes) {
        aliases = platform::ReadWholeFile(aliasesPath);
    }
    if (!aliases || aliases->size() > kMaxAliasesFileBytes) {
        if (problems != nullptr) {
            problems->push_back("The aliases file " + aliasesPath +
                                (aliases ? " is larger than " : " cannot be read, or is over ") +
                                std::to_string(kMaxAliasesFileBytes) +
                                " bytes: no aliases are in effect");
        }
        return rules;
    }
    rules.aliasesText = std::move(*aliases);
    return rules;
}

RecipientResolverPtr RecipientsOf(const SiteContext& site) {
    if (site.recipients) {
        return site.recipients->Current();
    }
    // Built anew on each call, with no aliases file, no catch-all and "+" as the delimiter; any
    // problems go unreported.
    RecipientRules rules;
    rules.domainName = site.domainName;
    rules.accounts = site.userList;
    return std::make_shared<const CRecipientResolver>(rules);
}
