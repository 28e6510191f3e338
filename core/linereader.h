// CLineReader: buffered reading of CR LF lines from a connection.
//
// One buffer per connection: what follows a line stays in the buffer for the
// next read, so pipelined commands and a command sent together with the
// close are all served. A line ends only at CR LF. Input is bounded: a line
// longer than maxLine bytes (CR LF included) is read to its CR LF and
// thrown away, and reported as kTooLong. Every wait is bounded by the
// caller's time-out. One reader belongs to one connection thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/net.h"

class CLineReader {
  public:
    enum class Status { kLine, kTooLong, kClosed, kTimeout, kError };

    // Longest command line with its CR LF.
    static constexpr size_t kMaxLine = 1024;

    explicit CLineReader(platform::Socket& socket, size_t maxLine = kMaxLine);

    // One line with its CR LF.
    Status ReadLine(std::string& line, int timeoutMs);
    // One piece of message text: the bytes up to and including the next
    // CR LF, or maxLine bytes when no CR LF comes first (maxLine - 1 when
    // the last of them is a CR). A CR LF never spans two pieces, so a piece
    // begins a line exactly when it is the first after a line or the one
    // before it ended with CR LF.
    Status ReadPiece(std::string& piece, int timeoutMs);
    // True when bytes are buffered beyond what was returned.
    bool HasBuffered() const { return start < buffer.size(); }
    // Clears the buffer's copies of what was already returned, for a line
    // that carried a secret; what is still unread stays.
    void WipeReturned();

  private:
    // Reads more into the buffer: kLine when something arrived.
    Status Fill(int timeoutMs);
    void Compact();

    platform::Socket& socket;
    const size_t maxLine;
    std::string buffer;
    size_t start = 0;  // first unread byte of buffer
    bool peerClosed = false;
};
