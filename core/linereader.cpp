#include "core/linereader.h"

#include <algorithm>
#include <string_view>

#include "platform/wipe.h"

namespace {

// Bytes asked of the socket per read: a whole pipelined burst or a good
// part of a message in one call.
constexpr size_t kReadChunk = 16384;
// A text that keeps every read full is read in ever larger ones, up to this:
// a large message costs a sixteenth of the calls. The buffer goes back to
// its usual size at the next command line, so only a connection in the
// middle of a text holds it.
constexpr size_t kMaxReadChunk = 256 * 1024;

}  // namespace

CLineReader::CLineReader(CByteStream& stream, size_t maxLine)
    : stream(&stream), maxLine(maxLine), readChunk(kReadChunk) {}

CLineReader::CLineReader(platform::Socket& socket, size_t maxLine)
    : ownStream(std::make_unique<CSocketStream>(socket)),
      stream(ownStream.get()),
      maxLine(maxLine),
      readChunk(kReadChunk) {}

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

CLineReader::Deadline CLineReader::StartDeadline() const {
    // A line already begun in the buffer counts from its first read: its
    // bytes came with the previous read, moments ago.
    return Deadline{0, HasBuffered(), false};
}

CLineReader::Status CLineReader::Fill(int timeoutMs, Deadline& deadline) {
    if (peerClosed) {
        return Status::kClosed;
    }
    Compact();
    int64_t now = platform::MonotonicMs();
    if (!deadline.set) {
        // Taken at the first wait, not at the call: a line found whole in
        // the buffer, nearly every line of a long text, reads no clock.
        deadline.at = now + timeoutMs;
        deadline.set = true;
    }
    if (now >= deadline.at) {
        return Status::kTimeout;
    }
    size_t old = buffer.size();
    buffer.resize(old + readChunk);
    long r = stream->Receive(buffer.data() + old, readChunk, static_cast<int>(deadline.at - now));
    buffer.resize(old + static_cast<size_t>(std::max(r, 0L)));
    if (r > 0) {
        if (static_cast<size_t>(r) == readChunk && growReads) {
            readChunk = std::min(readChunk * 2, kMaxReadChunk);
        }
        if (!deadline.started) {
            deadline = Deadline{platform::MonotonicMs() + timeoutMs, true, true};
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
    growReads = false;
    if (readChunk != kReadChunk) {
        readChunk = kReadChunk;
        buffer.shrink_to_fit();
    }
    Deadline deadline = StartDeadline();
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

size_t CLineReader::PieceEnd(size_t from, size_t scanFrom) const {
    std::string_view data(buffer);
    size_t available = data.size() - from;
    std::string_view window = data.substr(0, from + std::min(available, maxLine));
    size_t end = window.find("\r\n", std::max(scanFrom, from));
    if (end != std::string_view::npos) {
        return end + 2;
    }
    if (available >= maxLine) {
        // A CR that would end the piece stays for the next one: it may
        // pair with an LF, and a line break split between two pieces
        // would hide the start of the line after it.
        return from + (maxLine > 1 && data[from + maxLine - 1] == '\r' ? maxLine - 1 : maxLine);
    }
    return std::string_view::npos;
}

CLineReader::Status CLineReader::WaitForPiece(int timeoutMs, size_t& end) {
    growReads = true;
    Deadline deadline = StartDeadline();
    size_t scanFrom = start;
    for (;;) {
        end = PieceEnd(start, scanFrom);
        if (end != std::string_view::npos) {
            return Status::kLine;
        }
        scanFrom = buffer.size() > start ? buffer.size() - 1 : start;
        Status status = Fill(timeoutMs, deadline);
        if (status != Status::kLine) {
            return status;
        }
    }
}

CLineReader::Status CLineReader::ReadPiece(std::string& piece, int timeoutMs) {
    size_t end = 0;
    Status status = WaitForPiece(timeoutMs, end);
    if (status == Status::kLine) {
        piece.assign(std::string_view(buffer).substr(start, end - start));
        start = end;
        Compact();
    }
    return status;
}

CLineReader::Status CLineReader::PeekPieces(std::string_view& text, int timeoutMs) {
    size_t end = 0;
    Status status = WaitForPiece(timeoutMs, end);
    if (status != Status::kLine) {
        return status;
    }
    // Everything up to the last CR LF buffered splits into whole pieces,
    // and so may what follows it, when it is a long line. Each byte is
    // looked at a bounded number of times, however the lines run.
    size_t last = std::string_view(buffer).substr(end).rfind("\r\n");
    if (last != std::string_view::npos) {
        end += last + 2;
    }
    for (size_t next; (next = PieceEnd(end, end)) != std::string_view::npos;) {
        end = next;
    }
    text = std::string_view(buffer).substr(start, end - start);
    return status;
}

void CLineReader::Consume(size_t n) {
    start += std::min(n, buffer.size() - start);
    Compact();
}
