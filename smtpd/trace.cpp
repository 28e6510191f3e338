/*
 * Builds the Received field of a message and gathers what goes into it. NoteHello must first have
 * kept the client's greeting in the connection record; ReceivedFieldOf then copies the record into
 * a TraceInfo, and ReceivedField turns that into folded text, passing the client's names through
 * Sanitised.
 */
#include "smtpd/trace.h"

#include <cstdio>

#include "core/address.h"
#include "core/hostname.h"
#include "platform/clock.h"

namespace {

// The offset is literal text, so it is true only for a time broken down in UTC, which is what
// ReceivedField passes.
constexpr const char* kDateFormat = "%a, %d %b %Y %H:%M:%S +0000";

std::string Sanitised(const std::string& name) {
    std::string out;
    for (char c : name.substr(0, kMaxTraceName)) {
        unsigned char u = static_cast<unsigned char>(c);
        // "a b;c" becomes "a?b?c": one byte out for each byte in, so the result stays within
        // kMaxTraceName.
        bool plain = u > 0x20 && u < 0x7F && c != '(' && c != ')' && c != ';' && c != '\\';
        out += plain ? c : '?';
    }
    return out;
}

}  // namespace

std::string TraceProtocol(bool extended, bool tls, bool authenticated) {
    // After HELO the other two flags are ignored, so even a TLS session reads "SMTP".
    if (!extended) {
        return "SMTP";
    }
    return std::string("ESMTP") + (tls ? "S" : "") + (authenticated ? "A" : "");
}

std::string ReceivedField(const TraceInfo& trace) {
    // RFC 5321 4.1.3's address literals.
    const std::string literal =
        (trace.peerAddress.v6 ? "[IPv6:" : "[") + trace.peerAddress.ToString() + "]";
    std::string helo = Sanitised(trace.heloName);
    std::string field = "Received: from " + (helo.empty() ? literal : helo) + " (";
    if (trace.peerHost && !trace.peerHost->empty()) {
        field += Sanitised(*trace.peerHost) + " ";
    }
    // Message number 42 gives "B0000000042"; the longest 32-bit value, a negative one, needs 13
    // bytes with its terminator.
    char id[16];
    std::snprintf(id, sizeof id, "B%010d", trace.messageNumber);
    field += literal + ")\r\n\tby " + (trace.hostName.empty() ? "localhost" : trace.hostName) +
             " with " + trace.protocol + " id " + id + ";\r\n\t" +
             platform::FormatTime(kDateFormat, platform::UniversalTime(trace.when)) + "\r\n";
    return field;
}

bool WantsTraceField(const SmtpConnection& record) {
    return record.site && record.site->settings && record.site->settings->traceHeaders;
}

std::string ReceivedFieldOf(const SmtpConnection& record, time_t now, bool authenticated) {
    TraceInfo trace;
    trace.heloName = record.heloName;
    trace.peerAddress = record.peerAddress;
    trace.peerHost = record.peerHost;
    trace.hostName = record.site && record.site->settings ? RelayHostName(*record.site->settings)
                                                          : FullyQualifiedHostName();
    trace.protocol = TraceProtocol(record.extendedHello, record.tlsActive, authenticated);
    trace.messageNumber = record.messageNumber;
    trace.when = now;
    return ReceivedField(trace);
}

void NoteHello(SmtpConnection& record, std::string_view line) {
    std::string verb = AsciiLowered(line.substr(0, 4));
    if (verb != "helo" && verb != "ehlo") {
        return;
    }
    record.extendedHello = verb == "ehlo";
    size_t start = line.find_first_not_of(' ', 4);
    // In "EHLO mx.example x" the name starts at 5 and the next blank is at 15, giving
    // "mx.example"; without that blank, substr clamps the count to the end of the line.
    record.heloName = start == std::string_view::npos
                          ? std::string()
                          : std::string(line.substr(start, line.find(' ', start) - start));
}
