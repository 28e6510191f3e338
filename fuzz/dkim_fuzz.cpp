// DKIM's reading of a message on arbitrary bytes (what any sender can put
// into a spool file): the scan fed in pieces whose sizes the input's first
// byte chooses must give the same body hash and the same signed fields as
// the scan fed whole, the kept fields stay within their bound, and each
// kept field's canonical form is one line: "name:value" CR LF, with no
// LF inside.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/dkim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t step = 1 + data[0] % 17;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    CDkimScan whole;
    whole.Feed(text);
    whole.Finish();
    CDkimScan pieces;
    for (size_t at = 0; at < text.size(); at += step) {
        pieces.Feed(text.substr(at, step));
    }
    pieces.Finish();

    if (whole.BodyHash() != pieces.BodyHash() || whole.Fields() != pieces.Fields() ||
        whole.Usable() != pieces.Usable() || whole.FromDomain() != pieces.FromDomain()) {
        abort();
    }
    size_t kept = 0;
    for (const auto& [name, raw] : whole.Fields()) {
        kept += raw.size();
        std::string canonical = RelaxedHeaderField(raw);
        std::string_view line(canonical);
        // Unfolded: no LF but the last (a bare CR stays text, as verifiers
        // read it).
        if (!line.ends_with("\r\n") ||
            line.substr(0, line.size() - 2).find('\n') != std::string_view::npos) {
            abort();
        }
        if (!line.starts_with(name + ":")) {
            abort();
        }
    }
    // The bound may be passed by the one field that crossed it, which
    // makes the message unusable.
    if (whole.Usable() && kept > kMaxSignedHeaderBytes) {
        abort();
    }
    return 0;
}
