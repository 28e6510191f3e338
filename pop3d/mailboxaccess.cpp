/*
 * Looks up messages by position in a login's listing and streams them, whole or cut short, through
 * a caller's send function. The lookups share one bounds check and answer a missing entry with
 * zero or an empty string. Both send functions run one loop: open the file, read a piece, let the
 * TOP limit find a cut in the raw bytes, stuff the bytes into an output string, and send that
 * string once it is full. The status line waits at the front of that string, so an open failure
 * leaves nothing sent.
 */
#include "pop3d/mailboxaccess.h"

#include <algorithm>
#include <memory>
#include <span>

#include "core/dotstuff.h"
#include "core/mailbox.h"

namespace {

constexpr std::string_view kEndLine = ".\r\n";

// Null covers both a listing without a snapshot and a position out of range. The pointer leads
// into the shared entries, so it holds only while the listing keeps them.
const platform::DirEntry* EntryAt(const MailboxListing& listing, int64_t position) {
    if (!listing.entries || position < 0 ||
        position >= static_cast<int64_t>(listing.entries->size())) {
        return nullptr;
    }
    return &(*listing.entries)[static_cast<size_t>(position)];
}

// Finds where TOP stops: just after the first CR LF CR LF, then after as
// many further CR LFs as lines are asked for. Fed the message piece by piece.
class CTopLimit {
  public:
    explicit CTopLimit(int64_t lineCount) : linesLeft(std::max<int64_t>(lineCount, 0)) {}

    // The offset in `data` just after the last byte to send, or npos when
    // the limit lies further on.
    size_t Scan(std::string_view data) {
        size_t from = 0;
        for (;;) {
            size_t nl = data.find('\n', from);
            if (nl == std::string_view::npos) {
                break;
            }
            from = nl + 1;
            if (!inBody) {
                // For "A: b\r\n\r\n" the LF at 7 has CR at 6, LF at 5 and CR at 4, so the body
                // starts at 8. A blank line made of bare LFs does not match.
                if (ByteBefore(data, nl, 1) == '\r' && ByteBefore(data, nl, 2) == '\n' &&
                    ByteBefore(data, nl, 3) == '\r') {
                    inBody = true;
                    // Zero lines must stop here: the countdown below would step from 0 to -1 and
                    // never meet its test.
                    if (linesLeft == 0) {
                        return from;
                    }
                }
            } else if (ByteBefore(data, nl, 1) == '\r' && --linesLeft == 0) {
                return from;
            }
        }
        Remember(data);
        return std::string_view::npos;
    }

  private:
    // The byte `back` places before data[at], reaching into earlier pieces.
    char ByteBefore(std::string_view data, size_t at, size_t back) const {
        if (at >= back) {
            return data[at - back];
        }
        // Reached when back exceeds at: with at 0, back 1 reads tail[2], the newest byte, and back
        // 3 reads tail[0].
        return tail[sizeof tail - (back - at)];
    }

    void Remember(std::string_view data) {
        // Shifting byte by byte keeps older bytes when a piece is shorter than three, so a CR LF
        // CR LF split over several reads is still found.
        for (char c : data.substr(data.size() - std::min(data.size(), sizeof tail))) {
            std::copy(tail + 1, tail + sizeof tail, tail);
            tail[sizeof tail - 1] = c;
        }
    }

