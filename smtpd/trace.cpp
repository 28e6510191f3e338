#include "smtpd/trace.h"

#include <cstdio>

#include "platform/clock.h"

namespace {

constexpr const char* kDateFormat = "%a, %d %b %Y %H:%M:%S +0000";

std::string Sanitised(const std::string& name) {
    std::string out;
    for (char c : name.substr(0, kMaxTraceName)) {
        unsigned char u = static_cast<unsigned char>(c);
        bool plain = u > 0x20 && u < 0x7F && c != '(' && c != ')' && c != ';' && c != '\\';
        out += plain ? c : '?';
    }
    return out;
}

}  // namespace

std::string TraceProtocol(bool extended, bool tls, bool authenticated) {
    if (!extended) {
        return "SMTP";
    }
    return std::string("ESMTP") + (tls ? "S" : "") + (authenticated ? "A" : "");
}

std::string ReceivedField(const TraceInfo& trace) {
    const std::string literal = "[" + trace.peerAddress.ToString() + "]";
    std::string helo = Sanitised(trace.heloName);
    std::string field = "Received: from " + (helo.empty() ? literal : helo) + " (";
    if (trace.peerHost && !trace.peerHost->empty()) {
        field += Sanitised(*trace.peerHost) + " ";
    }
    char id[16];
    std::snprintf(id, sizeof id, "B%010d", trace.messageNumber);
    field += literal + ")\r\n\tby " + (trace.hostName.empty() ? "localhost" : trace.hostName) +
             " with " + trace.protocol + " id " + id + ";\r\n\t" +
             platform::FormatTime(kDateFormat, platform::UniversalTime(trace.when)) + "\r\n";
    return field;
}
