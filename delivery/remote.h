// Remote delivery: relays the recipients of one domain to its mail
// exchanger in one SMTP transaction.
//
// The exchangers come from the domain's MX records (by preference; the
// domain itself when it has none, RFC 5321 5.1), their addresses (A, and
// AAAA unless [config] ipv6=no) from the answer's additional section or
// else from the same name servers that were asked for the MX records,
// never from the system's resolver. Each address is tried in turn (IPv4
// before IPv6, those without a route passed over, at most
// kMaxAddressesTried) until one greets: a connection that fails, no
// greeting, or a refusal (4xx or 5xx) of the greeting, EHLO or HELO moves
// on to the next; the first that greets is the only one used, and its
// answers decide every recipient.
//
// With [config] relayhost every domain goes to the relay host instead: to
// its own address ("[host]", or a name with no MX asked, also through the
// system's resolver), or to its MX exchangers ("host"), at its port, with
// AUTH when [relayhost] user is set (over TLS only). Its replies are
// classed as any exchanger's; what lies with this site's settings (no
// address for it, AUTH refused even with 5xx or impossible without TLS,
// the relay host being this instance) is deferred: the recipient's domain
// has not spoken, and mending the settings sends the waiting mail.
// The message goes out DKIM-signed (core/dkim.h) when the site has a key
// for the domain of its From field or return path, with the signature
// made once per call, in one pass over the body file.
//
// Outcomes: deferred (try again later) for a 4xx reply at any step, no
// reply, no exchanger reachable, no answer from any name server or a server
// failure; refused (the sender gets a notice) for a 5xx reply, a domain
// that does not exist, a null MX (RFC 7505), exchangers without any
// address, every address refusing with 5xx, an address unfit for a
// command, a missing body, or a mail loop: when this instance takes SMTP on
// port 25, an exchanger at one of this host's own addresses (IPv4 or IPv6)
// is this instance again ("mail loops back to myself").
//
// Thread safety: each call has its own resolver, client and connection;
// what calls share (the TLS notes, the event and outbound logs) is safe for
// several threads at once.
// Errors: every recipient gets an outcome, with the reply or a reason, and
// one outbound log line per call (delivery/outlog.h). What relaying does
// about TLS goes to the event log when it changes (delivery/outboundtls.h).
// Limits: the waits are those of RemoteTimeouts (delivery/smtpclient.h):
// dnsMs for each query to each name server, then those of each address.
#pragma once

#include <string>
#include <vector>

#include "delivery/context.h"
#include "delivery/smtpclient.h"

class CDnsResolver;

// RFC 5321 5.1 asks for at least two; every one that does not answer costs
// up to a connect time-out. Postfix tries five.
constexpr size_t kMaxAddressesTried = 5;

// How one recipient's remote delivery ended.
enum class RemoteOutcome {
    kDelivered,  // the exchanger took the message for it
    kDeferred,   // a temporary failure: try again later
    kRefused,    // a permanent failure: the sender gets a notice
};

struct RecipientOutcome {
    RemoteOutcome outcome;
    // The exchanger's reply (all its lines joined by " "), or a short
    // reason when there was none ("no answer from any name server").
    std::string reply;
};

// Relays the body to `recipients`, which share one domain, in one
// transaction: one outcome per recipient, in their order. Safe to call from
// several threads at once.
std::vector<RecipientOutcome> DeliverRemote(SpoolWatcherContext* context,
                                            const std::string& returnPath,
                                            const std::vector<std::string>& recipients,
                                            const std::string& bodyPath,
                                            const RemoteTimeouts& timeouts = RemoteTimeouts());

// The host names to try for `domain` after an answer to its MX query, in
// order: the MX exchangers by preference, equal ones as the answer lists
// them (records of other types are passed over); the domain itself when a
// clean answer holds no MX record (RFC 5321 5.1). Empty when the answer is
// malformed, truncated without MX records, or an error.
std::vector<std::string> ExchangersToTry(const CDnsResolver& resolver, const std::string& domain);
