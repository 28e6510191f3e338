#include "pop3d/pop3log.h"

#include <algorithm>

#include "core/dailylog.h"
#include "platform/clock.h"

namespace {

// Bytes of the command shown in a line: the keyword, never an argument.
constexpr size_t kCommandWordLength = 4;

}  // namespace

std::string FormatPop3LogLine(const Pop3Connection& record, std::string_view line,
                              std::string_view result, const struct tm& local) {
    std::string_view word = line.substr(0, std::min(line.size(), kCommandWordLength));
    // A line break from the client would split the log line.
    word = word.substr(0, word.find_first_of(std::string_view("\0\r\n", 3)));
    std::string text;
    text.reserve(record.userName.size() + 64);
    text += record.userName;
    text += " from ";
    text += record.peerAddress.ToString();
    text += ' ';
    text += word;
    text += ' ';
    text += result;
    text += platform::FormatTime("[%d/%b/%Y:%H:%M:%S] ", local);
    text += "\r\n";
    return text;
}

void WritePop3LogLine(const Pop3Connection& record, std::string_view line,
                      std::string_view result) {
    struct tm local = platform::LocalTime(platform::Now());
    AppendDailyLogLine(record.site->mailRoot + "/pop3log", local,
                       FormatPop3LogLine(record, line, result, local));
}
