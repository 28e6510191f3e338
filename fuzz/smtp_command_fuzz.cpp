// The SMTP command interpreter and the address helpers on arbitrary lines,
// without a connection: many more lines per second than a session.
//
// Input: one byte of options (the transaction's state, the client, the
// local domain), then one command line without its CR LF. Checks: every
// reply is whole and one of the catalogue, a line keeps its length, an
// accepted sender or recipient is one the envelope can store, and the
// helpers' results lie within what they were given.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/popbeforesmtp.h"
#include "core/records.h"
#include "core/settings.h"
#include "fuzz_util.h"
#include "smtpd/commands.h"
#include "smtpd/envelope.h"

namespace {

struct Setup {
    SmtpConnection record;
    SmtpConnection emptyDomain;
    SmtpEnvelope open;
    SmtpEnvelope full;

    Setup() {
        record.domainName = "example.com";
        record.hostName = "mx.example.com";
        record.userList = std::make_shared<const UserList>(UserList{"bob", "carol"});
        record.userCount = 2;
        auto settings = std::make_shared<MailSettings>();
        CidrBlock loopback;
        ParseCidr("127.0.0.0/8", loopback);
        settings->relayNets = {loopback};
        record.settings = settings;
        record.popBeforeSmtp = std::make_shared<CPopBeforeSmtp>(10);
        emptyDomain = record;
        emptyDomain.domainName.clear();
        open.SetReversePath("bob@example.com");
        full.SetReversePath("a@example.org");
        for (int i = 0; i < SmtpEnvelope::kMaxRecipients; ++i) {
            full.AddRecipient("bob@example.com");
        }
    }
};

bool IsCatalogueReply(std::string_view reply) {
    static const std::string_view kReplies[] = {
        "250 OK\r\n",  "354 OK\r\n", "221 OK\r\n",
        "502 NG\r\n",  "500 NG\r\n", "501 NG\r\n",
        "500 NGK\r\n", "452 NG\r\n", "500 NG example.com\r\n",
        "500 NG \r\n",
    };
    for (std::string_view r : kReplies) {
        if (reply == r) {
            return true;
        }
    }
    return false;
}

bool IsKnownCode(int code) {
    switch (code) {
        case kSmtpAnswered:
        case kSmtpData:
        case kSmtpMailAccepted:
        case kSmtpRcptAccepted:
        case kSmtpReset:
        case kSmtpQuit:
        case kSmtpMailRefused:
        case kSmtpNoSuchUser:
        case kSmtpRcptRefused:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0) {
        return 0;
    }
    const uint8_t options = data[0];
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    SmtpConnection& record = (options & 4) ? setup.emptyDomain : setup.record;
    record.peerAddress.address =
        platform::Ipv4Address::Parse((options & 8) ? "192.0.2.7" : "127.0.0.1")->address;
    const SmtpEnvelope* transaction = nullptr;
    switch (options & 3) {
        case 1:
            transaction = &setup.open;
            break;
        case 2:
            transaction = &setup.full;
            break;
        default:
            break;
    }

    std::string line(text);
    std::string reply;
    SmtpScratch scratch;
    int code = InterpretCommand(line, reply, record, transaction, scratch);
    if (line.size() != text.size()) {
        fuzzutil::Fail("the command line changed its length");
    }
    if (!IsKnownCode(code) || !IsCatalogueReply(reply)) {
        fuzzutil::Fail("a reply or code outside the catalogue");
    }
    if ((code == kSmtpMailAccepted || code == kSmtpRcptAccepted) &&
        !IsStorableAddress(scratch.address)) {
        fuzzutil::Fail("an address was accepted that the envelope cannot store");
    }
    if (code == kSmtpRcptAccepted && transaction == nullptr) {
        fuzzutil::Fail("a recipient was accepted outside a transaction");
    }

    // The helpers on the line as sent.
    std::string out;
    ExtractAddress(text, out);
    if (out.size() > text.size()) {
        fuzzutil::Fail("ExtractAddress invented bytes");
    }
    if (DomainOf(text, out) != 0 &&
        (out.size() >= text.size() || out.find('>') != std::string::npos)) {
        fuzzutil::Fail("DomainOf went beyond the text or past a '>'");
    }
    if (LocalPartOf(text, out) != 0 &&
        (out.size() >= text.size() || out.find('@') != std::string::npos)) {
        fuzzutil::Fail("LocalPartOf went beyond the text or past an '@'");
    }
    IsLocalAccountAddress(text, record.domainName, record.userList.get());
    IsPrivateAddress(static_cast<uint32_t>(size * 2654435761u));
    return 0;
}
