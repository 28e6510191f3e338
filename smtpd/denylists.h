// The deny lists: which clients get no dialogue after the greeting.
//
// The lists are shared and read-only after start-up, so the checks are
// thread-safe. A client is denied by its address first, then by its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/strarray.h"
#include "platform/net.h"
#include "smtpd/commands.h"
#include "smtpd/connection.h"

// True when the client's address (as the socket reports it, unmapped)
// equals an entry read as an address: "::1", "2001:DB8::1" and
// "2001:db8:0::1" are one address, and "::ffff:192.0.2.1" is 192.0.2.1. A
// peer that cannot be read is not denied, nor by an entry that is no address.
bool IsDeniedAddress(const platform::Socket& socket, const CStrArray* denyIpList);

// True when an entry occurs within the client's name (case-sensitive). No
// name: never denied.
bool IsDeniedHost(const std::optional<std::string>& peerHost, const CStrArray* denyHostList);

// How a session finds the client's name; tests replace it.
using ReverseLookupFunction = std::optional<std::string> (*)(const platform::IpAddress& address);

// What every SMTP port does after its greeting: the client's name from the
// reverse look-up into record.peerHost (none is looked up for a private
// address), then the deny lists. kAnswered when the client may go on, else
// the deny's result; lookupFailed when a look-up found no name.
SmtpResult ScreenClient(const platform::Socket& socket, SmtpConnection& record,
                        ReverseLookupFunction reverseLookup, bool& lookupFailed);
