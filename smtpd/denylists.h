// The deny lists: which clients get no dialogue after the greeting.
//
// The lists are shared and read-only after start-up, so the checks are
// thread-safe. A client is denied by its address first, then by its name.
#pragma once

#include <optional>
#include <string>

#include "core/strarray.h"
#include "platform/net.h"

// True when the client's address (as the socket reports it) equals an
// entry; a peer that cannot be read is not denied.
bool IsDeniedAddress(const platform::Socket& socket, const CStrArray* denyIpList);

// True when an entry occurs within the client's name (case-sensitive). No
// name: never denied.
bool IsDeniedHost(const std::optional<std::string>& peerHost, const CStrArray* denyHostList);
