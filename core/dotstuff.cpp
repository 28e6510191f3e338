/*
 * Copies text through in runs ending at an LF or at the end of the piece, but diverts a "." at a
 * line start into `held`. Held bytes grow while they match the end line; the first byte that
 * differs, or Finish, releases them. Both routes go through Pass, so its flags describe what went
 * out.
 */
#include "core/dotstuff.h"

namespace {

constexpr std::string_view kEndLine = ".\r\n";

}  // namespace

void CDotStuffer::Pass(std::string_view bytes, std::string& out) {
    if (bytes.empty()) {
        return;
    }
    out.append(bytes);
    char last = bytes.back();
    // A one-byte run looks to the previous call: "\r" and "\n" passed separately still count as CR
    // LF.
    bool crBeforeLast = bytes.size() >= 2 ? bytes[bytes.size() - 2] == '\r' : lastWasCr;
    endsWithCrLf = last == '\n' && crBeforeLast;
    atLineStart = last == '\n';
    lastWasCr = last == '\r';
}

void CDotStuffer::Feed(std::string_view data, std::string& out) {
    size_t i = 0;
    while (i < data.size()) {
        if (!held.empty()) {
            while (i < data.size() && held.size() < kEndLine.size() &&
                   data[i] == kEndLine[held.size()]) {
                held += data[i++];
            }
            if (i == data.size()) {
                return;  // still undecided
            }
            // More follows, so the held line is text, not the end line.
            out += '.';
            // Pass sets atLineStart again after a full ".\r\n", so ".\r\n.x" gives "..\r\n..x".
            Pass(held, out);
            held.clear();
            continue;
        }
        if (atLineStart && data[i] == '.') {
            heldAfterCrLf = endsWithCrLf;
            held = '.';
            atLineStart = false;
            ++i;
            continue;
        }
        size_t nl = data.find('\n', i);
        size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
        Pass(data.substr(i, end - i), out);
        i = end;
    }
}

bool CDotStuffer::Finish(bool keepEndLine, std::string& out) {
    // An unfinished "." or ".\r" is stuffed even with keepEndLine.
    bool keptEndLine = keepEndLine && heldAfterCrLf && held == kEndLine;
    if (keptEndLine) {
        Pass(held, out);
    } else if (!held.empty()) {
        out += '.';
        Pass(held, out);
    }
    held.clear();
    return keptEndLine;
}
