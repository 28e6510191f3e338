// The SMTP command interpreter and the address helpers on arbitrary lines,
// without a connection: many more lines per second than a session.
//
// Input: one byte of options (the transaction's state, the client, the
// local domain), then one command line without its CR LF. Checks: every
// reply is whole and one of the catalogue, a line keeps its length, what
// the envelope keeps of a path reads back as itself and routes to the
// domain the decision saw, an accepted recipient's targets are what the
// resolver gives, and a remote recipient is accepted only for a local
// sender on a trusted client.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/popbeforesmtp.h"
#include "core/recipients.h"
#include "core/settings.h"
#include "fuzz_util.h"
#include "smtpd/commands.h"
#include "smtpd/connection.h"
#include "smtpd/envelope.h"

namespace {

struct Setup {
    std::shared_ptr<SiteContext> site = std::make_shared<SiteContext>();
    SmtpConnection record;
    SmtpConnection emptyDomain;
    SmtpEnvelope open;
    SmtpEnvelope foreign;
    SmtpEnvelope full;

    Setup() {
        record.site = site;
        site->domainName = "example.com";
        site->hostName = "mx.example.com";
        site->userList = std::make_shared<const UserList>(UserList{"bob", "carol"});
        site->userCount = 2;
        auto settings = std::make_shared<MailSettings>();
        CidrBlock loopback;
        ParseCidr("127.0.0.0/8", loopback);
        settings->relayNets = {loopback};
        site->settings = settings;
        record.popBeforeSmtp = std::make_shared<CPopBeforeSmtp>(10);
        emptyDomain = record;
        auto emptySite = std::make_shared<SiteContext>(*site);
        emptySite->domainName.clear();
        emptyDomain.site = emptySite;
        open.SetReversePath("bob@example.com");
        foreign.SetReversePath("a@example.org");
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
        "500 NG \r\n", "552 NG\r\n",
    };
    for (std::string_view r : kReplies) {
        if (reply == r) {
            return true;
        }
    }
    return false;
}

bool IsKnownCode(SmtpResult code) {
    switch (code) {
        case SmtpResult::kAnswered:
        case SmtpResult::kData:
        case SmtpResult::kMailAccepted:
        case SmtpResult::kRcptAccepted:
        case SmtpResult::kReset:
        case SmtpResult::kQuit:
        case SmtpResult::kMailRefused:
        case SmtpResult::kNoSuchUser:
        case SmtpResult::kRcptRefused:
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
    record.peerAddress = *platform::IpAddress::Parse((options & 8) ? "192.0.2.7" : "127.0.0.1");
    const SmtpEnvelope* transaction = nullptr;
    switch (options & 3) {
        case 1:
            transaction = &setup.open;
            break;
        case 2:
            transaction = &setup.full;
            break;
        case 3:
            transaction = &setup.foreign;
            break;
        default:
            break;
    }

    std::string line(text);
    std::string reply;
    SmtpScratch scratch;
    SmtpResult code = InterpretCommand(line, reply, record, transaction, scratch);
    if (line.size() != text.size()) {
        fuzzutil::Fail("the command line changed its length");
    }
    if (!IsKnownCode(code) || !IsCatalogueReply(reply)) {
        fuzzutil::Fail("a reply or code outside the catalogue");
    }
    if (code == SmtpResult::kRcptAccepted && transaction == nullptr) {
        fuzzutil::Fail("a recipient was accepted outside a transaction");
    }
    if (scratch.hasAddress) {
        // What the envelope keeps reads back as itself: nothing a later reader
        // (envelope file, log, router) could split differently.
        MailPath again;
        if (ParsePath("<" + scratch.path.address + ">", again) == PathStatus::kMalformed ||
            again.address != scratch.path.address) {
            fuzzutil::Fail("a stored address does not read back as itself");
        }
    }
    const bool nullSender = code == SmtpResult::kMailAccepted && !scratch.hasAddress;
    if (nullSender && (!scratch.path.bracketed || !scratch.path.address.empty())) {
        fuzzutil::Fail("a sender without an address that is no \"<>\" was accepted");
    }
    if ((code == SmtpResult::kMailAccepted && !nullSender) || code == SmtpResult::kRcptAccepted) {
        if (!scratch.hasAddress || scratch.path.domain.empty()) {
            fuzzutil::Fail("an address without a domain was accepted");
        }
        // The router's reading: everything after the first "@".
        const std::string& address = scratch.path.address;
        std::string_view routed = std::string_view(address).substr(address.find('@') + 1);
        if (routed != scratch.path.domain) {
            fuzzutil::Fail("the router would read another domain than the decision did");
        }
    }
    if (code == SmtpResult::kRcptAccepted) {
        RecipientResolverPtr recipients = RecipientsOf(*record.site);
        RecipientTargets resolved = recipients->Resolve(scratch.path);
        if (resolved.status == RecipientStatus::kLocal) {
            if (scratch.targets != resolved.targets) {
                fuzzutil::Fail("the envelope would keep other recipients than the resolver's");
            }
        } else {
            // A remote recipient: only for a local sender on a trusted client.
            bool trusted = (options & 8) == 0;
            if (!trusted ||
                !IsLocalAccountAddress(*transaction->GetReversePath(), record.site->domainName,
                                       record.site->userList.get()) ||
                scratch.targets != std::vector<std::string>{scratch.path.address}) {
                fuzzutil::Fail("a remote recipient was accepted without the relay rule");
            }
        }
    }

    // The reader on the argument as sent.
    MailPath path;
    if (ParsePath(text, path) != PathStatus::kMalformed &&
        path.address.size() > std::min(text.size(), kMaxAddressText)) {
        fuzzutil::Fail("ParsePath invented bytes");
    }
    IsLocalAccountAddress(text, record.site->domainName, record.site->userList.get());
    IsPrivateAddress(platform::IpAddress::FromIpv4(static_cast<uint32_t>(size * 2654435761u)));
    return 0;
}
