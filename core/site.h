// The site: what every daemon of one running service shares and nobody
// changes once the service has started (the local domain and host name, the
// accounts, the settings, the directory tree and the message counter).
//
// The service builds it once at start-up; each connection record and the
// spool watcher hold it by a shared pointer to const, so it outlives the
// service's clean-up for as long as any connection thread still reads it.
// Thread safety: read-only after start-up; the counter's functions are safe
// for concurrent callers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "net/tls.h"

// The local accounts that can receive mail, as account names.
using UserList = std::vector<std::string>;
using UserListPtr = std::shared_ptr<const UserList>;

class CRecipientDirectory;
class CDkimSigner;

struct SiteContext {
    std::string domainName;
    std::string hostName;
    UserListPtr userList;
    uint32_t userCount = 0;
    // The local domains, aliases, catch-all and delimiter (core/recipients.h):
    // replaced whole by a reload, so it is the one part that changes; null
    // where a test needs none (then domainName and userList alone).
    std::shared_ptr<CRecipientDirectory> recipients;
    // Null where a test needs none: every setting then has its default.
    std::shared_ptr<const MailSettings> settings;
    // The certificate and key for STARTTLS, STLS and POP3S; null when [tls]
    // is not configured (no TLS is offered). Itself thread-safe: it reloads
    // renewed files for the next connection.
    std::shared_ptr<CTlsServerContext> tls;
    // The DKIM keys of the local domains (core/dkim.h), loaded at start;
    // null: nothing is signed.
    std::shared_ptr<const CDkimSigner> dkim;
    // The mail root ("Mail" beside the executable), holding the logs.
    std::string mailRoot;
    std::string spoolDirectory;
    // The spool's file system commits every change in order (a journal):
    // one sync of the envelope then also makes the body and both names
    // durable, so the intake waits for one commit, not three.
    bool spoolCommitsInOrder = false;
    // The directory the home directories lie in: the executable's directory
    // with its trailing "/".
    std::string homeBase;
    std::string mailboxTemplate;  // "%HOME%/MAILBOX"
    // The counter. A fresh message number (0 when none is left); null: the
    // next number after the one in hand.
    int32_t (*nextMessageNumber)() = nullptr;
    // Makes the counter durable past a number, raising it first where this
    // process never got that far; null: nothing to sync.
    bool (*syncMessageNumber)(int32_t) = nullptr;
};

using SiteContextPtr = std::shared_ptr<const SiteContext>;