    int64_t linesLeft;
    bool inBody = false;
    // The initial zeros equal neither CR nor LF, so nothing before the message can complete a
    // match.
    char tail[3] = {0, 0, 0};  // the last bytes of earlier pieces, oldest first
};

// A null topLines means the whole message; a pointer to 0 still means a cut after the header.
SendResult StreamMessage(const MailboxListing& listing, int64_t position, const int64_t* topLines,
                         std::string_view status, const SendFunction& send, size_t chunkSize) {
    std::string path;
    GetMessagePath(listing, position, path);
    platform::File file;
    if (path.empty() || !file.Open(path, platform::File::Mode::kRead)) {
        return SendResult::kNoMessage;
    }
    chunkSize = std::max<size_t>(chunkSize, 1);
    // Not zeroed: a 4 KB message would pay for clearing 64 KB.
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(chunkSize);
    std::span<char> chunk(buffer.get(), chunkSize);
    std::string out(status);
    out.reserve(chunkSize + chunkSize / 2 + status.size());
    bool flushed = false;
    CDotStuffer stuffer;
    CTopLimit limit(topLines ? *topLines : 0);
    bool endOfFile = true;
    for (;;) {
        long r = file.Read(chunk.data(), chunk.size());
        if (r < 0) {
            // Refused cleanly while the client has seen nothing; afterwards a
            // truncated message must not look complete.
            return flushed ? SendResult::kFailed : SendResult::kNoMessage;
        }
        if (r == 0) {
            break;
        }
        std::string_view data(chunk.data(), static_cast<size_t>(r));
        size_t stop = topLines ? limit.Scan(data) : std::string_view::npos;
        if (stop != std::string_view::npos) {
            stuffer.Feed(data.substr(0, stop), out);
            // A cut on the piece's last byte may also be the file's end, so one more byte is
            // tried. That read overwrites the buffer, hence it follows Feed.
            endOfFile = stop == data.size() && file.Read(chunk.data(), 1) == 0;
            break;
        }
        stuffer.Feed(data, out);
        // Short reads gather here until a full chunk is ready, which keeps sends few.
        if (out.size() >= chunkSize) {
            if (!send(out)) {
                return SendResult::kFailed;
            }
            flushed = true;
            out.clear();
        }
    }
    if (!stuffer.Finish(endOfFile, out)) {
        if (!stuffer.AtCrLfLineStart()) {
            // The end line must stand on a line of its own: a file ending in "abc" goes out as
            // "abc\r\n.\r\n".
            out += "\r\n";
        }
        out += kEndLine;
    }
    // A message smaller than one chunk leaves entirely in this send, status included.
    return send(out) ? SendResult::kSent : SendResult::kFailed;
}

}  // namespace

bool ResolveMailboxDirectory(const std::string& userName, const Pop3Connection& record,
                             std::string& mailbox) {
    return MailboxForLogin(*record.site, userName, mailbox);
}

MailboxListing TakeMailboxListing(const std::string& directory, CMailboxListings& listings) {
    return MailboxListing{directory, listings.Take(directory)};
}

int CountMessages(const MailboxListing& listing) {
    return listing.entries ? static_cast<int>(listing.entries->size()) : 0;
}

// Zero also fits an empty file, so it does not prove that the entry is missing.
uint64_t GetMessageSize(const MailboxListing& listing, int64_t position) {
    const platform::DirEntry* entry = EntryAt(listing, position);
    return entry ? entry->size : 0;
}

uint64_t GetMessageName(const MailboxListing& listing, int64_t position, std::string& name) {
    name.clear();
    const platform::DirEntry* entry = EntryAt(listing, position);
    if (!entry) {
        return 0;
    }
    name = entry->name;
    return entry->size;
}

// StreamMessage relies on the path being empty for a missing entry, so the old content is cleared
// first.
void GetMessagePath(const MailboxListing& listing, int64_t position, std::string& path) {
    path.clear();
    if (const platform::DirEntry* entry = EntryAt(listing, position)) {
        path = MailboxFilePath(listing.directory, entry->name);
    }
}

SendResult SendMessageFile(const MailboxListing& listing, int64_t position, std::string_view status,
                           const SendFunction& send, size_t chunkSize) {
    return StreamMessage(listing, position, nullptr, status, send, chunkSize);
}

SendResult SendMessageTop(const MailboxListing& listing, int64_t position, int64_t lineCount,
                          std::string_view status, const SendFunction& send, size_t chunkSize) {
    return StreamMessage(listing, position, &lineCount, status, send, chunkSize);
}
