// Mail addresses: the one reading of a MAIL FROM / RCPT TO path, the one
// way to take a stored address apart, the one rule for what is local, and
// the one ASCII case folding that every comparison of names, commands and
// domains uses.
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
#include "platform/ascii.h"

// Longest address, domain or local part accepted (RFC 5321 allows less).
constexpr size_t kMaxAddressText = 255;
// Longest label of a domain name (RFC 1035).
constexpr size_t kMaxDomainLabel = 63;

// An address taken apart at its first "@". What was stored after ParsePath
// (an envelope's lines, a reverse path) is taken apart again with
// SplitAddress, never by hand, so every reader splits it the same way.
struct MailAddress {
    std::string localPart;
    std::string domain;      // empty when there is no "@"
    std::string address;     // localPart "@" domain, or the local part alone
    bool hasDomain = false;  // the address holds an "@"
};

struct MailPath : MailAddress {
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

// Splits at the first "@"; no check of the parts (a stored address was
// checked when it was read).
MailAddress SplitAddress(std::string_view address);

// ASCII case folding (platform/ascii.h): "A".."Z" only, every other byte as
// it is, so a comparison never depends on the locale.
using platform::AsciiLower;
using platform::EqualsIgnoreCase;
void AsciiLowerInPlace(std::string& text);
std::string AsciiLowered(std::string_view text);
// `prefix` in any case at the start of `text`.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

bool IsLocalDomain(std::string_view domain, std::string_view localDomain);
bool IsAccountName(std::string_view localPart, const UserList* users);
// For an address as ParsePath gives it: local domain and an account name.
bool IsLocalAccountAddress(std::string_view address, std::string_view localDomain,
                           const UserList* users);
