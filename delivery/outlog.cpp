#include "delivery/outlog.h"

#include "core/dailylog.h"
#include "platform/ascii.h"
#include "platform/clock.h"

namespace {

// The body path as the queue runner forms it: "B0000000042.msg", though
// the inbound side stores "B0000000042.MSG".
std::string LoggedBodyPath(const std::string& bodyPath) {
    constexpr std::string_view kExtension = ".msg";
    if (bodyPath.size() >= kExtension.size() &&
        platform::EqualsIgnoreCase(std::string_view(bodyPath).substr(bodyPath.size() - 4),
                                   kExtension)) {
        return bodyPath.substr(0, bodyPath.size() - 4) + std::string(kExtension);
    }
    return bodyPath;
}

// A reply stays on its line: no line ends or other controls.
std::string OnOneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        out += u < 0x20 || u == 0x7F ? '?' : c;
    }
    return out;
}

}  // namespace

std::string FormatOutboundLogLine(const SpoolWatcherContext& context, const OutboundLogEntry& entry,
                                  const struct tm& local) {
    const char* verb = entry.outcome == RemoteOutcome::kDelivered  ? "sent"
                       : entry.outcome == RemoteOutcome::kDeferred ? "deferred"
                                                                   : "refused";
    std::string line;
    line += "<" + LoggedBodyPath(entry.bodyPath) + "@" + context.site->domainName + "> ";
    line += verb;
    line += " on";
    line += platform::FormatTime("[%d/%b/%Y:%H:%M:%S] ", local);
    line += (entry.address.empty() ? "-" : entry.address) + " ";
    line += entry.exchangerName.empty() ? "-" : entry.exchangerName;
    line += " ";
    line += "from ";
    line += entry.returnPath;
    line += " to ";
    line += entry.recipient;
    if (entry.outcome != RemoteOutcome::kDelivered) {
        line += " (";
        line += OnOneLine(entry.reply);
        line += ")";
    }
    line += "\r\n";
    return line;
}

void WriteOutboundLogLine(SpoolWatcherContext* context, const OutboundLogEntry& entry) {
    if (context == nullptr) {
        return;
    }
    // One breakdown serves the file name and the time stamp, so a line
    // written at midnight lands in the file of the date it shows.
    struct tm local = platform::LocalTime(platform::Now());
    AppendDailyLogLine(context->site->mailRoot + "/outlog", local,
                       FormatOutboundLogLine(*context, entry, local));
}
