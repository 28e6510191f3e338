#include "delivery/outlog.h"

#include "core/dailylog.h"
#include "platform/clock.h"

std::string FormatOutboundLogLine(const SpoolWatcherContext& context, const std::string& returnPath,
                                  const std::string& recipient, const std::string& bodyPath,
                                  const std::string& exchangerName, const platform::HostEntry& host,
                                  const struct tm& local, std::string_view refusal) {
    std::string address;
    if (!host.addresses.empty()) {
        address = platform::Ipv4Address{host.addresses.front(), 0}.ToString();
    }
    std::string line;
    line += "<" + bodyPath + "@" + context.site->domainName + "> sent on";
    line += platform::FormatTime("[%d/%b/%Y:%H:%M:%S] ", local);
    line += address + " ";
    line += exchangerName;
    line += " ";
    line += "from ";
    line += returnPath;
    line += " to ";
    line += recipient;
    if (!refusal.empty()) {
        line += " (";
        line += refusal;
        line += ")";
    }
    line += "\r\n";
    return line;
}

void WriteOutboundLogLine(SpoolWatcherContext* context, const std::string& returnPath,
                          const std::string& recipient, const std::string& bodyPath,
                          const std::string& exchangerName, const platform::HostEntry& host,
                          std::string_view refusal) {
    if (context == nullptr) {
        return;
    }
    // One breakdown serves the file name and the time stamp, so a line
    // written at midnight lands in the file of the date it shows.
    struct tm local = platform::LocalTime(platform::Now());
    AppendDailyLogLine(context->site->mailRoot + "/outlog", local,
                       FormatOutboundLogLine(*context, returnPath, recipient, bodyPath,
                                             exchangerName, host, local, refusal));
}
