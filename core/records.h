// The records the mail service hands to its threads.
//
// The service fills a master copy of each at start-up and gives every
// connection thread a heap copy it owns. What the copies share (the user
// list, the deny lists, the settings, the POP-before-SMTP registry) is
// immutable after start-up, or internally synchronised, and held by shared
// pointers so it outlives the service's clean-up for as long as any
// connection thread still reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connectionlimit.h"
#include "core/settings.h"
#include "core/strarray.h"
#include "platform/event.h"
#include "platform/net.h"

class CLoginThrottle;
class CPopBeforeSmtp;

// The local accounts that can receive mail, as account names.
using UserList = std::vector<std::string>;
using UserListPtr = std::shared_ptr<const UserList>;

struct SmtpConnection {
    platform::SocketHandle socket = platform::kInvalidSocket;  // owned by the thread
    platform::Ipv4Address peerAddress;
    int32_t messageNumber = 0;
    std::string domainName;
    std::string hostName;
    std::string spoolDirectory;
    std::string mailRoot;
    UserListPtr userList;
    uint32_t userCount = 0;
    // Set by the connection thread: the client's name from the reverse
    // look-up, when there is one.
    std::optional<std::string> peerHost;
    std::shared_ptr<const CStrArray> denyIpList;
    std::shared_ptr<const CStrArray> denyHostList;
    std::shared_ptr<const MailSettings> settings;
    std::shared_ptr<CPopBeforeSmtp> popBeforeSmtp;
    // Hands out further message numbers for further transactions on one
    // connection; the service's NextMessageNumber.
    int32_t (*nextMessageNumber)() = nullptr;
    // Milliseconds per wait on the client, and for each command line from
    // its first byte ([config] commandtimeout); tests shorten it.
    int waitMs = 180000;
    // Milliseconds the whole connection may last ([config] sessiontimeout).
    int sessionMs = 1800000;
    // The connection's place under the service's connection caps; given
    // back when the record goes, at the end of the connection's thread.
    std::shared_ptr<const CConnectionLimit::Slot> connectionSlot;
};

struct SpoolWatcherContext {
    std::string domainName;
    std::string mailRoot;
    std::string spoolDirectory;
    std::string mailboxTemplate;  // "%HOME%/MAILBOX"
    uint32_t userCount = 0;
    UserListPtr userList;
    // The directory the home directories lie in: the executable's directory
    // with its trailing "/".
    std::string homeBase;
    std::string hostName;
    // The port this instance takes SMTP on; 0 for none. Relaying goes to
    // port 25, so only at 25 can an exchanger at one of this host's own
    // addresses be this instance again (a mail loop).
    uint16_t smtpPort = 0;
    platform::Event* stopEvent = nullptr;
    // The spool's names are what a restart counts past (RaiseMessageCounter),
    // so the counter is made durable past a message's number before its
    // envelope leaves the spool: the service's SyncMessageNumber, raising
    // the counter where this process never got that far. Null: nothing to
    // sync.
    bool (*syncMessageNumber)(int32_t) = nullptr;
    // A fresh message number (the service's NextMessageNumber, 0 when none
    // is left), for a delivery whose file name a mailbox already holds.
    // Null: such a delivery fails.
    int32_t (*nextMessageNumber)() = nullptr;
    // The service's event log (text, whether an error); null: none.
    void (*logEvent)(const std::string& text, bool isError) = nullptr;
};

struct Pop3Connection {
    platform::SocketHandle socket = platform::kInvalidSocket;  // owned by the thread
    platform::Ipv4Address peerAddress;
    std::string domainName;
    std::string mailRoot;
    std::string mailboxTemplate;
    uint32_t userCount = 0;
    UserListPtr userList;
    std::string homeBase;
    std::shared_ptr<CPopBeforeSmtp> popBeforeSmtp;
    // Shared by every connection; null: wrong passwords cost no delay.
    std::shared_ptr<CLoginThrottle> loginThrottle;
    int waitMs = 180000;
    int sessionMs = 1800000;
    std::shared_ptr<const CConnectionLimit::Slot> connectionSlot;
    // The connection's own state.
    int authenticated = 0;
    std::string userName;
    std::string password;
    std::unique_ptr<CStrArray> deleteList;
};
