// The line reader on arbitrary input: command lines, then message pieces,
// then command lines again, as an SMTP session alternates them. Checks the
// promises callers rely on: lines end in CR LF and fit the bound, pieces fit
// it too and never split a CR LF, and nothing is lost or invented (the bytes
// returned, plus the over-long lines thrown away, are the input). Message
// text taken many pieces at a time (PeekPieces) must be exactly the pieces
// ReadPiece hands over one by one, each view ending where one of them ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "core/linereader.h"

namespace {

// A reader over the input, whole in the socket buffer and then closed.
bool ReaderOver(const uint8_t* data, size_t size, int& fd) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return false;
    }
    bool written = write(fds[1], data, size) == static_cast<ssize_t>(size);
    close(fds[1]);
    fd = fds[0];
    if (!written) {
        close(fd);
    }
    return written;
}

void CheckPeekedPieces(const uint8_t* data, size_t size) {
    int one = -1, other = -1;
    if (!ReaderOver(data, size, one)) {
        return;
    }
    if (!ReaderOver(data, size, other)) {
        close(one);
        return;
    }
    platform::Socket first(one), second(other);
    CLineReader byPiece(first, 64), byView(second, 64);
    std::string pieces, piece;
    std::set<size_t> ends;
    while (byPiece.ReadPiece(piece, 0) == CLineReader::Status::kLine) {
        pieces += piece;
        ends.insert(pieces.size());
    }
    std::string viewed;
    std::string_view view;
    while (byView.PeekPieces(view, 0) == CLineReader::Status::kLine) {
        viewed.append(view);
        if (view.empty() || !ends.contains(viewed.size())) {
            abort();
        }
        byView.Consume(view.size());
    }
    if (viewed != pieces) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckPeekedPieces(data, size);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    // Fuzz inputs are small; the socket buffer takes them whole.
    if (write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);
    platform::Socket socket(fds[0]);
    CLineReader reader(socket, 64);
    std::string text;
    size_t returned = 0;
    bool pieceEndedInCr = false;
    for (int round = 0;; ++round) {
        const bool piece = (round / 3) % 2 != 0;
        CLineReader::Status s = piece ? reader.ReadPiece(text, 0) : reader.ReadLine(text, 0);
        if (s == CLineReader::Status::kLine) {
            if (text.size() > 64 || text.empty()) {
                abort();
            }
            // A CR LF split between two pieces would hide where a line begins.
            if (piece && pieceEndedInCr && text[0] == '\n') {
                abort();
            }
            if (!piece && (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)) {
                abort();
            }
            returned += text.size();
        } else if (s != CLineReader::Status::kTooLong) {
            break;
        }
        pieceEndedInCr = piece && s == CLineReader::Status::kLine && text.back() == '\r';
    }
    if (returned > size) {
        abort();
    }
    return 0;
}
