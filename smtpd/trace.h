// The trace field (RFC 5321 4.4) an SMTP service puts in front of a message
// it takes in: who handed it over (the HELO/EHLO name, the client's name
// and address), who took it, how, under which message number and when.
// Port 25 adds it only with [config] traceheaders=yes, since the stored
// text is otherwise the client's exactly; the submission service is to add
// it always. One function for both, so the two never differ in form; the
// body file gets it when it is created (CreateBodyFile).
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
#include <string_view>

#include "platform/net.h"
#include "smtpd/connection.h"

// RFC 1035's longest name, plus an address literal's brackets.
constexpr size_t kMaxTraceName = 255;

struct TraceInfo {
    std::string heloName;  // as the client gave it; empty: none
    platform::IpAddress peerAddress;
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

// Keeps the name of a HELO or EHLO command line (without its CR LF) in
// the record; other lines leave it as it is.
void NoteHello(SmtpConnection& record, std::string_view line);

// Which field a text gets in front (ReceiveMessageText): none, or one
// whose protocol says whether the client had authenticated.
enum class TraceField { kNone, kUnauthenticated, kAuthenticated };

// Whether port 25 puts the field in front of a text: [config]
// traceheaders=yes.
bool WantsTraceField(const SmtpConnection& record);
// The field for a text taken in now on this connection: its HELO name,
// client, TLS, message number; this host as [config] hostname names it.
// The id is the number the body file was created under (the number of a
// file without a name yet moves on, rarely, when its name turns out taken
// as the file is named).
std::string ReceivedFieldOf(const SmtpConnection& record, time_t now, bool authenticated = false);
