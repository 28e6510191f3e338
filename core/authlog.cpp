/*
 * Builds the one line for a failed login and hands it to the event log. ReportAuthFailure joins
 * the source name with the text from FormatAuthFailure, which passes the client's user name
 * through SanitiseLoggedUserName.
 */
#include "core/authlog.h"

#include <mutex>

#include "platform/eventlog.h"

namespace {

std::mutex gSourceLock;
std::string gSource = "Harbor";  // guarded by gSourceLock

// Returns a copy, so the lock is not held while the event is written.
std::string Source() {
    std::lock_guard<std::mutex> hold(gSourceLock);
    return gSource;
}

}  // namespace

void SetAuthLogSource(const std::string& source) {
    std::lock_guard<std::mutex> hold(gSourceLock);
    gSource = source;
}

std::string SanitiseLoggedUserName(std::string_view name) {
    if (name.empty()) {
        return "-";
    }
    constexpr std::string_view kCut = "...";
    bool cut = name.size() > kMaxLoggedUserNameLength;
    if (cut) {
        // The mark counts towards the limit: of 70 bytes, 61 stay and "..." makes 64.
        name = name.substr(0, kMaxLoggedUserNameLength - kCut.size());
    }
    std::string out;
    out.reserve(name.size() + kCut.size());
    for (unsigned char c : name) {
        out += (c > 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (cut) {
        out += kCut;
    }
    return out;
}

std::string FormatAuthFailure(std::string_view service, const platform::IpAddress& address,
                              std::string_view user) {
    std::string line = "authentication failed: service=";
    line += service;
    line += " address=";
    line += address.ToString();
    line += " user=";
    line += SanitiseLoggedUserName(user);
    return line;
}

void ReportAuthFailure(std::string_view service, const platform::IpAddress& address,
                       std::string_view user) {
    platform::ReportEvent(Source(), FormatAuthFailure(service, address, user), false);
}
