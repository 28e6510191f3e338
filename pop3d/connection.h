// The record of one POP3 connection: the service fills one for each
// accepted connection, and the connection's thread owns it, together with
// the session's own state.
//
// What it shares with the other connections (the site, the POP-before-SMTP
// registry, the login throttle, the connection caps) is immutable after
// start-up or internally synchronised, and held by shared pointers.
#pragma once

#include <memory>
#include <string>

#include "core/connectionlimit.h"
#include "core/site.h"
#include "core/strarray.h"
#include "platform/net.h"

class CLoginThrottle;
class CPopBeforeSmtp;

struct Pop3Connection {
    platform::SocketHandle socket = platform::kInvalidSocket;  // owned by the thread
    platform::IpAddress peerAddress;                           // unmapped
    SiteContextPtr site;
    std::shared_ptr<CPopBeforeSmtp> popBeforeSmtp;
    // Shared by every connection; null: wrong passwords cost no delay.
    std::shared_ptr<CLoginThrottle> loginThrottle;
    int waitMs = 180000;
    int sessionMs = 1800000;
    std::shared_ptr<const CConnectionLimit::Slot> connectionSlot;
    // Accepted on the POP3S port: TLS from the first byte.
    bool implicitTls = false;
    // The session's own state.
    bool tlsActive = false;
    int authenticated = 0;
    std::string userName;
    std::unique_ptr<CStrArray> deleteList;
};
