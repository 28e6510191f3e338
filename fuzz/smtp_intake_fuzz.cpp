// The message intake on arbitrary text: a fixed envelope, then DATA and the
// input as the text, received in 1024-byte pieces, dot-unstuffed, "(spam)"
// marked, bounded in size and in trace fields, written through the body
// file's buffer.
//
// Input: one byte of options (the client's name look-up fails, so subjects
// are marked; the text is repeated so that it crosses the body file's 64 KiB
// buffer; a small size limit), then the text. The text may end only at a
// line of one dot where a line begins, so nothing inside a line ever runs
// as commands; the answer to its end and the stored body must be exactly
// what a plain model of the rules makes of the same bytes.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/linereader.h"
#include "core/settings.h"
#include "core/strarray.h"
#include "fuzz_util.h"
#include "smtpd/connection.h"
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
// Small enough that repeated texts pass it.
constexpr uint64_t kSmallLimit = 3000;

std::optional<std::string> gLookupAnswer;

std::optional<std::string> FakeReverseLookup(const platform::IpAddress&) {
    return gLookupAnswer;
}

struct Setup {
    std::string root = fuzzutil::ScratchDirectory() + "/intake";
    std::string spool = root + "/incoming";
    std::shared_ptr<SiteContext> site = std::make_shared<SiteContext>();
    SmtpConnection record;

    Setup() {
        fs::create_directories(spool);
        fs::create_directories(root + "/inlog");
        record.site = site;
        site->domainName = "example.com";
        site->hostName = "mx.example.com";
        site->spoolDirectory = spool;
        site->mailRoot = root;
        site->userList = std::make_shared<const UserList>(UserList{"bob"});
        site->userCount = 1;
        record.denyIpList = std::make_shared<CStrArray>();
        record.denyHostList = std::make_shared<CStrArray>();
        record.messageNumber = 42;
        record.peerAddress = *platform::IpAddress::Parse("192.0.2.7");
        // The input and the client's close are there before the session starts;
        // the bound only matters when the machine starves this process.
        record.waitMs = 200;
    }
};

enum class Outcome { kNoEnd, kStored, kTooLarge, kLooping };

struct Expected {
    Outcome outcome = Outcome::kNoEnd;
    std::string stored;
};

bool StartsWithLower(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) {
        return false;
    }
    for (size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerPrefix[i]) {
            return false;
        }
    }
    return true;
}

// The rules as plainly as they can be said, line by line (a line ends after
// CR LF): the first line ".\r\n" ends the text and is kept. Before it, a
// line that begins with ".." loses its first dot, and with the look-up
// failed a line that begins with "subject:" (any case) gets "(spam)" after
// it and the blanks that follow within its first piece (1024 bytes). The
// text is refused when its bytes before the end pass maxSize, or when more
// than 30 lines before the first empty one begin with "received", blanks
// and ":" within their first piece; whichever comes first in the text.
Expected Model(std::string_view text, bool lookupFailed, uint64_t maxSize) {
    Expected result;
    uint64_t size = 0;
    int received = 0;
    bool inHeader = true;
    auto refuse = [&](Outcome why) {
        if (result.outcome == Outcome::kNoEnd) {
            result.outcome = why;
        }
    };
    while (!text.empty()) {
        size_t crlf = text.find("\r\n");
        if (crlf == std::string_view::npos) {
            return {};  // never ends
        }
        std::string_view line = text.substr(0, crlf + 2);
        text.remove_prefix(line.size());
        if (line == ".\r\n") {
            if (result.outcome == Outcome::kNoEnd) {
                result.outcome = Outcome::kStored;
                result.stored += ".\r\n";
            } else {
                result.stored.clear();
            }
            return result;
        }
        size_t first = std::min(line.size(), kPiece);
        if (first == kPiece && line.size() > kPiece && line[kPiece - 1] == '\r') {
            --first;
        }
        std::string_view head = line.substr(0, first);
        if (maxSize != 0 && size + first > maxSize) {
            refuse(Outcome::kTooLarge);
        }
        if (inHeader) {
            if (line == "\r\n") {
                inHeader = false;
            } else if (StartsWithLower(head, "received")) {
                size_t i = 8;
                while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) {
                    ++i;
                }
                if (i < head.size() && head[i] == ':' && ++received > 30) {
                    refuse(Outcome::kLooping);
                }
            }
        }
        size += line.size();
        if (maxSize != 0 && size > maxSize) {
            refuse(Outcome::kTooLarge);
        }
        if (line.starts_with("..")) {
            result.stored.append(line.substr(1));
        } else if (lookupFailed && StartsWithLower(line, "subject:")) {
            size_t k = 8;
            while (k < first && line[k] == ' ') {
                ++k;
            }
            result.stored.append(line.substr(0, k)).append("(spam)").append(line.substr(k));
        } else {
            result.stored.append(line);
        }
    }
    return {};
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
    const uint64_t maxSize = (options & 4) ? kSmallLimit : 0;
    auto settings = std::make_shared<MailSettings>();
    settings->maxMessageSize = maxSize;

    std::string input(kEnvelopeCommands);
    input += text;
    auto record = std::make_unique<SmtpConnection>(setup.record);
    auto site = std::make_shared<SiteContext>(*setup.site);
    site->settings = settings;
    record->site = site;
    std::string output = fuzzutil::Converse(input, [&](int fd) {
        record->socket = fd;
        ServeSmtpConnection(std::move(record), FakeReverseLookup);
    });

    if (!output.starts_with(kEnvelopeReplies)) {
        fuzzutil::Fail("the fixed envelope was not accepted");
    }
    const Expected expected = Model(text, lookupFailed, maxSize);
    const std::string body = setup.spool + "/B0000000042.MSG";
    const std::string envelope = setup.spool + "/B0000000042.RCP";
    const std::string_view answer = std::string_view(output).substr(kEnvelopeReplies.size());
    Outcome got = Outcome::kNoEnd;
    if (answer.starts_with(kStored)) {
        got = Outcome::kStored;
    } else if (answer.starts_with("552 NG\r\n")) {
        got = Outcome::kTooLarge;
    } else if (answer.starts_with("554 NG\r\n")) {
        got = Outcome::kLooping;
    }
    if (got != expected.outcome) {
        fuzzutil::Fail(got == Outcome::kNoEnd || expected.outcome == Outcome::kNoEnd
                           ? "the text ended elsewhere than at a line of one dot"
                           : "the wrong answer to the end of the text");
    }
    if (got == Outcome::kStored) {
        if (!fs::exists(envelope)) {
            fuzzutil::Fail("acknowledged without an envelope file");
        }
        if (fuzzutil::ReadFile(body) != expected.stored) {
            fuzzutil::Fail("the stored body differs from the rules");
        }
    } else if (fs::exists(body) || fs::exists(envelope)) {
        fuzzutil::Fail("a refused or unfinished text left a spool file");
    }
    fuzzutil::EmptyDirectory(setup.spool);
    fuzzutil::EmptyDirectory(setup.root + "/inlog");
    return 0;
}
