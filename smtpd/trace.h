// The trace field (RFC 5321 4.4) an SMTP service puts in front of a message
// it takes in: who handed it over (the HELO/EHLO name, the client's name
// and address), who took it, how, under which message number and when.
// Port 25 adds it only with [config] traceheaders=yes, since the stored
// text is otherwise the client's exactly; the submission service adds it
// always. One function for both, so the two never differ in form.
//
// Thread safety: pure. Limits: the client's HELO/EHLO name is cut to
// kMaxTraceName bytes, and anything in it but printable ASCII (and the
// brackets and parentheses that would end its part of the field) becomes
// "?", so a client cannot write the field's syntax or lines of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/net.h"

// RFC 1035's longest name, plus an address literal's brackets.
constexpr size_t kMaxTraceName = 255;

struct TraceInfo {
    std::string heloName;  // as the client gave it; empty: none
    platform::Ipv4Address peerAddress;
    std::optional<std::string> peerHost;  // the client's name from the DNS
    std::string hostName;                 // this host
    // "SMTP" after HELO, "ESMTP" after EHLO, "ESMTPS" over TLS, "ESMTPA"
    // and "ESMTPSA" once authenticated (RFC 3848).
    std::string protocol;
    int32_t messageNumber = 0;
    time_t when = 0;
};

// "Received: from ... by ... with ... id ...;" and the date, folded, with
// its CR LF.
std::string ReceivedField(const TraceInfo& trace);

// The protocol word for a session: after EHLO or HELO, with TLS, with AUTH.
std::string TraceProtocol(bool extended, bool tls, bool authenticated);
