#include "platform/profile.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"

namespace platform {
namespace {

// One lock for every writer in the process: each write is a whole-file
// read-modify-replace, and writes are rare (the counter, administrators).
std::mutex gWriteLock;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// One line of the file as the rules see it.
struct Line {
    size_t begin;  // offset of the line in the text
    size_t end;    // offset just past its line break (or the text's end)
    enum class Kind { kOther, kSection, kKey } kind;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key lines: the value, trimmed
};

// What Windows editors put first in a file saved as UTF-8.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    // Skipped, not read as part of the first line: "\xEF\xBB\xBF[config]"
    // would be no section header, and every key of the section would be lost.
    // A rewrite keeps it.
    size_t pos = text.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
    while (pos < text.size()) {
        size_t newline = text.find('\n', pos);
        size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view raw = Trim(
            text.substr(pos, (newline == std::string_view::npos ? text.size() : newline) - pos));
        Line line{pos, end, Line::Kind::kOther, {}, {}};
        if (!raw.empty() && raw.front() == '[') {
            size_t close = raw.find(']');
            if (close != std::string_view::npos) {
                line.kind = Line::Kind::kSection;
                line.name = Trim(raw.substr(1, close - 1));
            }
        } else if (!raw.empty() && raw.front() != ';') {
            size_t eq = raw.find('=');
            if (eq != std::string_view::npos) {
                line.kind = Line::Kind::kKey;
                line.name = Trim(raw.substr(0, eq));
                line.value = Trim(raw.substr(eq + 1));
            }
        }
        lines.push_back(line);
        pos = end;
    }
    return lines;
}

// Index range [first, last) of the key lines of the first section named
// `section`, or nothing when the text has no such section. `header` is the
// index of the section line.
struct SectionRange {
    size_t header;
    size_t first;
    size_t last;
};

std::optional<SectionRange> FindSection(const std::vector<Line>& lines, std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == Line::Kind::kSection && EqualsIgnoreCase(lines[i].name, section)) {
            size_t j = i + 1;
            while (j < lines.size() && lines[j].kind != Line::Kind::kSection) {
                ++j;
            }
            return SectionRange{i, i + 1, j};
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> FindValue(std::string_view text, std::string_view section,
                                          std::string_view key) {
    std::vector<Line> lines = SplitLines(text);
    std::optional<SectionRange> range = FindSection(lines, section);
    if (!range) {
        return std::nullopt;
    }
    for (size_t i = range->first; i < range->last; ++i) {
        if (lines[i].kind == Line::Kind::kKey && EqualsIgnoreCase(lines[i].name, key)) {
            std::string_view value = lines[i].value;
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    return std::nullopt;
}

std::string CutToSize(std::string_view value, size_t size) {
    if (size == 0) {
        return std::string();
    }
    return std::string(value.substr(0, size - 1));
}

// GetPrivateProfileIntA's reading: blanks, an optional sign, then the
// leading decimal digits; no digits give 0. Out-of-range values saturate.
int ParseProfileInt(std::string_view value) {
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) {
        negative = value[i] == '-';
        ++i;
    }
    int64_t n = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int>::max()} + 1;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        n = n * 10 + (value[i] - '0');
        if (n > kLimit) {
            n = kLimit;
        }
    }
    if (negative) {
        n = -n;
    }
    if (n > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(n);
}

std::string_view LineBreakOf(std::string_view text) {
    size_t newline = text.find('\n');
    if (newline != std::string_view::npos && (newline == 0 || text[newline - 1] != '\r')) {
        return "\n";
    }
    return "\r\n";
}

// The file's text, empty when it does not exist; nothing when it exists but
// cannot be read (a write must then not replace it).
std::optional<std::string> ReadProfileText(const std::string& path) {
    std::optional<std::string> text = ReadWholeFile(path);
    if (text) {
        return text;
    }
    if (GetLastError() == kErrorFileNotFound) {
        return std::string();
    }
    return std::nullopt;
}

}  // namespace

std::string ProfileLookup(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view defaultValue, size_t size) {
    std::optional<std::string_view> value = FindValue(text, section, key);
    return CutToSize(value ? *value : defaultValue, size);
}

int ProfileLookupInt(std::string_view text, std::string_view section, std::string_view key,
                     int defaultValue) {
    std::optional<std::string_view> value = FindValue(text, section, key);
    return value ? ParseProfileInt(*value) : defaultValue;
}

std::string ProfileUpdate(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view value) {
    const std::string_view lineBreak = LineBreakOf(text);
    std::string keyLine = std::string(key) + "=" + std::string(value) + std::string(lineBreak);
    std::vector<Line> lines = SplitLines(text);
    std::optional<SectionRange> range = FindSection(lines, section);

    std::string out;
    out.reserve(text.size() + keyLine.size() + section.size() + 4);
    if (!range) {
        out.append(text);
        if (!out.empty() && out.back() != '\n') {
            out.append(lineBreak);
        }
        out.append("[").append(section).append("]").append(lineBreak);
        out.append(keyLine);
        return out;
    }
    for (size_t i = range->first; i < range->last; ++i) {
        if (lines[i].kind == Line::Kind::kKey && EqualsIgnoreCase(lines[i].name, key)) {
            out.append(text.substr(0, lines[i].begin));
            out.append(keyLine);
            out.append(text.substr(lines[i].end));
            return out;
        }
    }
    // A new key goes after the section's last key line (blank lines and
    // comments before the next section stay where they are).
    size_t insertAfter = range->header;
    for (size_t i = range->first; i < range->last; ++i) {
        if (lines[i].kind == Line::Kind::kKey) {
            insertAfter = i;
        }
    }
    size_t at = lines[insertAfter].end;
    out.append(text.substr(0, at));
    if (!out.empty() && out.back() != '\n') {
        out.append(lineBreak);
    }
    out.append(keyLine);
    out.append(text.substr(at));
    return out;
}

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, size_t size,
                                    const std::string& path) {
    std::optional<std::string> text = ReadWholeFile(path);
    if (!text) {
        return CutToSize(defaultValue, size);
    }
    return ProfileLookup(*text, section, key, defaultValue, size);
}

int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& path) {
    std::optional<std::string> text = ReadWholeFile(path);
    if (!text) {
        return defaultValue;
    }
    return ProfileLookupInt(*text, section, key, defaultValue);
}

bool WritePrivateProfileString(std::string_view section, std::string_view key,
                               std::string_view value, const std::string& path) {
    // A line break or bracket would make the pair read back as other lines.
    auto hasBreak = [](std::string_view s) {
        return s.find_first_of("\r\n") != std::string_view::npos;
    };
    if (hasBreak(section) || hasBreak(key) || hasBreak(value) || Trim(key).empty() ||
        key.find('=') != std::string_view::npos || section.find(']') != std::string_view::npos) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    std::lock_guard<std::mutex> hold(gWriteLock);
    std::optional<std::string> text = ReadProfileText(path);
    if (!text) {
        return false;
    }
    return ReplaceFileAtomically(path, ProfileUpdate(*text, section, key, value));
}

}  // namespace platform
