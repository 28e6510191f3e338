#include "delivery/remote.h"

#include <algorithm>

#include "core/address.h"
#include "delivery/outboundtls.h"
#include "delivery/outlog.h"
#include "net/dnsresolver.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/ownaddress.h"

namespace {

constexpr int kRcodeNoError = 0;
// Relaying always connects to this port.
constexpr uint16_t kSmtpPort = 25;
constexpr std::string_view kLoopRefusal = "mail loops back to myself";

// A name a host look-up could use: no blanks, controls or DEL, so nothing
// from a forged answer reaches the log line but a plain name.
bool IsUsableHostName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) {
            return false;
        }
    }
    return true;
}

// The event log hears what relaying to this exchanger does about TLS when
// that changed (delivery/outboundtls.h).
void NoteTls(SpoolWatcherContext* context, const std::string& exchanger,
             const OutboundTls& outcome) {
    if (context == nullptr || context->logEvent == nullptr || context->tlsNotes == nullptr) {
        return;
    }
    if (std::optional<COutboundTlsNotes::Line> line = context->tlsNotes->Note(exchanger, outcome)) {
        context->logEvent(line->text, line->isError);
    }
}

}  // namespace

std::vector<std::string> ExchangersToTry(const CDnsResolver& resolver, const std::string& domain) {
    if (resolver.IsMalformed() || resolver.GetResponseCode() != kRcodeNoError) {
        return {};
    }
    struct Exchanger {
        uint16_t preference;
        std::string name;
    };
    std::vector<Exchanger> exchangers;
    uint16_t count = resolver.GetAnswerCount();
    DnsRecord record;
    for (int i = 0; i < count; ++i) {
        if (resolver.GetAnswerRecord(i, record) == 1 && record.type == CDnsResolver::kTypeMx) {
            exchangers.push_back({record.preference, record.name});
        }
    }
    if (exchangers.empty()) {
        // A cut-off answer may have lost the MX records it had.
        if (resolver.IsTruncated()) {
            return {};
        }
        return {domain};
    }
    std::stable_sort(
        exchangers.begin(), exchangers.end(),
        [](const Exchanger& a, const Exchanger& b) { return a.preference < b.preference; });
    std::vector<std::string> names;
    for (Exchanger& e : exchangers) {
        names.push_back(std::move(e.name));
    }
    return names;
}

namespace {

bool DeliverOne(SpoolWatcherContext* context, const std::string& returnPath,
                const std::string& recipient, const std::string& bodyPath,
                const RemoteTimeouts& timeouts) {
    const MailAddress parts = SplitAddress(recipient);
    if (!parts.hasDomain) {
        return false;
    }
    const std::string& domain = parts.domain;
    // Without its body nothing can be relayed: fail before any connection.
    if (!platform::FileExists(bodyPath)) {
        return false;
    }
    std::vector<std::string> servers;
    if (FindNameServers(servers) == 0) {
        return false;
    }
    CDnsResolver resolver;
    resolver.SetReceiveTimeout(timeouts.dnsMs);
    bool answered = false;
    for (const std::string& server : servers) {
        if (resolver.LookupMx(server, domain)) {
            answered = true;
            break;
        }
    }
    if (!answered) {
        return false;
    }
    CSmtpClient client(timeouts, OutboundTlsContext());
    for (const std::string& name : ExchangersToTry(resolver, domain)) {
        if (!IsUsableHostName(name)) {
            continue;
        }
        std::optional<platform::HostEntry> host = platform::LookupHost(name);
        if (!host) {
            continue;
        }
        if (context != nullptr && SmtpPortOf(*context) == kSmtpPort &&
            platform::IsOwnAddress(host->addresses.front())) {
            // The exchanger is this instance: relaying would take the
            // message in again and relay it again, for ever. Final, as a
            // refusal by the exchanger would be.
            WriteOutboundLogLine(context, returnPath, recipient, bodyPath, name, *host,
                                 kLoopRefusal);
            return false;
        }
        std::string address = platform::Ipv4Address{host->addresses.front(), 0}.ToString();
        if (!client.Connect(address, name)) {
            client.Close();
            continue;
        }
        NoteTls(context, name, client.Tls());
        bool result = client.SendMail(returnPath, recipient, bodyPath);
        WriteOutboundLogLine(context, returnPath, recipient, bodyPath, name, *host);
        client.Close();
        return result;
    }
    return false;
}

}  // namespace

std::vector<RecipientOutcome> DeliverRemote(SpoolWatcherContext* context,
                                            const std::string& returnPath,
                                            const std::vector<std::string>& recipients,
                                            const std::string& bodyPath,
                                            const RemoteTimeouts& timeouts) {
    std::vector<RecipientOutcome> outcomes;
    for (const std::string& recipient : recipients) {
        if (DeliverOne(context, returnPath, recipient, bodyPath, timeouts)) {
            outcomes.push_back({RemoteOutcome::kDelivered, ""});
        } else {
            outcomes.push_back({RemoteOutcome::kRefused, "delivery failed"});
        }
    }
    return outcomes;
}
