// ASCII case folding: the one rule for every layer. "A".."Z" fold to
// "a".."z", every other byte stays as it is, and the locale never counts.
// The address toolkit (core/address.h) builds on it; the layers below core
// use it directly for INI names and DNS names. Pure, thread-safe.
#pragma once

#include <algorithm>
#include <string_view>

namespace platform {

constexpr char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

}  // namespace platform
