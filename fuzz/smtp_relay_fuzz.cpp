// The relay rule end to end: arbitrary command lines through a whole SMTP
// connection, then the queued envelopes read the way the spool watcher
// reads and routes them.
//
// Input: one byte of options (who the client is, whether a local sender's
// MAIL FROM comes first), then lines the client sends; a DATA with a short
// text and QUIT follow them, so whatever the lines left accepted is queued.
// Checks: every recipient the watcher would route to another domain was
// queued for a local sender on a trusted client (an untrusted client never
// gets anything remote queued); every local one is an account; what the
// connection logged is whole lines of printable ASCII.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/popbeforesmtp.h"
#include "core/settings.h"
#include "core/spool.h"
#include "core/strarray.h"
#include "delivery/remote.h"
#include "delivery/spoolwatcher.h"
#include "fuzz_util.h"
#include "smtpd/connection.h"
#include "smtpd/session.h"

namespace {

namespace fs = std::filesystem;

std::optional<std::string> FakeReverseLookup(const platform::IpAddress&) {
    return std::string("client.example.net");
}

int32_t gCounter = 1000;
int32_t NextNumber() {
    return ++gCounter;
}

struct Peer {
    const char* address;
    bool trusted;
};
// As the defaults leave them: loopback trusted, private blocks not; one
// stranger of each family has logged in over POP3 lately.
constexpr Peer kPeers[] = {
    {"127.0.0.1", true}, {"192.0.2.7", false},   {"10.0.0.5", false}, {"192.0.2.8", true},
    {"::1", true},       {"2001:db8::7", false}, {"fd00::5", false},  {"2001:db8::8", true},
};

struct Setup {
    std::string root = fuzzutil::ScratchDirectory() + "/relay";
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
        record.denyIpList = std::make_shared<CStrArray>();
        record.denyHostList = std::make_shared<CStrArray>();
        auto settings = std::make_shared<MailSettings>();
        CidrBlock loopback, loopback6;
        ParseCidr("127.0.0.0/8", loopback);
        ParseCidr("::1", loopback6);
        settings->relayNets = {loopback, loopback6};
        site->settings = settings;
        record.popBeforeSmtp = std::make_shared<CPopBeforeSmtp>(10);
        record.popBeforeSmtp->RecordLogin(*platform::IpAddress::Parse("192.0.2.8"));
        record.popBeforeSmtp->RecordLogin(*platform::IpAddress::Parse("2001:db8::8"));
        site->nextMessageNumber = NextNumber;
        record.waitMs = 200;
    }
};

void CheckEnvelope(const std::string& text, const SmtpConnection& record, bool trusted) {
    std::string returnPath, recipient;
    std::optional<size_t> next = GetFieldValue(text, "Return-path: ", returnPath);
    if (!next) {
        fuzzutil::Fail("an envelope without its return path");
    }
    bool localSender =
        IsLocalAccountAddress(returnPath, record.site->domainName, record.site->userList.get());
    std::string_view rest = std::string_view(text).substr(*next);
    while ((next = GetFieldValue(rest, "Recipient: ", recipient))) {
        rest.remove_prefix(*next);
        MailAddress parts = SplitAddress(recipient);
        if (!parts.hasDomain) {
            fuzzutil::Fail("a queued recipient without a domain");
        }
        if (!IsLocalDomain(parts.domain, record.site->domainName)) {
            if (!trusted || !localSender) {
                fuzzutil::Fail("a remote recipient was queued without the relay rule");
            }
        } else if (!IsLocalAccountAddress(recipient, record.site->domainName,
                                          record.site->userList.get())) {
            fuzzutil::Fail("a local recipient was queued that is no account");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0) {
        return 0;
    }
    const uint8_t options = data[0];
    const Peer& peer = kPeers[(options & 3) | ((options >> 5) & 4)];
    std::string input;
    if (options & 4) {
        input = "HELO x\r\nMAIL FROM:<bob@example.com>\r\n";
    }
    input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    input += "\r\nDATA\r\nSubject: x\r\n\r\nx\r\n.\r\nQUIT\r\n";

    auto record = std::make_unique<SmtpConnection>(setup.record);
    record->peerAddress = *platform::IpAddress::Parse(peer.address);
    record->messageNumber = 42;
    fuzzutil::Converse(input, [&](int fd) {
        record->socket = fd;
        ServeSmtpConnection(std::move(record), FakeReverseLookup);
    });

    for (const auto& entry : fs::directory_iterator(setup.spool)) {
        if (entry.path().extension() == ".RCP") {
            CheckEnvelope(fuzzutil::ReadFile(entry.path()), setup.record, peer.trusted);
        }
    }
    for (const auto& entry : fs::directory_iterator(setup.inlog)) {
        std::string log = fuzzutil::ReadFile(entry.path());
        if (!fuzzutil::ForEachLine(log, [](std::string_view line) {
                for (size_t i = 0; i + 2 < line.size(); ++i) {
                    auto byte = static_cast<unsigned char>(line[i]);
                    if (byte < 0x20 || byte > 0x7E) {
                        fuzzutil::Fail("a log line holds a byte outside printable ASCII");
                    }
                }
            })) {
            fuzzutil::Fail("a log line cut short");
        }
    }
    fuzzutil::EmptyDirectory(setup.spool);
    fuzzutil::EmptyDirectory(setup.inlog);
    return 0;
}
