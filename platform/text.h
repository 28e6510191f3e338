// Reading the system's own text files (resolv.conf, login.defs, mountinfo,
// /proc status): lines and blank-separated words. Pure, thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace platform {

// The next line of `rest`, without its LF; `rest` moves past it.
inline std::string_view TakeLine(std::string_view& rest) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    return line;
}

// The words of `line`, split at blanks (space, tab, CR).
inline std::vector<std::string_view> Words(std::string_view line) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && !blank(line[i])) {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

}  // namespace platform
