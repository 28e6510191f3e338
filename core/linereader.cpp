#include "core/linereader.h"

#include <algorithm>
#include <string_view>

#include "platform/wipe.h"

namespace {

// Bytes asked of the socket per read: a whole pipelined burst or a good
// part of a message in one call.
constexpr size_t kReadChunk = 16384;

}  // namespace

CLineReader::CLineReader(CByteStream& stream, size_t maxLine) : stream(&stream), maxLine(maxLine) {}

CLineReader::CLineReader(platform::Socket& socket, size_t maxLine)
    : ownStream(std::make_unique<CSocketStream>(socket)),
      stream(ownStream.get()),
      maxLine(maxLine) {}

size_t CLineReader::DiscardBuffered() {
    size_t dropped = buffer.size() - start;
    buffer.clear();
    start = 0;
    return dropped;
}

size_t CLineReader::SwitchStream(CByteStream& next) {
    stream = &next;
    peerClosed = false;
    return DiscardBuffered();
}

void CLineReader::Compact() {
    if (start == buffer.size()) {
        buffer.clear();
        start = 0;
    } else if (start > 0 && start >= buffer.size() / 2) {
        buffer.erase(0, start);
        start = 0;
    }
}

void CLineReader::WipeReturned() {
    buffer.erase(0, start);
    start = 0;
    // Everything past the unread bytes, up to the capacity, is a stale copy.
    size_t unread = buffer.size();
    buffer.resize(buffer.capacity());
    platform::WipeMemory(buffer.data() + unread, buffer.size() - unread);
    buffer.resize(unread);
}

CLineReader::Deadline CLineReader::StartDeadline(int timeoutMs) const {
    // A line already begun in the buffer counts from now: its bytes came
    // with the previous read, moments ago.
    return Deadline{platform::MonotonicMs() + timeoutMs, HasBuffered()};
}

CLineReader::Status CLineReader::Fill(int timeoutMs, Deadline& deadline) {
    if (peerClosed) {
        return Status::kClosed;
    }
    Compact();
    int64_t now = platform::MonotonicMs();
    if (now >= deadline.at) {
        return Status::kTimeout;
    }
    size_t old = buffer.size();
    buffer.resize(old + kReadChunk);
    long r = stream->Receive(buffer.data() + old, kReadChunk, static_cast<int>(deadline.at - now));
    buffer.resize(old + static_cast<size_t>(std::max(r, 0L)));
    if (r > 0) {
        if (!deadline.started) {
            deadline = Deadline{platform::MonotonicMs() + timeoutMs, true};
        }
        return Status::kLine;
    }
    if (r == platform::kReceiveClosed) {
        peerClosed = true;
        return Status::kClosed;
    }
    return r == platform::kReceiveTimeout ? Status::kTimeout : Status::kError;
}

CLineReader::Status CLineReader::ReadLine(std::string& line, int timeoutMs) {
    Deadline deadline = StartDeadline(timeoutMs);
    bool discarding = false;
    size_t scanFrom = start;
    for (;;) {
        std::string_view data(buffer);
        size_t end = data.find("\r\n", std::max(scanFrom, start));
        if (end != std::string_view::npos) {
            size_t length = end + 2 - start;
            if (discarding || length > maxLine) {
                start = end + 2;
                Compact();
                return Status::kTooLong;
            }
            line.assign(data.substr(start, length));
            start = end + 2;
            Compact();
            return Status::kLine;
        }
        if (discarding || buffer.size() - start >= maxLine) {
            // Too long already: keep only a trailing CR, which may pair with
            // the next byte, so memory stays bounded however long the line.
            discarding = true;
            start = buffer.size() - ((buffer.size() > start && buffer.back() == '\r') ? 1 : 0);
            Compact();
        }
        scanFrom = buffer.size() > start ? buffer.size() - 1 : start;
        Status status = Fill(timeoutMs, deadline);
        if (status != Status::kLine) {
            return status;
        }
    }
}

CLineReader::Status CLineReader::ReadPiece(std::string& piece, int timeoutMs) {
    Deadline deadline = StartDeadline(timeoutMs);
    size_t scanFrom = start;
    for (;;) {
        std::string_view data(buffer);
        size_t available = data.size() - start;
        std::string_view window = data.substr(0, start + std::min(available, maxLine));
        size_t end = window.find("\r\n", std::max(scanFrom, start));
        if (end != std::string_view::npos) {
            piece.assign(data.substr(start, end + 2 - start));
            start = end + 2;
            Compact();
            return Status::kLine;
        }
        if (available >= maxLine) {
            // A CR that would end the piece stays for the next one: it may
            // pair with an LF, and a line break split between two pieces
            // would hide the start of the line after it.
            size_t length =
                maxLine > 1 && data[start + maxLine - 1] == '\r' ? maxLine - 1 : maxLine;
            piece.assign(data.substr(start, length));
            start += length;
            Compact();
            return Status::kLine;
        }
        scanFrom = available > 0 ? data.size() - 1 : start;
        Status status = Fill(timeoutMs, deadline);
        if (status != Status::kLine) {
            return status;
        }
    }
}
