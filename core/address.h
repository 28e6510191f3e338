// Mail addresses: the one reading of a MAIL FROM / RCPT TO path, and the one
// rule for what is local.
//
// A path is read once, by ParsePath, into a MailPath; the relay decision,
// the envelope, the log and the routing all use that same value, whose
// address has at most one "@" and only printable ASCII that no reader of the
// envelope, the log or the router takes for a separator. Whatever could be
// read two ways (a second "<" or ">", text glued to the closing ">", several
// "@", quoted local parts, blanks inside, bytes outside printable ASCII) is
// malformed, never guessed at.
// A local address is one whose domain equals the local domain (every domain
// when the local domain is empty) and whose local part equals an account
// name, ASCII case ignored on both. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/site.h"

// Longest address, domain or local part accepted (RFC 5321 allows less).
constexpr size_t kMaxAddressText = 255;
// Longest label of a domain name (RFC 1035).
constexpr size_t kMaxDomainLabel = 63;

struct MailPath {
    std::string localPart;
    std::string domain;      // empty when the path has no "@"
    std::string address;     // localPart "@" domain, or the local part alone
    bool bracketed = false;  // written within "<" and ">"
};

enum class PathStatus {
    kAddress,   // local part "@" domain
    kNoDomain,  // no "@": the null path "<>", an empty argument, "<bob>"
    kMalformed,
};

// Reads the argument of MAIL FROM: or RCPT TO: (what follows the colon):
// blanks, the path in angle brackets or up to the first blank, then nothing
// or blank-separated parameters (SIZE=..., ignored). A source route
// "@a,@b:user@c" is read as user@c (RFC 5321 says to ignore it). `out` is
// complete only for kAddress and kNoDomain.
PathStatus ParsePath(std::string_view argument, MailPath& out);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool IsLocalDomain(std::string_view domain, std::string_view localDomain);
bool IsAccountName(std::string_view localPart, const UserList* users);
// For an address as ParsePath gives it: local domain and an account name.
bool IsLocalAccountAddress(std::string_view address, std::string_view localDomain,
                           const UserList* users);
