// Local recipients: the one resolver that turns an RCPT TO address into the
// accounts (or remote addresses) it is finally delivered to, and the one
// rule for which senders in a local domain exist. Port 25 and submission
// both ask it; the delivery asks it which domains are local.
//
// The site's rules: the local domains ([config] domainname and [domains]
// DOMAIN1, DOMAIN2, ...; with none of them every domain is local), the
// accounts, the aliases file (core/aliases.h), [config] catchall,
// [config] recipientdelimiter (default "+", empty: off) and [config]
// postmaster. Every comparison ignores ASCII case. An address resolves in
// this order, the first that matches ending it:
//   1. its domain is not a local domain: kNotLocal (the relay rule decides);
//   2. its local part is an alias: the alias's expansion;
//   3. its local part is an account: that account;
//   4. with the delimiter in the local part and something before it
//      ("alice+lists"): the part before it, as an alias, then as an account;
//   5. the catch-all, when set: its account;
//   6. kNoSuchUser.
// "postmaster" and "abuse" are aliases of [config] postmaster, else of the
// first account, unless the aliases file or an account takes the name.
// An alias's expansion is settled when the file is read: aliases within
// aliases followed, each target once, loops dropped (see aliases.h). A
// local target keeps the domain the address was sent to, so the delivery
// sees a local domain; a remote target is an address to relay.
//
// Thread safety: a CRecipientResolver is immutable once built, so any
// number of threads may use one at once. A reload builds a new one and
// swaps it into the CRecipientDirectory; a caller keeps the one it took
// for the whole of a command. Errors: refusals are results; what the files
// hold that cannot be used goes into `problems` for the event log.
// Limits: an expansion of more than kMaxRecipientsPerMessage targets is
// kTooMany, never cut short.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/address.h"
#include "core/site.h"

// The recipients one message may have: what the intake's envelope holds.
constexpr int kMaxRecipientsPerMessage = 50;

// The site's rules as read from config.ini and the aliases file.
struct RecipientRules {
    std::string domainName;                 // [config] domainname
    std::vector<std::string> extraDomains;  // [domains] DOMAIN1, DOMAIN2, ...
    UserListPtr accounts;
    std::string aliasesText;      // the aliases file's text; empty without one
    std::string catchAll;         // [config] catchall; empty: off
    std::string delimiter = "+";  // [config] recipientdelimiter; empty: off
    std::string postmaster;       // [config] postmaster; empty: the first account
};

enum class RecipientStatus {
    kLocal,       // `targets` holds where it goes
    kNotLocal,    // not a local domain
    kNoSuchUser,  // a local domain, and nothing there takes it
    kTooMany,     // an alias with more than kMaxRecipientsPerMessage targets
};

struct RecipientTargets {
    RecipientStatus status = RecipientStatus::kNoSuchUser;
    // For kLocal: each once, in the alias's order. A local account as
    // "account@domain" (the address itself when it names an account as it
    // is), a remote target as its address.
    std::vector<std::string> targets;
    // A target is remote: relayed, which the caller allows only for a
    // trusted or authenticated client.
    bool relays = false;
};

class CRecipientResolver {
  public:
    // `problems` (may be null) gets one line for each thing in the rules
    // that was left out: a loop (naming its aliases), a target that is no
    // account, alias or address, a malformed line, a catch-all or
    // postmaster that is no account.
    explicit CRecipientResolver(const RecipientRules& rules,
                                std::vector<std::string>* problems = nullptr);

    bool IsLocalDomain(std::string_view domain) const;

    // The address of a RCPT TO path as ParsePath read it (kAddress). A path
    // not written within "<" and ">" is never local mail (kNoSuchUser when
    // its domain is local).
    RecipientTargets Resolve(const MailPath& path) const;

    // For the rule that a sender in a local domain must exist: the path is
    // bracketed, its domain local, and its local part an account or an
    // alias, directly or before the delimiter. The catch-all does not
    // count (it would make every sender exist).
    bool IsLocalSender(const MailPath& path) const;

    // A stored address (an envelope's return path, say) in a local domain
    // whose local part is an account: who may get a notice, or relay.
    bool IsLocalAccount(std::string_view address) const;

    // The account postmaster goes to when no alias names it; empty without
    // accounts.
    const std::string& Postmaster() const { return postmaster; }

    // For the event log: the local domains, the number of aliases, the
    // postmaster, the catch-all and the delimiter in effect.
    std::string Describe() const;

  private:
    struct Expansion {
        std::vector<std::string> targets;  // account names, remote addresses
        bool tooMany = false;
        bool relays = false;
    };
    const std::string* FindAccount(std::string_view name) const;
    const Expansion* FindAlias(std::string_view name) const;
    bool LocalPartExists(std::string_view localPart) const;
    RecipientTargets FromExpansion(const Expansion& expansion, std::string_view domain) const;

    std::vector<std::string> domains;  // lowercased; empty: every domain
    UserListPtr accounts;
    std::unordered_map<std::string, Expansion> aliases;  // by lowercased name
    std::string catchAll;                                // an account name, or empty
    std::string delimiter;
    std::string postmaster;
    size_t fileAliases = 0;  // of the aliases, those the file gave
};

using RecipientResolverPtr = std::shared_ptr<const CRecipientResolver>;

// Where the site keeps its resolver: read by every connection thread and
// the delivery, replaced whole by a reload. Thread-safe.
class CRecipientDirectory {
  public:
    explicit CRecipientDirectory(RecipientResolverPtr first) : current(std::move(first)) {}
    RecipientResolverPtr Current() const;
    void Replace(RecipientResolverPtr next);

  private:
    mutable std::mutex mutex;
    RecipientResolverPtr current;  // guarded by mutex
};

// The aliases file's name beside the executable.
constexpr std::string_view kAliasesFileName = "aliases";

// Reads the rules: the settings from config.ini at `configPath`, the
// aliases file at `aliasesPath` (missing: no aliases; too large or
// unreadable: no aliases and a line in `problems`).
RecipientRules ReadRecipientRules(const std::string& configPath, const std::string& aliasesPath,
                                  const std::string& domainName, UserListPtr accounts,
                                  std::vector<std::string>* problems = nullptr);

// The site's resolver now; without a directory (tests), one built from the
// site's domain and accounts with every other rule at its default.
RecipientResolverPtr RecipientsOf(const SiteContext& site);
