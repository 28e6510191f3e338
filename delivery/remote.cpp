#include "delivery/remote.h"

#include <algorithm>
#include <map>

#include "core/address.h"
#include "core/dkim.h"
#include "core/hostname.h"
#include "core/metrics.h"
#include "core/recipients.h"
#include "delivery/outboundtls.h"
#include "delivery/outlog.h"
#include "net/dnsresolver.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/ownaddress.h"

namespace {

constexpr int kRcodeNoError = 0;
constexpr int kRcodeNameError = 3;  // NXDOMAIN
// Relaying always connects to this port.
constexpr uint16_t kSmtpPort = 25;
constexpr std::string_view kLoopRefusal = "mail loops back to myself";

using Verdict = SmtpReply::Verdict;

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

std::string Lower(std::string text) {
    for (char& c : text) {
        c = platform::AsciiLower(c);
    }
    return text;
}

bool SameName(std::string a, std::string b) {
    while (!a.empty() && a.back() == '.') {
        a.pop_back();
    }
    while (!b.empty() && b.back() == '.') {
        b.pop_back();
    }
    return Lower(a) == Lower(b);
}

// The event log hears what relaying to this exchanger does about TLS when
// that changed (delivery/outboundtls.h).
void NoteTls(SpoolWatcherContext* context, const std::string& exchanger,
             const OutboundTls& outcome) {
    if (outcome.use == OutboundTls::Use::kUsed || outcome.use == OutboundTls::Use::kFellBack) {
        metrics::Count(outcome.use == OutboundTls::Use::kUsed ? metrics::Counter::kTlsOutGood
                                                              : metrics::Counter::kTlsOutFailed);
    }
    if (context == nullptr || context->logEvent == nullptr || context->tlsNotes == nullptr) {
        return;
    }
    if (std::optional<COutboundTlsNotes::Line> line = context->tlsNotes->Note(exchanger, outcome)) {
        context->logEvent(line->text, line->isError);
    }
}

// Each recipient's outcome of this attempt, for the metrics endpoint.
void CountOutcomes(const std::vector<RecipientOutcome>& outcomes, const std::string& bodyPath) {
    bool delivered = false;
    for (const RecipientOutcome& o : outcomes) {
        switch (o.outcome) {
            case RemoteOutcome::kDelivered:
                metrics::Count(metrics::Counter::kDeliveredRemote);
                delivered = true;
                break;
            case RemoteOutcome::kDeferred:
                metrics::Count(metrics::Counter::kDeliveryDeferred);
                break;
            case RemoteOutcome::kRefused:
                metrics::Count(metrics::Counter::kDeliveryFailed);
                break;
        }
    }
    // One transaction: its recipients share the exchanger's 250.
    if (delivered) {
        metrics::ObserveDeliveryOf(metrics::Histogram::kDeliveryRemote, bodyPath);
    }
}

bool Ipv6Allowed(const SpoolWatcherContext* context) {
    return context == nullptr || !context->site || !context->site->settings ||
           context->site->settings->ipv6;
}

// How asking the name servers went.
enum class Asked {
    kAnswered,      // NOERROR or NXDOMAIN, well formed
    kServerFailed,  // only failures (SERVFAIL, REFUSED, malformed, ...)
    kNoAnswer,      // no server answered at all
};

// Asks each server in turn until one answers well; `resolver` keeps that
// answer.
Asked AskServers(CDnsResolver& resolver, const std::vector<std::string>& servers,
                 const std::string& name, uint16_t type) {
    bool failed = false;
    for (const std::string& server : servers) {
        if (!resolver.Lookup(server, name, type)) {
            continue;
        }
        int rcode = resolver.GetResponseCode();
        if (!resolver.IsMalformed() && (rcode == kRcodeNoError || rcode == kRcodeNameError)) {
            return Asked::kAnswered;
        }
        // Another server may know better.
        failed = true;
    }
    return failed ? Asked::kServerFailed : Asked::kNoAnswer;
}

// One address to try, and the exchanger it belongs to.
struct Target {
    std::string name;
    platform::IpAddress address;
};

// What the MX query gave: the exchangers to try, with what is needed to
// find their addresses, or why there are none.
struct Exchangers {
    std::vector<std::string> names;
    std::vector<DnsRecord> additional;
    std::vector<std::string> servers;
    // With no names: whether it may go better later, and why not now.
    bool temporary = true;
    std::string reason;
};

// The addresses of type `type` (A or AAAA) in `records`, owned by `name`
// unless `anyOwner` (an answer to a query for the name, which may lead
// through CNAME records).
void TakeAddresses(const std::vector<DnsRecord>& records, uint16_t type, const std::string& name,
                   bool anyOwner, std::vector<platform::IpAddress>& out) {
    for (const DnsRecord& r : records) {
        if (r.type != type || (!anyOwner && !SameName(r.ownerName, name))) {
            continue;
        }
        if (type == CDnsResolver::kTypeA && r.name.size() == 4) {
            uint32_t networkOrder;
            std::copy(r.name.begin(), r.name.end(), reinterpret_cast<char*>(&networkOrder));
            out.push_back(platform::IpAddress::FromIpv4(networkOrder));
        } else if (type == CDnsResolver::kTypeAaaa && r.name.size() == 16) {
            uint8_t raw[16];
            std::copy(r.name.begin(), r.name.end(), reinterpret_cast<char*>(raw));
            out.push_back(platform::IpAddress::FromIpv6(raw));
        }
    }
}

std::vector<DnsRecord> AnswerRecords(const CDnsResolver& resolver) {
    std::vector<DnsRecord> records;
    DnsRecord record;
    for (int i = 0; i < resolver.GetAnswerCount(); ++i) {
        if (resolver.GetAnswerRecord(i, record)) {
            records.push_back(record);
        }
    }
    return records;
}

// A single MX record "0 ." (RFC 7505): the domain takes no mail.
bool IsNullMx(const CDnsResolver& resolver) {
    std::vector<DnsRecord> mx;
    for (const DnsRecord& r : AnswerRecords(resolver)) {
        if (r.type == CDnsResolver::kTypeMx) {
            mx.push_back(r);
        }
    }
    return mx.size() == 1 && mx[0].preference == 0 && (mx[0].name.empty() || mx[0].name == ".");
}

// The addresses of one exchanger: from `additional` when it holds any,
// else asked of `servers`. `temporary` is set when a server did not answer,
// or answered cut off without any address.
std::vector<platform::IpAddress> AddressesOf(const std::string& name,
                                             const std::vector<DnsRecord>& additional,
                                             const std::vector<std::string>& servers, bool ipv6,
                                             int dnsMs, bool& temporary) {
    std::vector<platform::IpAddress> addresses;
    if (std::optional<platform::IpAddress> literal = platform::IpAddress::Parse(name)) {
        if (literal->v6 && !ipv6) {
            return addresses;
        }
        addresses.push_back(*literal);
        return addresses;
    }
    TakeAddresses(additional, CDnsResolver::kTypeA, name, false, addresses);
    if (ipv6) {
        TakeAddresses(additional, CDnsResolver::kTypeAaaa, name, false, addresses);
    }
    if (!addresses.empty()) {
        return addresses;
    }
    std::vector<uint16_t> types{CDnsResolver::kTypeA};
    if (ipv6) {
        types.push_back(CDnsResolver::kTypeAaaa);
    }
    for (uint16_t type : types) {
        CDnsResolver resolver;
        resolver.SetReceiveTimeout(dnsMs);
        if (AskServers(resolver, servers, name, type) != Asked::kAnswered) {
            temporary = true;
            continue;
        }
        const size_t before = addresses.size();
        TakeAddresses(AnswerRecords(resolver), type, name, true, addresses);
        // Cut off, and TCP could not fetch the rest: the addresses exist
        // but are not known yet.
        if (addresses.size() == before && resolver.IsTruncated()) {
            temporary = true;
        }
    }
    return addresses;
}

const MailSettings* SettingsOf(const SpoolWatcherContext* context) {
    return context != nullptr && context->site && context->site->settings
               ? context->site->settings.get()
               : nullptr;
}

Exchangers FindExchangers(const std::string& domain, const RemoteTimeouts& timeouts);

// The relay host as the one exchanger, or (without brackets) its MX
// records' exchangers.
Exchangers FindRelayHost(const MailSettings& settings, const RemoteTimeouts& timeouts) {
    if (settings.relayPort == 0) {
        Exchangers none;
        none.reason = "[config] relayhost " + settings.relayHost + " is not a host name";
        return none;
    }
    if (settings.relayHostMx) {
        return FindExchangers(settings.relayHost, timeouts);
    }
    Exchangers found;
    FindNameServers(found.servers);
    found.names.push_back(settings.relayHost);
    return found;
}

Exchangers FindExchangers(const std::string& domain, const RemoteTimeouts& timeouts) {
    Exchangers found;
    if (FindNameServers(found.servers) == 0) {
        found.reason = "no name server to ask";
        return found;
    }
    CDnsResolver resolver;
    resolver.SetReceiveTimeout(timeouts.dnsMs);
    switch (AskServers(resolver, found.servers, domain, CDnsResolver::kTypeMx)) {
        case Asked::kNoAnswer:
            found.reason = "no answer from any name server";
            return found;
        case Asked::kServerFailed:
            found.reason = "the name servers failed to answer for " + domain;
            return found;
        case Asked::kAnswered:
            break;
    }
    if (resolver.GetResponseCode() == kRcodeNameError) {
        found.temporary = false;
        found.reason = "domain " + domain + " does not exist";
        return found;
    }
    if (IsNullMx(resolver)) {
        found.temporary = false;
        found.reason = "domain " + domain + " accepts no mail (null MX)";
        return found;
    }
    for (std::string& name : ExchangersToTry(resolver, domain)) {
        if (IsUsableHostName(name)) {
            found.names.push_back(std::move(name));
        }
    }
    if (found.names.empty()) {
        // A cut-off answer that TCP could not complete either may do so
        // later; names that no look-up could use stay so.
        found.temporary = resolver.IsTruncated();
        found.reason = found.temporary ? "a truncated answer for " + domain
                                       : "no usable exchanger name for " + domain;
        return found;
    }
    found.additional = resolver.AdditionalRecords();
    return found;
}

RecipientOutcome FromReply(const SmtpReply& reply) {
    switch (reply.verdict) {
        case Verdict::kAccepted:
            return {RemoteOutcome::kDelivered, reply.text};
        case Verdict::kPermanent:
            return {RemoteOutcome::kRefused, reply.text};
        case Verdict::kTemporary:
            break;
    }
    return {RemoteOutcome::kDeferred, reply.text};
}

// One attempt for recipients of one domain, each IsCommandSafe.
std::vector<RecipientOutcome> DeliverToDomain(
    SpoolWatcherContext* context, const std::string& returnPath,
    const std::vector<std::string>& recipients, const std::string& domain,
    const std::string& bodyPath, const std::string& signature, const RemoteTimeouts& timeouts) {
    std::vector<RecipientOutcome> outcomes(recipients.size());
    std::string exchanger;
    std::string address;
    auto finish = [&]() {
        for (size_t i = 0; i < recipients.size(); ++i) {
            WriteOutboundLogLine(context, {returnPath, recipients[i], bodyPath, exchanger, address,
                                           outcomes[i].outcome, outcomes[i].reply});
        }
        return outcomes;
    };
    auto all = [&](RemoteOutcome outcome, std::string reply) {
        for (RecipientOutcome& o : outcomes) {
            o = {outcome, reply};
        }
        return finish();
    };
    const MailSettings* settings = SettingsOf(context);
    const bool relayHost = settings != nullptr && !settings->relayHost.empty();
    Exchangers exchangers =
        relayHost ? FindRelayHost(*settings, timeouts) : FindExchangers(domain, timeouts);
    if (relayHost && exchangers.names.empty()) {
        // The relay host's fault is no recipient's: the mail waits for it.
        exchangers.temporary = true;
    }
    if (exchangers.names.empty()) {
        return all(exchangers.temporary ? RemoteOutcome::kDeferred : RemoteOutcome::kRefused,
                   exchangers.reason);
    }
    const bool ipv6 = Ipv6Allowed(context);
    CSmtpClient client(timeouts, OutboundTlsContext());
    SmtpClientIdentity identity;
    uint16_t port = kSmtpPort;
    if (settings != nullptr) {
        identity.heloName = RelayHostName(*settings);
        if (relayHost) {
            port = identity.port = settings->relayPort;
            identity.user = settings->relayUser;
            identity.password = settings->relayPassword;
        }
    }
    client.SetIdentity(std::move(identity));
    SmtpReply last;
    bool allPermanent = true;
    bool addressUnknown = false;
    size_t tried = 0;
    std::vector<platform::IpAddress> seen;
    // The addresses of each exchanger are looked up only when it comes to
    // its turn: a working first exchanger costs no query for the others.
    bool stop = false;
    for (size_t n = 0; n < exchangers.names.size() && !stop; ++n) {
        const std::string& name = exchangers.names[n];
        std::vector<platform::IpAddress> addresses = AddressesOf(
            name, exchangers.additional, exchangers.servers, ipv6, timeouts.dnsMs, addressUnknown);
        if (addresses.empty() && relayHost) {
            // A relay host is often named in /etc/hosts, which the system's
            // resolver reads and the name servers do not.
            if (std::optional<platform::HostEntry> host = platform::LookupHost(name)) {
                for (uint32_t a : host->addresses) {
                    addresses.push_back(platform::IpAddress::FromIpv4(a));
                }
                addressUnknown = false;
            }
        }
        // IPv4 first: many receivers refuse IPv6 senders without reverse DNS.
        std::stable_sort(addresses.begin(), addresses.end(),
                         [](const platform::IpAddress& a, const platform::IpAddress& b) {
                             return !a.v6 && b.v6;
                         });
        for (const platform::IpAddress& target : addresses) {
            if (std::find(seen.begin(), seen.end(), target) != seen.end()) {
                continue;
            }
            seen.push_back(target);
            if (context != nullptr && SmtpPortOf(*context) == port &&
                platform::IsOwnAddress(target)) {
                if (tried > 0) {
                    // This host is a backup of those tried: it keeps the
                    // mail for them (RFC 5321 5.1), so what they said stands.
                    stop = true;
                    break;
                }
                // The exchanger is this instance: relaying would take the
                // message in again and relay it again, for ever. Final, as
                // a refusal by the exchanger would be.
                exchanger = name;
                address = target.ToString();
                // A relay host here is a slip in the settings: the mail
                // waits for it to be mended.
                return all(relayHost ? RemoteOutcome::kDeferred : RemoteOutcome::kRefused,
                           std::string(kLoopRefusal));
            }
            if (tried == kMaxAddressesTried || !platform::HasRouteTo(target)) {
                continue;
            }
            ++tried;
            exchanger = name;
            address = target.ToString();
            if (!client.Connect(address, name)) {
                last = client.ConnectFailure();
                allPermanent = allPermanent && last.verdict == Verdict::kPermanent;
                client.Close();
                continue;
            }
            NoteTls(context, name, client.Tls());
            std::vector<SmtpReply> replies =
                client.SendMail(returnPath, recipients, bodyPath, signature);
            client.Close();
            for (size_t i = 0; i < recipients.size(); ++i) {
                outcomes[i] = FromReply(replies[i]);
            }
            return finish();
        }
    }
    if (seen.empty()) {
        const std::string& lastName = exchangers.names.back();
        return all(addressUnknown || relayHost ? RemoteOutcome::kDeferred : RemoteOutcome::kRefused,
                   (addressUnknown ? "no answer from any name server for the address of "
                                   : "no address for ") +
                       lastName);
    }
    if (tried == 0) {
        return all(RemoteOutcome::kDeferred, "no route to any exchanger of " + domain);
    }
    return all(allPermanent ? RemoteOutcome::kRefused : RemoteOutcome::kDeferred, last.text);
}

// The DKIM signature for the message when it is this site's to sign; ""
// when not (what went wrong goes to the event log: the mail goes unsigned
// rather than waits, as a receiver takes it so too).
std::string SignatureFor(SpoolWatcherContext* context, const std::string& returnPath,
                         const std::string& bodyPath) {
    if (context == nullptr || !context->site || !context->site->dkim) {
        return std::string();
    }
    RecipientResolverPtr recipients = RecipientsOf(*context->site);
    std::string why;
    std::optional<std::string> field = SignBodyFile(
        bodyPath, *context->site->dkim, returnPath,
        [&](std::string_view domain) { return recipients->IsLocalDomain(domain); },
        static_cast<int64_t>(platform::Now()), why);
    if (!field && !why.empty() && context->logEvent != nullptr) {
        context->logEvent("DKIM: " + bodyPath + " goes unsigned: " + why, true);
    }
    return field.value_or(std::string());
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
        // A cut-off answer (TCP could not fetch it whole) may have lost the
        // MX records it had.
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

std::vector<RecipientOutcome> DeliverRemote(SpoolWatcherContext* context,
                                            const std::string& returnPath,
                                            const std::vector<std::string>& recipients,
                                            const std::string& bodyPath,
                                            const RemoteTimeouts& timeouts) {
    std::vector<RecipientOutcome> outcomes(recipients.size(),
                                           {RemoteOutcome::kRefused, std::string()});
    auto refuse = [&](size_t i, std::string reason) {
        outcomes[i] = {RemoteOutcome::kRefused, reason};
        WriteOutboundLogLine(context, {returnPath, recipients[i], bodyPath, "", "",
                                       RemoteOutcome::kRefused, std::move(reason)});
    };
    // Without its body nothing can be relayed, now or later: fail before
    // any connection.
    const bool haveBody = platform::FileExists(bodyPath);
    const bool safeReturnPath = CSmtpClient::IsCommandSafe(returnPath);
    // The recipients by domain (ASCII case ignored), each group in its
    // order: the caller passes one domain, but a slip must not mix them.
    std::map<std::string, std::vector<size_t>> byDomain;
    std::vector<std::string> domainOrder;
    for (size_t i = 0; i < recipients.size(); ++i) {
        const MailAddress parts = SplitAddress(recipients[i]);
        if (!parts.hasDomain || parts.domain.empty()) {
            refuse(i, "no domain in the address");
        } else if (!haveBody) {
            refuse(i, "the message's body file is missing");
        } else if (!safeReturnPath || !CSmtpClient::IsCommandSafe(recipients[i])) {
            refuse(i, "an address unfit for an SMTP command");
        } else {
            std::string key = Lower(parts.domain);
            if (byDomain.find(key) == byDomain.end()) {
                domainOrder.push_back(key);
            }
            byDomain[key].push_back(i);
        }
    }
    // One pass over the body for every domain's transaction.
    const std::string signature =
        domainOrder.empty() ? std::string() : SignatureFor(context, returnPath, bodyPath);
    for (const std::string& key : domainOrder) {
        const std::vector<size_t>& group = byDomain[key];
        std::vector<std::string> addresses;
        for (size_t i : group) {
            addresses.push_back(recipients[i]);
        }
        const std::string domain = SplitAddress(recipients[group.front()]).domain;
        std::vector<RecipientOutcome> results =
            DeliverToDomain(context, returnPath, addresses, domain, bodyPath, signature, timeouts);
        for (size_t k = 0; k < group.size(); ++k) {
            outcomes[group[k]] = std::move(results[k]);
        }
    }
    CountOutcomes(outcomes, bodyPath);
    return outcomes;
}
