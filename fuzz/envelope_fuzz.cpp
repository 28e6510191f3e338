// The envelope reader on arbitrary envelope files: GetFieldValue on the text,
// then the spool watcher's whole treatment of it (the progress line, the
// return path, each recipient delivered or noticed) against a small spool.
//
// Input: the envelope file's bytes. Remote recipients find no name server
// (an empty resolver configuration), so they fail at once with a notice.
// Checks: field values lie within the text and hold no CR LF; nothing is
// created outside the home base, whatever the addresses; an envelope with a
// return path leaves the spool with its body; what lands in a mailbox is
// the body or a notice.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/spool.h"
#include "delivery/context.h"
#include "delivery/spoolwatcher.h"
#include "fuzz_util.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBody = "Subject: t\r\n\r\nhello\r\n.\r\n";

struct Setup {
    std::string root = fuzzutil::ScratchDirectory() + "/envelope";
    std::string home = root + "/home";
    std::string spool = root + "/mail/incoming";
    std::shared_ptr<SiteContext> site = std::make_shared<SiteContext>();
    SpoolWatcherContext context{site};

    Setup() {
        fs::create_directories(home);
        fs::create_directories(spool);
        fs::create_directories(root + "/mail/outlog");
        fuzzutil::WriteFile(root + "/resolv.conf", "");
        ::setenv("HARBOR_RESOLV_CONF", (root + "/resolv.conf").c_str(), 1);
        site->domainName = "example.com";
        site->mailRoot = root + "/mail";
        site->spoolDirectory = spool;
        site->mailboxTemplate = "%HOME%/MAILBOX";
        site->userList = std::make_shared<const UserList>(UserList{"bob", "carol"});
        site->userCount = 2;
        site->homeBase = home + "/";
        site->hostName = "mx.example.com";
    }
};

void CheckField(std::string_view text, std::string_view key) {
    std::string value;
    std::string_view rest = text;
    for (int round = 0; round < 64; ++round) {
        std::optional<size_t> next = GetFieldValue(rest, key, value);
        if (!next) {
            return;
        }
        if (*next > rest.size() || *next == 0 || value.find("\r\n") != std::string::npos ||
            rest.find(value) == std::string_view::npos) {
            fuzzutil::Fail("GetFieldValue went outside its text");
        }
        rest.remove_prefix(*next);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckField(text, "Return-path: ");
    CheckField(text, "Recipient: ");
    CheckField(text, "Done: ");

    fuzzutil::WriteFile(setup.spool + "/B0000000042.MSG", kBody);
    fuzzutil::WriteFile(setup.spool + "/B0000000042.RCP", text);
    if (ProcessEnvelope(&setup.context, setup.spool, "B0000000042.RCP") != 1) {
        fuzzutil::Fail("a readable envelope was not processed");
    }

    for (const auto& entry : fs::directory_iterator(setup.root)) {
        std::string name = entry.path().filename().string();
        if (name != "home" && name != "mail" && name != "resolv.conf") {
            fuzzutil::Fail("delivery created something outside the home base");
        }
    }
    // The watcher's own progress line comes first and is read apart.
    std::string_view envelope = text;
    if (envelope.starts_with("Done: ") && envelope.find("\r\n") != std::string_view::npos) {
        envelope.remove_prefix(envelope.find("\r\n") + 2);
    }
    bool hasReturnPath = envelope.find("Return-path: ") != std::string_view::npos;
    bool envelopeLeft = fs::exists(setup.spool + "/B0000000042.RCP");
    bool bodyLeft = fs::exists(setup.spool + "/B0000000042.MSG");
    if (!text.empty() && envelopeLeft) {
        fuzzutil::Fail("a processed envelope stayed in the spool");
    }
    if (hasReturnPath && bodyLeft) {
        fuzzutil::Fail("a finished message left its body in the spool");
    }
    for (const auto& entry : fs::recursive_directory_iterator(setup.home)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::string content = fuzzutil::ReadFile(entry.path());
        if (content != kBody && !content.starts_with("Date: ")) {
            fuzzutil::Fail("a mailbox file that is neither the message nor a notice");
        }
    }
    fuzzutil::EmptyDirectory(setup.home);
    fuzzutil::EmptyDirectory(setup.spool);
    return 0;
}
