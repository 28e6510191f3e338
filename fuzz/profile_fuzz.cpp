// The private-profile reader and writer on arbitrary file texts.
//
// Input: a section, a key, a value, a second section and key, a size, and
// the rest as the file's text. Checks: a lookup keeps to the caller's size;
// a value written is read back as the reading rules give it (blanks around
// it trimmed, one pair of quotes stripped); and a write changes no other
// pair. Names are checked as the service writes them: no line break, no
// blanks around them, a key without "=" that does not begin a comment or a
// section line, a section without "]".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "platform/profile.h"

namespace {

constexpr std::string_view kDefault = "\x01missing";
constexpr size_t kWhole = 1 << 20;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool HasBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool IsPlainName(std::string_view name) {
    return !name.empty() && !HasBreak(name) && Trim(name) == name;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        x = static_cast<char>((x >= 'A' && x <= 'Z') ? x - 'A' + 'a' : x);
        y = static_cast<char>((y >= 'A' && y <= 'Z') ? y - 'A' + 'a' : y);
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string section = in.ConsumeRandomLengthString(32);
    std::string key = in.ConsumeRandomLengthString(32);
    std::string value = in.ConsumeRandomLengthString(64);
    std::string otherSection = in.ConsumeRandomLengthString(32);
    std::string otherKey = in.ConsumeRandomLengthString(32);
    size_t cut = in.ConsumeIntegralInRange<size_t>(0, 300);
    std::string text = in.ConsumeRemainingBytesAsString();

    std::string found = platform::ProfileLookup(text, section, key, kDefault, cut);
    if (cut == 0 ? !found.empty() : found.size() > cut - 1) {
        fuzzutil::Fail("a lookup longer than the caller's size");
    }
    platform::ProfileLookupInt(text, section, key, -7);

    if (!IsPlainName(section) || section.find(']') != std::string::npos || !IsPlainName(key) ||
        key.find('=') != std::string::npos || key.front() == ';' || key.front() == '[' ||
        HasBreak(value)) {
        return 0;
    }
    std::string written = platform::ProfileUpdate(text, section, key, value);
    std::string_view expected = Trim(value);
    if (expected.size() >= 2 && expected.front() == '"' && expected.back() == '"') {
        expected = expected.substr(1, expected.size() - 2);
    }
    if (platform::ProfileLookup(written, section, key, kDefault, kWhole) != expected) {
        fuzzutil::Fail("a value written is not read back");
    }
    if (!(EqualIgnoringCase(otherSection, section) && EqualIgnoringCase(otherKey, key)) &&
        platform::ProfileLookup(written, otherSection, otherKey, kDefault, kWhole) !=
            platform::ProfileLookup(text, otherSection, otherKey, kDefault, kWhole)) {
        fuzzutil::Fail("a write changed another pair");
    }
    // Writing the same value again changes nothing.
    if (platform::ProfileUpdate(written, section, key, value) != written) {
        fuzzutil::Fail("a second write of the same value changed the file");
    }
    return 0;
}
