// The message intake on arbitrary text: a fixed envelope, then DATA and the
// input as the text, received in 1024-byte pieces, dot-unstuffed, "(spam)"
// marked, written through the body file's buffer.
//
// Input: one byte of options (the client's name look-up fails, so subjects
// are marked; the text is repeated so that it crosses the body file's 64 KiB
// buffer), then the text. The stored body must be exactly what a plain
// model of the rules makes of the same bytes, and the message is
// acknowledged exactly when the text reached its end-of-data line.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/linereader.h"
#include "core/records.h"
#include "core/strarray.h"
#include "fuzz_util.h"
#include "smtpd/intake.h"
#include "smtpd/session.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnvelopeCommands =
    "HELO x\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.com>\r\nDATA\r\n";
constexpr std::string_view kEnvelopeReplies =
    "220 Harbor Gate Version 2.6 (R.K) Ready\r\n250 OK\r\n250 OK\r\n250 OK\r\n354 OK\r\n";
constexpr std::string_view kStored = "250 Message received OK\r\n";
constexpr size_t kPiece = CLineReader::kMaxLine;

std::optional<std::string> gLookupAnswer;

std::optional<std::string> FakeReverseLookup(uint32_t) {
    return gLookupAnswer;
}

struct Setup {
    std::string root = fuzzutil::ScratchDirectory() + "/intake";
    std::string spool = root + "/incoming";
    SmtpConnection record;

    Setup() {
        fs::create_directories(spool);
        fs::create_directories(root + "/inlog");
        record.domainName = "example.com";
        record.hostName = "mx.example.com";
        record.spoolDirectory = spool;
        record.mailRoot = root;
        record.userList = std::make_shared<const UserList>(UserList{"bob"});
        record.userCount = 1;
        record.denyIpList = std::make_shared<CStrArray>();
        record.denyHostList = std::make_shared<CStrArray>();
        record.messageNumber = 42;
        record.peerAddress.address = platform::Ipv4Address::Parse("192.0.2.7")->address;
        // The input and the client's close are there before the session starts;
        // the bound only matters when the machine starves this process.
        record.waitMs = 200;
    }
};

// The rules as plainly as they can be said: pieces end after CR LF or at
// 1024 bytes; a piece ".\r\n" ends the text and is kept; a piece that
// begins with ".." loses its first dot; with the look-up failed, a piece
// that begins with "subject:" (any case) gets "(spam)" after it and its
// blanks. Nothing when the text never ends.
std::optional<std::string> Model(std::string_view text, bool lookupFailed) {
    std::string stored;
    while (!text.empty()) {
        size_t crlf = text.substr(0, kPiece).find("\r\n");
        size_t length = crlf != std::string_view::npos ? crlf + 2 : kPiece;
        if (length > text.size()) {
            return std::nullopt;  // an unfinished piece when the client closed
        }
        std::string_view piece = text.substr(0, length);
        text.remove_prefix(length);
        if (piece == ".\r\n") {
            return stored + ".\r\n";
        }
        if (piece.starts_with("..")) {
            stored.append(piece.substr(1));
            continue;
        }
        std::string head(piece.substr(0, 8));
        for (char& c : head) {
            c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
        }
        if (lookupFailed && head == "subject:") {
            size_t k = 8;
            while (k < piece.size() && piece[k] == ' ') {
                ++k;
            }
            stored.append(piece.substr(0, k)).append("(spam)").append(piece.substr(k));
            continue;
        }
        stored.append(piece);
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0) {
        return 0;
    }
    const uint8_t options = data[0];
    const bool lookupFailed = options & 1;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (options & 2) {
        // Repeat what comes before the end-of-data line (or the last line),
        // so the end stays where it was.
        size_t end = text.find("\r\n.\r\n");
        if (end == std::string::npos) {
            end = text.rfind("\r\n", text.size() >= 3 ? text.size() - 3 : 0);
        }
        size_t cut = end == std::string::npos ? 0 : end + 2;
        std::string head = text.substr(0, cut);
        std::string repeated;
        while (!head.empty() && repeated.size() < CBodyFile::kBufferSize + 16 * 1024) {
            repeated += head;
        }
        text = repeated + text.substr(cut);
    }
    if (lookupFailed) {
        gLookupAnswer.reset();
    } else {
        gLookupAnswer = "client.example.net";
    }

    std::string input(kEnvelopeCommands);
    input += text;
    auto record = std::make_unique<SmtpConnection>(setup.record);
    std::string output = fuzzutil::Converse(input, [&](int fd) {
        record->socket = fd;
        ServeSmtpConnection(std::move(record), FakeReverseLookup);
    });

    if (!output.starts_with(kEnvelopeReplies)) {
        fuzzutil::Fail("the fixed envelope was not accepted");
    }
    std::optional<std::string> expected = Model(text, lookupFailed);
    const std::string body = setup.spool + "/B0000000042.MSG";
    bool acknowledged = output.substr(kEnvelopeReplies.size()).starts_with(kStored);
    if (acknowledged != expected.has_value()) {
        fuzzutil::Fail("acknowledged without an end of text, or an end of text not acknowledged");
    }
    if (expected) {
        if (!fs::exists(setup.spool + "/B0000000042.RCP")) {
            fuzzutil::Fail("acknowledged without an envelope file");
        }
        if (fuzzutil::ReadFile(body) != *expected) {
            fuzzutil::Fail("the stored body differs from the rules");
        }
    } else if (fs::exists(body)) {
        fuzzutil::Fail("an unfinished text left its body file");
    }
    fuzzutil::EmptyDirectory(setup.spool);
    fuzzutil::EmptyDirectory(setup.root + "/inlog");
    return 0;
}
