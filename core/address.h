// Mail addresses and the one rule for what is local.
//
// A local address is one whose domain equals the local domain (every domain
// when the local domain is empty) and whose local part equals an account
// name, ASCII case ignored on both. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/records.h"

// Longest address, domain or local part accepted (RFC 5321 allows less).
constexpr size_t kMaxAddressText = 255;

// The text after the first "@", cut at the first ">"; 0 when there is no "@".
int DomainOf(std::string_view text, std::string& out);
// The text after the first "<" up to the next "@"; 0 when there is no "<"
// or no "@" after it.
int LocalPartOf(std::string_view text, std::string& out);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool IsLocalDomain(std::string_view domain, std::string_view localDomain);
bool IsAccountName(std::string_view localPart, const UserList* users);
// For a bare address (no angle brackets): local domain and an account name.
bool IsLocalAccountAddress(std::string_view address, std::string_view localDomain,
                           const UserList* users);
