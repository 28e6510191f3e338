// What the benchmark clients share above the system calls: a buffered
// reader of protocol replies (single lines, SMTP multi-line replies, POP3
// multi-line bodies), a small command-line option reader and percentiles.
//
// Thread safety: a CReplyReader belongs to its connection's thread.
// Errors: a read gives false on a time-out, a close, an error or a line
// longer than kMaxReplyLine; the caller counts the session as failed.
// Limits: reply lines up to kMaxReplyLine bytes; multi-line bodies of any
// length are counted, not kept.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/compare_sys.h"

namespace bench {

// Longest reply line accepted: RFC 5321 allows 512 bytes, RFC 1939 512;
// anything longer means the dialogue is out of step.
constexpr size_t kMaxReplyLine = 4096;
// One receive takes up to this much: large enough that retrieving a 1 MB
// message costs a handful of calls.
constexpr size_t kReceiveChunk = 256 * 1024;

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class CReplyReader {
  public:
    CReplyReader(CConnection& connection, int timeoutMs)
        : connection(connection), timeoutMs(timeoutMs), buffer(kReceiveChunk) {}

    // One line without its CR LF.
    bool ReadLine(std::string& line) {
        for (;;) {
            const char* start = buffer.data() + head;
            const char* lf = static_cast<const char*>(std::memchr(start, '\n', tail - head));
            if (lf != nullptr) {
                size_t length = static_cast<size_t>(lf - start);
                line.assign(start, length > 0 && start[length - 1] == '\r' ? length - 1 : length);
                head += length + 1;
                return true;
            }
            if (tail - head > kMaxReplyLine || !Fill()) {
                return false;
            }
        }
    }

    // An SMTP reply (its last line, "250 ..." after any "250-..."); the
    // three-digit code goes to code.
    bool ReadSmtpReply(int& code, std::string& last) {
        for (;;) {
            if (!ReadLine(last) || last.size() < 3) {
                return false;
            }
            if (last.size() == 3 || last[3] != '-') {
                code = std::atoi(last.substr(0, 3).c_str());
                return true;
            }
        }
    }

    // A POP3 multi-line body after its status line, up to and including
    // the "." CR LF line; bytes counts everything taken, lines the lines
    // before the end line.
    bool SkipMultiline(uint64_t& bytes, uint64_t& lines) {
        bool atLineStart = true;
        for (;;) {
            while (head < tail) {
                const char* at = buffer.data() + head;
                size_t left = tail - head;
                if (atLineStart && at[0] == '.') {
                    if (left < 3) {
                        break;  // "." CR LF or a stuffed line: need more bytes to tell
                    }
                    if (at[1] == '\r' && at[2] == '\n') {
                        head += 3;
                        bytes += 3;
                        return true;
                    }
                }
                const char* lf = static_cast<const char*>(std::memchr(at, '\n', left));
                if (lf == nullptr) {
                    head = tail;
                    bytes += left;
                    atLineStart = false;
                    break;
                }
                size_t taken = static_cast<size_t>(lf - at) + 1;
                head += taken;
                bytes += taken;
                ++lines;
                atLineStart = true;
            }
            if (!Fill()) {
                return false;
            }
        }
    }

    // Hands over the bytes read but not yet taken, for a caller that reads
    // the rest of a reply itself.
    std::string TakeBuffered() {
        std::string rest(buffer.data() + head, tail - head);
        head = tail = 0;
        return rest;
    }

  private:
    // More bytes after what is unread; the unread rest moves to the front.
    bool Fill() {
        if (head > 0) {
            std::memmove(buffer.data(), buffer.data() + head, tail - head);
            tail -= head;
            head = 0;
        }
        if (tail == buffer.size()) {
            return false;
        }
        long r = connection.Receive(buffer.data() + tail, buffer.size() - tail, timeoutMs);
        if (r <= 0) {
            return false;
        }
        tail += static_cast<size_t>(r);
        return true;
    }

    CConnection& connection;
    const int timeoutMs;
    std::vector<char> buffer;
    size_t head = 0;
    size_t tail = 0;
};

// "--name value" pairs and bare "--flag"s.
class COptions {
  public:
    COptions(int argc, char** argv, int first) {
        for (int i = first; i < argc; ++i) {
            std::string name = argv[i];
            if (name.rfind("--", 0) != 0) {
                bad = true;
                continue;
            }
            name = name.substr(2);
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
                values[name] = argv[++i];
            } else {
                values[name] = "";
            }
        }
    }
    bool Bad() const { return bad; }
    bool Has(const std::string& name) const { return values.count(name) > 0; }
    std::string Text(const std::string& name, const std::string& fallback) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    long Number(const std::string& name, long fallback) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
    }

  private:
    std::map<std::string, std::string> values;
    bool bad = false;
};

// The p-th percentile (0..100) by the nearest-rank rule; 0 for no samples.
inline double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    rank = std::clamp<size_t>(rank, 1, samples.size());
    return samples[rank - 1];
}

// Splits "a,b,c" at the commas.
inline std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        if (comma > start) {
            parts.push_back(text.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return parts;
}

}  // namespace bench
