/*
 * Checks and splits mail addresses, and decides whether one belongs to a local account. ParsePath
 * is the strict way in: it separates a path from the parameters after it, drops a source route,
 * and checks each half against the character rules in the unnamed namespace before filling the
 * caller's MailPath. SplitAddress only cuts at the first '@' and validates nothing;
 * IsLocalAccountAddress builds on it and matches the halves without regard to case. No state is
 * kept between calls.
 */
#include "core/address.h"

#include <algorithm>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Plain range tests, so the locale has no say and bytes above 0x7F are refused.
bool IsLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 5322 atext and the dot; no quoted strings, no backslash.
bool IsLocalPartChar(char c) {
    return IsLetterOrDigit(c) ||
           std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
}

bool IsLocalPart(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), IsLocalPartChar);
}

// Dot-separated labels of letters, digits and hyphens (RFC 5321 Domain);
// no address literals, no empty label, no trailing dot.
bool IsDomain(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (;;) {
        // Without a dot, find gives npos and substr takes all that is left as the last label.
        // After a trailing dot, as in "a.", the next round sees an empty label and fails.
        size_t dot = text.find('.');
        std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > kMaxDomainLabel ||
            !std::all_of(label.begin(), label.end(),
                         [](char c) { return IsLetterOrDigit(c) || c == '-'; })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(dot + 1);
    }
}

// "@a,@b:" in front of the mailbox: every hop a domain.
bool SkipSourceRoute(std::string_view& path) {
    size_t colon = path.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view route = path.substr(0, colon);
    for (;;) {
        size_t comma = route.find(',');
        std::string_view hop = route.substr(0, comma);
        if (hop.size() < 2 || hop.front() != '@' || !IsDomain(hop.substr(1))) {
            return false;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        route.remove_prefix(comma + 1);
    }
    path.remove_prefix(colon + 1);
    return true;
}

// Parameters: each blank-separated, printable ASCII, no angle bracket (which
// would make a second path of them).
bool AreParameters(std::string_view rest) {
    // Text glued to the closing bracket, as in "<a@b>x", is refused here.
    if (!rest.empty() && !IsBlank(rest.front())) {
        return false;
    }
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return IsBlank(c) || (byte > 0x20 && byte < 0x7F && c != '<' && c != '>');
    });
}

}  // namespace

void AsciiLowerInPlace(std::string& text) {
    for (char& c : text) {
        c = AsciiLower(c);
    }
}

std::string AsciiLowered(std::string_view text) {
    std::string out(text);
    AsciiLowerInPlace(out);
    return out;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Without an '@' the whole text becomes the local part and hasDomain stays false; "a@" still sets
// hasDomain, with an empty domain.
MailAddress SplitAddress(std::string_view address) {
    MailAddress out;
    out.address.assign(address);
    size_t at = address.find('@');
    if (at == std::string_view::npos) {
        out.localPart.assign(address);
        return out;
    }
    out.localPart.assign(address.substr(0, at));
    out.domain.assign(address.substr(at + 1));
    out.hasDomain = true;
    return out;
}

// The output is cleared first, so a reused MailPath keeps nothing from an earlier call. On
// kMalformed the text fields stay empty, though bracketed may already be set.
PathStatus ParsePath(std::string_view argument, MailPath& out) {
    out.localPart.clear();
    out.domain.clear();
    out.address.clear();
    out.hasDomain = false;
    out.bracketed = false;

    size_t start = 0;
    while (start < argument.size() && IsBlank(argument[start])) {
        ++start;
    }
    argument.remove_prefix(start);
    std::string_view path, rest;
    if (!argument.empty() && argument.front() == '<') {
        size_t close = argument.find('>');
        if (close == std::string_view::npos) {
            return PathStatus::kMalformed;
        }
        out.bracketed = true;
        path = argument.substr(1, close - 1);
        rest = argument.substr(close + 1);
    } else {
        size_t end = 0;
        while (end < argument.size() && !IsBlank(argument[end])) {
            ++end;
        }
        path = argument.substr(0, end);
        rest = argument.substr(end);
    }
    if (!AreParameters(rest)) {
        return PathStatus::kMalformed;
    }
    // Both "<>" and an empty argument end here with an empty address; bracketed tells them apart.
    // Testing before the route is skipped makes "<@a:>" malformed instead of an empty path.
    if (path.empty()) {
        return PathStatus::kNoDomain;
    }
    if (path.front() == '@' && !SkipSourceRoute(path)) {
        return PathStatus::kMalformed;
    }
    // Measured after the route is gone, so hops don't count towards the limit.
    if (path.size() > kMaxAddressText) {
        return PathStatus::kMalformed;
    }
    // The first '@' is enough: neither half may contain another, so "a@b@c" fails the domain
    // check.
    size_t at = path.find('@');
    if (at == std::string_view::npos) {
        if (!IsLocalPart(path)) {
            return PathStatus::kMalformed;
        }
        out.localPart.assign(path);
        out.address.assign(path);
        return PathStatus::kNoDomain;
    }
    std::string_view localPart = path.substr(0, at);
    std::string_view domain = path.substr(at + 1);
    if (!IsLocalPart(localPart) || !IsDomain(domain)) {
        return PathStatus::kMalformed;
    }
    out.localPart.assign(localPart);
    out.domain.assign(domain);
    out.address.assign(path);
    out.hasDomain = true;
    return PathStatus::kAddress;
}

// An empty localDomain accepts every domain.
bool IsLocalDomain(std::string_view domain, std::string_view localDomain) {
    return localDomain.empty() || EqualsIgnoreCase(domain, localDomain);
}

bool IsAccountName(std::string_view localPart, const UserList* users) {
    if (users == nullptr || localPart.empty()) {
        return false;
    }
    return std::any_of(users->begin(), users->end(),
                       [&](const std::string& name) { return EqualsIgnoreCase(name, localPart); });
}

// A bare name such as "bob" is never local here, even when localDomain is empty, because hasDomain
// is required.
bool IsLocalAccountAddress(std::string_view address, std::string_view localDomain,
                           const UserList* users) {
    MailAddress parts = SplitAddress(address);
    return parts.hasDomain && IsLocalDomain(parts.domain, localDomain) &&
           IsAccountName(parts.localPart, users);
}
