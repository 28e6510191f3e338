// A whole SMTP connection on arbitrary client bytes: the greeting, the deny
// checks, the command table through the line reader, any number of
// transactions with their texts, and the inbound log lines.
//
// Input: one byte of options (who the client is, what its name look-up
// gives, the local domain), then what the client sends before it closes.
// Checks what a client and the spool watcher rely on: the server sends only
// whole replies of its catalogue, and the spool holds exactly one complete
// pair of files per "250 Message received OK" (a body ending in the
// end-of-data line, an envelope beside it, no temporary file left).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/popbeforesmtp.h"
#include "core/settings.h"
#include "core/strarray.h"
#include "fuzz_util.h"
#include "smtpd/connection.h"
#include "smtpd/session.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStored = "250 Message received OK\r\n";

std::optional<std::string> gLookupAnswer;

std::optional<std::string> FakeReverseLookup(const platform::IpAddress&) {
    return gLookupAnswer;
}

int32_t gCounter = 1000;
int32_t NextNumber() {
    return ++gCounter;
}

struct Setup {
    std::string root = fuzzutil::ScratchDirectory() + "/smtp";
    std::string spool = root + "/incoming";
    std::string inlog = root + "/inlog";
    std::shared_ptr<SiteContext> site = std::make_shared<SiteContext>();
    SmtpConnection record;

    Setup() {
        fs::create_directories(spool);
        fs::create_directories(inlog);
        record.site = site;
        site->domainName = "example.com";
        site->hostName = "mx.example.com";
        site->spoolDirectory = spool;
        site->mailRoot = root;
        site->userList = std::make_shared<const UserList>(UserList{"bob", "carol"});
        site->userCount = 2;
        auto denyIp = std::make_shared<CStrArray>();
        denyIp->Add("10.9.9.9");
        record.denyIpList = denyIp;
        auto denyHost = std::make_shared<CStrArray>();
        denyHost->Add("dialup");
        record.denyHostList = denyHost;
        auto settings = std::make_shared<MailSettings>();
        CidrBlock loopback, tenNet;
        ParseCidr("127.0.0.0/8", loopback);
        ParseCidr("10.0.0.0/8", tenNet);
        settings->relayNets = {loopback, tenNet};
        site->settings = settings;
        record.popBeforeSmtp = std::make_shared<CPopBeforeSmtp>(10);
        record.popBeforeSmtp->RecordLogin(*platform::IpAddress::Parse("192.0.2.8"));
        record.popBeforeSmtp->RecordLogin(*platform::IpAddress::Parse("2001:db8::8"));
        site->nextMessageNumber = NextNumber;
        // The input and the client's close are there before the session starts;
        // the bound only matters when the machine starves this process.
        record.waitMs = 200;
    }
};

bool IsCatalogueReply(std::string_view line) {
    static const std::string_view kReplies[] = {
        "220 Harbor Gate Version 2.6 (R.K) Ready\r\n",
        "250 OK\r\n",
        "354 OK\r\n",
        "221 OK\r\n",
        "502 NG\r\n",
        "500 NG\r\n",
        "501 NG\r\n",
        "500 NGK\r\n",
        "452 NG\r\n",
        "451 NG\r\n",
        "500 NG example.com\r\n",
        "500 NG \r\n",
        kStored,
    };
    for (std::string_view reply : kReplies) {
        if (line == reply) {
            return true;
        }
    }
    return false;
}

size_t Count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

void CheckSpool(const Setup& setup, size_t stored) {
    size_t bodies = 0, envelopes = 0;
    for (const auto& entry : fs::directory_iterator(setup.spool)) {
        std::string name = entry.path().filename().string();
        std::string stem = name.substr(0, name.rfind('.'));
        if (name.ends_with(".MSG")) {
            ++bodies;
            if (!fs::exists(setup.spool + "/" + stem + ".RCP")) {
                fuzzutil::Fail("a body file without its envelope is left in the spool");
            }
            // The text ends only where a line begins.
            std::string body = fuzzutil::ReadFile(entry.path());
            if (body != ".\r\n" && !body.ends_with("\r\n.\r\n")) {
                fuzzutil::Fail("a queued body does not end with the end-of-data line");
            }
        } else if (name.ends_with(".RCP")) {
            ++envelopes;
            std::string text = fuzzutil::ReadFile(entry.path());
            if (!text.starts_with("Message-ID: <" + stem + "@mx.example.com>\r\nReturn-path: ") ||
                !text.ends_with("\r\n") || Count(text, "\r\n") > 2 + 50 ||
                Count(text, "\n") != Count(text, "\r\n") ||
                Count(text, "\r") != Count(text, "\r\n")) {
                fuzzutil::Fail("an envelope file is not well formed");
            }
        } else {
            fuzzutil::Fail("an unexpected file is left in the spool");
        }
    }
    if (bodies != stored || envelopes != stored) {
        fuzzutil::Fail("the spool does not hold one pair per acknowledged message");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0) {
        return 0;
    }
    const uint8_t options = data[0];
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto record = std::make_unique<SmtpConnection>(setup.record);
    static const char* const kPeers[] = {"127.0.0.1", "10.0.0.5",    "192.0.2.7", "192.0.2.8",
                                         "10.9.9.9",  "2001:db8::8", "::1",       "fd00::5"};
    record->peerAddress = *platform::IpAddress::Parse(kPeers[options & 7]);
    switch ((options >> 3) & 3) {
        case 0:
            gLookupAnswer = "client.example.net";
            break;
        case 1:
            gLookupAnswer.reset();  // the "(spam)" marks
            break;
        case 2:
            gLookupAnswer = "ppp1.dialup.example.net";
            break;
        default:
            gLookupAnswer = "";
            break;
    }
    if (options & 0x20) {
        auto site = std::make_shared<SiteContext>(*setup.site);
        site->domainName.clear();  // every domain is local
        record->site = site;
    }
    record->messageNumber = (options & 0x40) ? 2147483647 : 42;

    std::string output = fuzzutil::Converse(input, [&](int fd) {
        record->socket = fd;
        ServeSmtpConnection(std::move(record), FakeReverseLookup);
    });

    if (!output.starts_with("220 ")) {
        fuzzutil::Fail("no greeting");
    }
    if (!fuzzutil::ForEachLine(output, [](std::string_view line) {
            if (!IsCatalogueReply(line)) {
                fuzzutil::Fail("a reply outside the catalogue");
            }
        })) {
        fuzzutil::Fail("a reply cut short");
    }
    CheckSpool(setup, Count(output, kStored));
    // A log line for the connection's end and at most one for each message
    // before, and nothing the client sent can break them.
    std::string log;
    for (const auto& entry : fs::directory_iterator(setup.inlog)) {
        log += fuzzutil::ReadFile(entry.path());
    }
    size_t lines = Count(log, "\r\n");
    if (lines < 1 || lines > 1 + Count(output, kStored) || !log.ends_with("\r\n") ||
        Count(log, "\n") != lines || Count(log, "\r") != lines) {
        fuzzutil::Fail("the inbound log did not get one whole line per message");
    }
    fuzzutil::EmptyDirectory(setup.spool);
    fuzzutil::EmptyDirectory(setup.inlog);
    return 0;
}
