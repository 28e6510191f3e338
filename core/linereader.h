// CLineReader: buffered reading of CR LF lines from a connection.
//
// One buffer per connection: what follows a line stays in the buffer for the
// next read, so pipelined commands and a command sent together with the
// close are all served. A line ends only at CR LF. Input is bounded: a line
// longer than maxLine bytes (CR LF included) is read to its CR LF and
// thrown away, and reported as kTooLong. Every wait is bounded: a line (or
// piece) gets timeoutMs for its first byte and then timeoutMs from that
// byte for the rest, however the bytes are paced, so a trickle cannot hold
// a reader for longer than twice timeoutMs per line. The socket's own
// deadline, where it has one, bounds the whole session. One reader belongs
// to one connection thread.
//
// It reads through a byte stream (net/stream.h), the plain socket or TLS
// over it, and can be moved to another: after STARTTLS what the client sent
// in the clear behind the command must never count as sent under TLS, so
// SwitchStream drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/stream.h"
#include "platform/net.h"

class CLineReader {
  public:
    enum class Status { kLine, kTooLong, kClosed, kTimeout, kError };

    // Longest command line with its CR LF.
    static constexpr size_t kMaxLine = 1024;

    explicit CLineReader(CByteStream& stream, size_t maxLine = kMaxLine);
    // Reads the plain socket.
    explicit CLineReader(platform::Socket& socket, size_t maxLine = kMaxLine);

    // One line with its CR LF.
    Status ReadLine(std::string& line, int timeoutMs);
    // One piece of message text: the bytes up to and including the next
    // CR LF, or maxLine bytes when no CR LF comes first (maxLine - 1 when
    // the last of them is a CR). A CR LF never spans two pieces, so a piece
    // begins a line exactly when it is the first after a line or the one
    // before it ended with CR LF.
    Status ReadPiece(std::string& piece, int timeoutMs);
    // The pieces ReadPiece would hand over one after another, as one view of
    // the buffer, without copying: the next piece (waited for as ReadPiece
    // waits) and every further whole piece already buffered. Nothing is
    // taken until Consume; the view holds until Consume or the next read.
    Status PeekPieces(std::string_view& text, int timeoutMs);
    // Takes the first n bytes of what PeekPieces showed.
    void Consume(size_t n);
    size_t MaxLine() const { return maxLine; }
    // True when bytes are buffered beyond what was returned.
    bool HasBuffered() const { return start < buffer.size(); }
    // Clears the buffer's copies of what was already returned, for a line
    // that carried a secret; what is still unread stays.
    void WipeReturned();
    // Drops every buffered byte not yet returned: how many.
    size_t DiscardBuffered();
    // Reads from `next` from now on, with nothing buffered (DiscardBuffered).
    size_t SwitchStream(CByteStream& next);

  private:
    // When the line or piece being read must be complete.
    struct Deadline {
        int64_t at;
        // A byte of it has been seen: the deadline counts from there and
        // is not moved again.
        bool started;
        // `at` holds a time: set at the first wait.
        bool set;
    };
    Deadline StartDeadline() const;
    // Reads more into the buffer, waiting until the deadline: kLine when
    // something arrived.
    Status Fill(int timeoutMs, Deadline& deadline);
    void Compact();
    // Where the piece that begins at `from` ends in the buffer, looking for
    // its CR LF from scanFrom on; npos when it is not all there yet.
    size_t PieceEnd(size_t from, size_t scanFrom) const;
    // Reads until the piece at `start` is whole: its end goes to `end`.
    Status WaitForPiece(int timeoutMs, size_t& end);

    std::unique_ptr<CSocketStream> ownStream;  // when built on a socket
    CByteStream* stream;
    const size_t maxLine;
    std::string buffer;
    size_t start = 0;  // first unread byte of buffer
    // Bytes asked of the stream per read: grows while message text keeps
    // the reads full (growReads), back at the next command line.
    size_t readChunk;
    bool growReads = false;
    bool peerClosed = false;
};
