#include "core/address.h"

#include <algorithm>

int DomainOf(std::string_view text, std::string& out) {
    size_t at = text.find('@');
    if (at == std::string_view::npos) {
        return 0;
    }
    std::string_view domain = text.substr(at + 1);
    size_t close = domain.find('>');
    if (close != std::string_view::npos) {
        domain = domain.substr(0, close);
    }
    out.assign(domain);
    return 1;
}

int LocalPartOf(std::string_view text, std::string& out) {
    size_t open = text.find('<');
    if (open == std::string_view::npos) {
        return 0;
    }
    std::string_view rest = text.substr(open + 1);
    size_t at = rest.find('@');
    if (at == std::string_view::npos) {
        return 0;
    }
    out.assign(rest.substr(0, at));
    return 1;
}

static char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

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

bool IsLocalAccountAddress(std::string_view address, std::string_view localDomain,
                           const UserList* users) {
    size_t at = address.find('@');
    if (at == std::string_view::npos) {
        return false;
    }
    return IsLocalDomain(address.substr(at + 1), localDomain) &&
           IsAccountName(address.substr(0, at), users);
}
