// Remote delivery: relays one recipient to its domain's mail exchanger.
//
// Thread safety: runs on the spool watcher thread; each call has its own
// resolver, client and connection, so calls share nothing.
// Errors: every outcome but an exchanger's 250 for the message is false, so
// the sender gets a notice. Nothing is retried later.
// Limits: one connection per recipient; the first exchanger that accepts
// the connection and HELO is the only one used. When this instance takes
// SMTP on port 25, an exchanger at one of this host's own addresses is a
// mail loop: the recipient fails at once ("mail loops back to myself" in
// the outbound log). The waits are those of
// RemoteTimeouts (delivery/smtpclient.h).
#pragma once

#include <string>
#include <vector>

#include "delivery/context.h"
#include "delivery/smtpclient.h"

class CDnsResolver;

// True when the exchanger accepted the message with 250; false on every
// failure (no name server, no answer, no exchanger, a refusal), which gets
// the sender a notice.
bool DeliverRemote(SpoolWatcherContext* context, const std::string& returnPath,
                   const std::string& recipient, const std::string& bodyPath);
bool DeliverRemote(SpoolWatcherContext* context, const std::string& returnPath,
                   const std::string& recipient, const std::string& bodyPath,
                   const RemoteTimeouts& timeouts);

// The host names to try for `domain` after an answer to its MX query, in
// order: the MX exchangers by preference, equal ones as the answer lists
// them (records of other types are passed over); the domain itself when a
// clean answer holds no MX record (RFC 5321 5.1). Empty when the answer is
// malformed, truncated without MX records, or an error.
std::vector<std::string> ExchangersToTry(const CDnsResolver& resolver, const std::string& domain);
