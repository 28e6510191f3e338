// POP3 retrieval of an arbitrary message file: byte-stuffing and the end of
// TOP found across read pieces of any size.
//
// Input: a piece size (1..64), a line count for TOP, then the file's bytes.
// What goes out must not depend on where the pieces fall: RETR and TOP in
// small pieces send exactly what they send in one piece. And RETR must be a
// well-formed multi-line reply that gives back the file: ending in "." CR
// LF, every other line that begins with "." stuffed (a line begins after
// any LF), and unstuffed equal to the file with its end line (added after a
// CR LF when it lacks one).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "pop3d/mailboxaccess.h"

namespace {

constexpr std::string_view kStatus = "+OK\r\n";

struct Setup {
    std::string directory = fuzzutil::ScratchDirectory() + "/retrieve";
    MailboxListing listing;

    Setup() {
        std::filesystem::create_directories(directory);
        fuzzutil::WriteFile(directory + "/B0000000001.msg", "");
        listing = TakeMailboxListing(directory);
        if (CountMessages(listing) != 1) {
            fuzzutil::Fail("the fixed mailbox could not be listed");
        }
    }
};

std::string Send(const MailboxListing& listing, const int64_t* topLines, size_t chunk) {
    std::string out;
    auto collect = [&out](std::string_view bytes) {
        out.append(bytes);
        return true;
    };
    SendResult result = topLines ? SendMessageTop(listing, 0, *topLines, kStatus, collect, chunk)
                                 : SendMessageFile(listing, 0, kStatus, collect, chunk);
    if (result != SendResult::kSent) {
        fuzzutil::Fail("a readable message was not sent");
    }
    return out;
}

// The reply's lines without the status line, stuffing taken away; checks
// that it is whole.
std::string Unstuff(std::string_view reply) {
    if (!reply.starts_with(kStatus) || !reply.ends_with(".\r\n")) {
        fuzzutil::Fail("RETR reply without its status line or its end line");
    }
    std::string_view body = reply.substr(kStatus.size());
    std::string out;
    bool atLineStart = true;
    for (size_t i = 0; i < body.size(); ++i) {
        if (atLineStart && body[i] == '.') {
            if (body.substr(i) == ".\r\n") {
                return out + ".\r\n";
            }
            if (i + 1 >= body.size() || body[i + 1] != '.') {
                fuzzutil::Fail("a line beginning with a dot went out unstuffed");
            }
            ++i;
        }
        out += body[i];
        atLineStart = body[i] == '\n';
    }
    fuzzutil::Fail("RETR reply ended before its end line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size < 2) {
        return 0;
    }
    const size_t chunk = 1 + data[0] % 64;
    const int64_t topLines = static_cast<int8_t>(data[1]);
    std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);
    fuzzutil::WriteFile(setup.directory + "/B0000000001.msg", file);

    std::string whole = Send(setup.listing, nullptr, kMessageChunk);
    if (Send(setup.listing, nullptr, chunk) != whole) {
        fuzzutil::Fail("RETR depends on the size of the read pieces");
    }
    std::string expected(file);
    if (!(expected == ".\r\n" || expected.ends_with("\r\n.\r\n"))) {
        if (!expected.empty() && !expected.ends_with("\r\n")) {
            expected += "\r\n";
        }
        expected += ".\r\n";
    }
    if (Unstuff(whole) != expected) {
        fuzzutil::Fail("RETR does not give back the file");
    }
    std::string top = Send(setup.listing, &topLines, kMessageChunk);
    if (Send(setup.listing, &topLines, chunk) != top) {
        fuzzutil::Fail("TOP depends on the size of the read pieces");
    }
    if (top.size() > whole.size() || !top.ends_with(".\r\n")) {
        fuzzutil::Fail("TOP sends more than RETR, or no end line");
    }
    return 0;
}
