// The record of one SMTP connection: the service fills one for each
// accepted connection, and the connection's thread owns it.
//
// What it shares with the other connections (the site, the deny lists, the
// POP-before-SMTP registry, the connection caps) is immutable after
// start-up or internally synchronised, and held by shared pointers so it
// outlives the service's clean-up for as long as the thread still reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/connectionlimit.h"
#include "core/site.h"
#include "core/strarray.h"
#include "platform/net.h"

class CLoginThrottle;
class CPopBeforeSmtp;

struct SmtpConnection {
    platform::SocketHandle socket = platform::kInvalidSocket;  // owned by the thread
    platform::IpAddress peerAddress;                           // unmapped
    int32_t messageNumber = 0;
    SiteContextPtr site;
    // Set by the connection thread: the client's name from the reverse
    // look-up, when there is one.
    std::optional<std::string> peerHost;
    std::shared_ptr<const CStrArray> denyIpList;
    std::shared_ptr<const CStrArray> denyHostList;
    std::shared_ptr<CPopBeforeSmtp> popBeforeSmtp;
    // Milliseconds per wait on the client, and for each command line from
    // its first byte ([config] commandtimeout); tests shorten it.
    int waitMs = 180000;
    // Milliseconds the whole connection may last ([config] sessiontimeout).
    int sessionMs = 1800000;
    // Set by the connection thread once STARTTLS has succeeded.
    bool tlsActive = false;
    // The client's last HELO or EHLO name (as sent, in bounds of a command
    // line), and which of the two, for the trace field (smtpd/trace.h).
    std::string heloName;
    bool extendedHello = false;
    // The submission ports only: TLS from the first byte (smtpsport), and
    // the delay for wrong passwords, shared with POP3 (null: none).
    bool implicitTls = false;
    std::shared_ptr<CLoginThrottle> loginThrottle;
    // The connection's place under the service's connection caps; given
    // back when the record goes, at the end of the connection's thread.
    std::shared_ptr<const CConnectionLimit::Slot> connectionSlot;
};
