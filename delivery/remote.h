// Remote delivery: relays the recipients of one domain to its mail
// exchanger.
//
// Thread safety: each call has its own resolver, client and connection;
// what calls share (the TLS notes, the event and outbound logs) is safe for
// several threads at once.
// Errors: every recipient gets an outcome: delivered, deferred (a temporary
// failure) or refused (a permanent one), with the reply or a reason.
// Limits: one connection per recipient (two when its TLS fails, see
// delivery/smtpclient.h); the first exchanger that accepts the connection
// and its greeting (EHLO or HELO) is the only one used. What relaying does
// about TLS goes to the event log when it changes (delivery/outboundtls.h).
// When this instance takes SMTP on port 25, an exchanger at one of this
// host's own addresses is a mail loop: the recipient fails at once ("mail
// loops back to myself" in the outbound log). The waits are those of
// RemoteTimeouts (delivery/smtpclient.h).
#pragma once

#include <string>
#include <vector>

#include "delivery/context.h"
#include "delivery/smtpclient.h"

class CDnsResolver;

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
