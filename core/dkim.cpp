/*
 * Signs relayed mail in one pass over its body file. SignBodyFile streams the file through a
 * CDkimScan, which parts header from body, keeps the raw fields to sign and hashes the canonical
 * body; the hash exists only after the scan's Finish. DkimSigningDomain then picks the domain,
 * CDkimSigner::KeyFor the key, and DkimSignatureField signs the canonical fields and builds the
 * new one. The signer comes from LoadDkimKeys, which reads the settings and loads the key files.
 */
#include "core/dkim.h"

#include <algorithm>
#include <set>

#include "core/address.h"
#include "platform/ascii.h"
#include "platform/fileattr.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace {

// Longest selector or key path read from config.ini.
constexpr size_t kSettingValueSize = 4096;
// The body file is read in pieces of this size.
constexpr size_t kReadPieceSize = 64 * 1024;
// The base64 signature is cut into lines of this length on the wire, and
// the signed names' list folded before RFC 5322's 78 characters a line.
constexpr size_t kSignatureLineLength = 72;
// Counted without the CR LF and with the leading tab as one character.
constexpr size_t kFieldLineLength = 76;
// RFC 1035 3.3: one character-string holds at most 255 bytes.
constexpr size_t kTxtStringLength = 255;
// Group and others: a key they may read is no secret.
constexpr unsigned kGroupOrOthersRead = 0044;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string Lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = platform::AsciiLower(c);
    }
    return out;
}

bool IsSignedName(std::string_view lowered) {
    return std::find(std::begin(kDkimSignedFields), std::end(kDkimSignedFields), lowered) !=
           std::end(kDkimSignedFields);
}

// The address in a From value: within its last "<...>", else the first
// word holding "@", comments left out.
std::string AddressIn(std::string_view value) {
    size_t open = value.rfind('<');
    if (open != std::string_view::npos) {
        size_t close = value.find('>', open);
        return std::string(value.substr(
            open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
    }
    std::string plain;
    int depth = 0;
    for (char c : value) {
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            plain += c;
        }
    }
    size_t at = plain.find('@');
    if (at == std::string::npos) {
        return std::string();
    }
    size_t start = plain.find_last_of(" \t\r\n,:;", at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = plain.find_first_of(" \t\r\n,;", at);
    return plain.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// "Subject : Hi\r\n\t there \r\n" becomes "subject:Hi there\r\n". A field without a colon is taken
// as a name with an empty value.
std::string RelaxedHeaderField(std::string_view field) {
    size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && IsBlank(name.back())) {
        name.remove_suffix(1);
    }
    std::string out = Lowered(name);
    out += ':';
    if (colon == std::string_view::npos) {
        return out + "\r\n";
    }
    std::string value;
    bool blank = false;
    std::string_view rest = field.substr(colon + 1);
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        // Unfolding: line ends go, the blanks after them stay blanks.
        if (c == '\n' || (c == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n')) {
            continue;
        }
        if (IsBlank(c)) {
            blank = true;
            continue;
        }
        // Blanks are only remembered until text follows, which drops those at the end; the test
        // for an empty value drops those at the start.
        if (blank && !value.empty()) {
            value += ' ';
        }
        blank = false;
        value += c;
    }
    return out + value + "\r\n";
}

// Writes one character of text after settling what was held back before it. The empty lines must
// go out ahead of the blank, because the blank belongs to the line that this character is on.
void CRelaxedBody::Content(char c, std::string& out) {
    out.append(2 * emptyLines, '\0');
    // Overwrites the zero bytes just appended: two empty lines add four bytes, filled as CR LF CR
    // LF.
    for (size_t i = out.size() - 2 * emptyLines; i < out.size(); i += 2) {
        out[i] = '\r';
        out[i + 1] = '\n';
    }
    emptyLines = 0;
    if (blank) {
        out += ' ';
        blank = false;
    }
    out += c;
    lineHasContent = true;
}

// "a \t b \r\n\r\n\r\nc" gives "a b\r\n\r\n\r\nc": the two empty lines are counted and written
// only when the c arrives. What is undecided stays in the members, so a piece may end anywhere,
// even between a CR and its LF, without changing the result.
void CRelaxedBody::Feed(std::string_view bytes, std::string& out) {
    for (char c : bytes) {
        if (cr) {
            cr = false;
            if (c != '\n') {
                Content('\r', out);  // a bare CR is text
            }
        }
        if (c == '\r') {
            cr = true;
        } else if (c == '\n') {
            // Dropping the pending blanks here also makes a line of nothing but blanks count as
            // empty.
            blank = false;
            if (lineHasContent) {
                out += "\r\n";
                lineHasContent = false;
            } else {
                ++emptyLines;
            }
        } else if (IsBlank(c)) {
            blank = true;
        } else {
            Content(c, out);
        }
    }
}

// Settles what only the end can decide: a last CR is text, an open line gets its CR LF, and
// held-back empty lines are dropped. A body of nothing but empty lines therefore gives no bytes at
// all.
void CRelaxedBody::Finish(std::string& out) {
    if (cr) {
        cr = false;
        Content('\r', out);
    }
    if (lineHasContent) {
        out += "\r\n";
        lineHasContent = false;
    }
    blank = false;
    emptyLines = 0;
}

// The canonicaliser appends, so the scratch string is emptied first; otherwise earlier pieces
// would be hashed again.
void CDkimScan::Body(std::string_view bytes) {
    canonical.clear();
    body.Feed(bytes, canonical);
    hash.Update(canonical);
}

// Takes one whole line with its line end, which only the last line of a message may lack. The
// tests use the bare line, but the raw text is what is kept, since canonicalisation happens at
// signing.
void CDkimScan::HeaderLine(std::string_view text) {
    std::string_view bare = text;
    if (!bare.empty() && bare.back() == '\n') {
        bare.remove_suffix(1);
    }
    if (!bare.empty() && bare.back() == '\r') {
        bare.remove_suffix(1);
    }
    if (bare.empty()) {
        inHeader = false;  // the empty line between header and body
        return;
    }
    // A line of blanks only is a continuation too and does not end the header. It belongs to the
    // field above it, so it is kept only when that field is.
    if (IsBlank(bare.front())) {
        if (keeping) {
            kept += text.size();
            fields.back().second += text;
        }
    } else if (size_t colon = bare.find(':'); colon != std::string_view::npos) {
        std::string_view name = bare.substr(0, colon);
        while (!name.empty() && IsBlank(name.back())) {
            name.remove_suffix(1);
        }
        std::string lowered = Lowered(name);
        // Set for unsigned names as well, so that their continuation lines are not added to the
        // signed field before them.
        keeping = IsSignedName(lowered);
        if (keeping) {
            kept += text.size();
            fields.emplace_back(std::move(lowered), std::string(text));
        }
    } else {
        // Not a header line: the body starts here, as receivers read it.
        inHeader = false;
        Body(text);
        return;
    }
    if (kept > kMaxSignedHeaderBytes) {
        usable = false;
    }
}

// Pieces may cut header lines anywhere: `line` collects bytes until a LF completes it. Once
// HeaderLine has ended the header, the loop stops and the rest of the same piece goes to the body.
void CDkimScan::Feed(std::string_view bytes) {
    while (!bytes.empty() && inHeader) {
        size_t end = bytes.find('\n');
        size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
        line.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // This holds for a line of an unsigned field too. The remaining bytes are then hashed as
        // body, but that hash means nothing, so callers must ask Usable before they sign.
        if (line.size() > kMaxSignedHeaderBytes) {
            usable = false;
            inHeader = false;
            line.clear();
            break;
        }
        if (line.back() == '\n') {
            HeaderLine(line);
            line.clear();
        }
    }
    if (!bytes.empty() && !inHeader) {
        Body(bytes);
    }
}

// Call it once, after the last Feed. A message that ends within its header has its last line taken
// here, and its body is hashed as empty.
void CDkimScan::Finish() {
    if (inHeader && !line.empty()) {
        HeaderLine(line);
        line.clear();
    }
    inHeader = false;
    canonical.clear();
    body.Finish(canonical);
    hash.Update(canonical);
    bodyHash = hash.Final();
}

// The first From field decides alone: when it has no address the result is empty, and a later From
// is not tried.
std::string CDkimScan::FromDomain() const {
    for (const auto& [name, raw] : fields) {
        if (name != "from") {
            continue;
        }
        std::string address = AddressIn(std::string_view(raw).substr(raw.find(':') + 1));
        size_t at = address.rfind('@');
        if (at == std::string::npos) {
            return std::string();
        }
        std::string domain = Lowered(address.substr(at + 1));
        // A trailing dot would keep "example.org." from matching the local domain "example.org".
        while (!domain.empty() && (IsBlank(domain.back()) || domain.back() == '.')) {
            domain.pop_back();
        }
        return domain;
    }
    return std::string();
}

// REQUIRES: the scan is finished and usable. The order of the names in h= must match the order in
// which the fields are joined for signing, so one loop builds both.
std::optional<std::string> DkimSignatureField(const CDkimScan& scan, const DkimDomainKey& key,
                                              int64_t unixTime) {
    if (!key.key) {
        return std::nullopt;
    }
    // Each name once per field it has, matched from the bottom up (RFC
    // 6376 5.4.2); From once more, matching nothing, so that a From added
    // on the way breaks the signature.
    std::string names;
    std::string signedText;
    for (std::string_view name : kDkimSignedFields) {
        std::vector<const std::string*> found;
        for (const auto& field : scan.Fields()) {
            if (field.first == name) {
                found.push_back(&field.second);
            }
        }
        // One From and two To fields give "from:from:to:to", with the lower To signed before the
        // upper. A name other than From that does not occur is not listed.
        size_t listed = found.size() + (name == "from" ? 1 : 0);
        for (size_t i = 0; i < listed; ++i) {
            names += (names.empty() ? "" : ":") + std::string(name);
            if (i < found.size()) {
                signedText += RelaxedHeaderField(*found[found.size() - 1 - i]);
            }
        }
    }
    const bool rsa = key.key->GetAlgorithm() == CSigningKey::Algorithm::kRsa;
    std::string field = "DKIM-Signature: v=1; a=";
    field += rsa ? "rsa-sha256" : "ed25519-sha256";
    field += "; c=relaxed/relaxed;\r\n\td=" + key.domain + "; s=" + key.selector +
             "; t=" + std::to_string(unixTime) + ";\r\n\th=";
    // The list is folded before a colon (RFC 6376 3.5 allows FWS there).
    size_t lineLength = 3;
    // From the second round on `at` stands on a colon, so each piece is ":name" and a fold falls
    // before the colon. The line starts at 3 for the tab and "h=", and the 1 added in the test
    // leaves room for the closing semicolon.
    for (size_t at = 0; at < names.size();) {
        size_t next = names.find(':', at + 1);
        std::string_view name = std::string_view(names).substr(at, next - at);
        if (lineLength + name.size() + 1 > kFieldLineLength) {
            field += "\r\n\t";
            lineLength = 1;
        }
        field += name;
        lineLength += name.size();
        at = next == std::string::npos ? names.size() : next;
    }
    field += ";\r\n\tbh=" + Base64Of(scan.BodyHash()) + ";\r\n\tb=";
    // The signature covers its own field with b= empty, without a line end.
    std::string own = RelaxedHeaderField(field);
    own.resize(own.size() - 2);
    signedText += own;
    // RFC 8463 3: Ed25519 signs the SHA-256 digest of what RSA signs whole.
    std::optional<std::string> signature =
        key.key->Sign(rsa ? std::string_view(signedText) : Sha256(signedText));
    if (!signature) {
        return std::nullopt;
    }
    std::string b = Base64Of(*signature);
    // The value goes on the end of the text that was just signed, which is why b= must be the last
    // tag. A 256-byte signature has 344 base64 characters: four lines of 72 and one of 56.
    for (size_t at = 0; at < b.size(); at += kSignatureLineLength) {
        field += (at == 0 ? "" : "\r\n\t ") + b.substr(at, kSignatureLineLength);
    }
    return field + "\r\n";
}

std::string DkimRecordText(const CSigningKey& key) {
    return std::string("v=DKIM1; k=") +
           (key.GetAlgorithm() == CSigningKey::Algorithm::kRsa ? "rsa" : "ed25519") +
           "; p=" + Base64Of(key.PublicKeyForDns());
}

// A text of 400 bytes becomes strings of 255 and 145 bytes. The loop runs at least once, so an
// empty text gives one empty pair of quotes. Nothing is escaped, so the text must hold no quote or
// backslash.
std::string QuotedTxtStrings(std::string_view text) {
    std::string out;
    do {
        std::string_view piece = text.substr(0, kTxtStringLength);
        text.remove_prefix(piece.size());
        out += (out.empty() ? "\"" : " \"") + std::string(piece) + "\"";
    } while (!text.empty());
    return out;
}

DkimSetting DkimGeneralSetting(std::string_view configText) {
    return {platform::ProfileLookup(configText, "dkim", "selector", "", kSettingValueSize),
            platform::ProfileLookup(configText, "dkim", "key", "", kSettingValueSize)};
}

// Selector and key fall back separately: with only "key.example.org" set for a domain, its own key
// is used under the general selector.
DkimSetting DkimSettingFor(std::string_view configText, std::string_view domain) {
    DkimSetting general = DkimGeneralSetting(configText);
    std::string suffix = "." + Lowered(domain);
    DkimSetting own{
        platform::ProfileLookup(configText, "dkim", "selector" + suffix, "", kSettingValueSize),
        platform::ProfileLookup(configText, "dkim", "key" + suffix, "", kSettingValueSize)};
    return {own.selector.empty() ? general.selector : own.selector,
            own.keyPath.empty() ? general.keyPath : own.keyPath};
}

CDkimSigner::CDkimSigner(DkimDomainKey general, std::map<std::string, DkimDomainKey> perDomain)
    : general(std::move(general)), perDomain(std::move(perDomain)) {}

// An entry without a key ends the search: a domain whose own key was refused goes unsigned and is
// not signed with the general key. The pointer leads into this object and is valid only as long as
// it lives.
const DkimDomainKey* CDkimSigner::KeyFor(std::string_view domain) const {
    auto it = perDomain.find(Lowered(domain));
    if (it != perDomain.end()) {
        return it->second.key ? &it->second : nullptr;
    }
    return general.key ? &general : nullptr;
}

bool CDkimSigner::Empty() const {
    if (general.key) {
        return false;
    }
    return std::none_of(perDomain.begin(), perDomain.end(),
                        [](const auto& entry) { return entry.second.key != nullptr; });
}

// Loading goes on after a fatal error, but only the first one is kept. A refused key is not fatal:
// it leaves a note and an entry without a key.
DkimLoad LoadDkimKeys(std::string_view configText, const std::vector<std::string>& localDomains) {
    DkimLoad load;
    // Each file once: one key often serves every domain.
    std::map<std::string, std::shared_ptr<const CSigningKey>> loaded;
    std::set<std::string> refused;
    auto keyAt = [&](const std::string& path) -> std::shared_ptr<const CSigningKey> {
        if (auto it = loaded.find(path); it != loaded.end()) {
            return it->second;
        }
        std::shared_ptr<const CSigningKey> key;
        // Without a mode, as when the file cannot be examined, loading is still tried, so the
        // failure is reported with the loader's own reason.
        std::optional<unsigned> mode = platform::FileMode(path);
        if (mode && (*mode & kGroupOrOthersRead) != 0) {
            if (refused.insert(path).second) {
                load.notes.push_back({"The DKIM key " + path +
                                          " may be read by its group or by others, so it is no "
                                          "secret: it is not used, and mail it would sign goes "
                                          "unsigned (chmod 600 it, or make a new key)",
                                      true});
            }
        } else {
            std::string error;
            key = CSigningKey::Load(path, error);
            if (!key && load.fatal.empty()) {
                load.fatal = "the DKIM key " + path + " " + error;
            }
        }
        // A null result is remembered too, so a bad file shared by several domains is not tried
        // again for each.
        loaded[path] = key;
        return key;
    };
    // Gives an entry even when no key results, so that each local domain gets its place in the
    // signer's map. A selector without a key path is no error; a key path without a selector is.
    auto entry = [&](const std::string& domain, const DkimSetting& setting) {
        DkimDomainKey out{Lowered(domain), setting.selector, nullptr};
        if (setting.keyPath.empty()) {
            return out;
        }
        if (setting.selector.empty()) {
            if (load.fatal.empty()) {
                load.fatal = "[dkim] key " + setting.keyPath + " has no selector: set [dkim] " +
                             "selector" + (domain.empty() ? "" : " or selector." + domain);
            }
            return out;
        }
        out.key = keyAt(setting.keyPath);
        return out;
    };
    DkimDomainKey general = entry("", DkimGeneralSetting(configText));
    std::map<std::string, DkimDomainKey> perDomain;
    std::string described;
    for (const std::string& domain : localDomains) {
        DkimDomainKey own = entry(domain, DkimSettingFor(configText, domain));
        if (own.key) {
            described += (described.empty() ? "" : ", ") + own.domain + " (selector " +
                         own.selector + ", " +
                         (own.key->GetAlgorithm() == CSigningKey::Algorithm::kRsa
                              ? "rsa-sha256 " + std::to_string(own.key->Bits()) + " bits"
                              : std::string("ed25519-sha256")) +
                         ")";
        }
        // std::move only casts here; the move happens in the assignment, after the index has read
        // own.domain.
        perDomain[own.domain] = std::move(own);
    }
    // With a fatal error no signer is handed out, even if other keys loaded well; notes gathered
    // so far stay in the result.
    if (!load.fatal.empty()) {
        return load;
    }
    auto signer = std::make_shared<const CDkimSigner>(std::move(general), std::move(perDomain));
    if (!signer->Empty()) {
        load.signer = signer;
        load.notes.push_back(
            {"DKIM signs relayed mail from " +
                 (described.empty() ? std::string("every local domain") : described),
             false});
    }
    return load;
}

// From comes first because receivers compare the signing domain with it for DMARC. The return path
// helps when From names a foreign domain or none; an empty one, as bounces have, gives no domain.
std::string DkimSigningDomain(const CDkimScan& scan, std::string_view returnPath,
                              const std::function<bool(std::string_view)>& isLocalDomain) {
    std::string from = scan.FromDomain();
    if (!from.empty() && isLocalDomain(from)) {
        return from;
    }
    MailAddress sender = SplitAddress(std::string(returnPath));
    if (sender.hasDomain && !sender.domain.empty() && isLocalDomain(sender.domain)) {
        return Lowered(sender.domain);
    }
    return std::string();
}

std::optional<std::string> SignBodyFile(const std::string& bodyPath, const CDkimSigner& signer,
                                        std::string_view returnPath,
                                        const std::function<bool(std::string_view)>& isLocalDomain,
                                        int64_t unixTime, std::string& why) {
    why.clear();
    platform::File file;
    if (!file.Open(bodyPath, platform::File::Mode::kRead)) {
        why = "the message cannot be read";
        return std::nullopt;
    }
    // The last three bytes are held back: the stored end line is no part
    // of the message when it follows a line end or stands alone.
    CDkimScan scan;
    std::string piece(kReadPieceSize, '\0');
    std::string held;
    bool fedAny = false;
    std::string tail;  // the last two bytes fed
    for (;;) {
        long n = file.Read(piece.data(), piece.size());
        if (n < 0) {
            why = "the message cannot be read";
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        held.append(piece.data(), static_cast<size_t>(n));
        // Bytes are released only when more than three are held, so the end line is still whole in
        // `held` when the file ends, however the reads fall.
        if (held.size() > 3) {
            std::string_view out(held.data(), held.size() - 3);
            scan.Feed(out);
            fedAny = true;
            // A read may release a single byte, so the new bytes are joined to the old tail and
            // then cut to two.
            tail += out.substr(out.size() > 2 ? out.size() - 2 : 0);
            tail.erase(0, tail.size() > 2 ? tail.size() - 2 : 0);
            held.erase(0, held.size() - 3);
        }
    }
    // "Hi\r\n.\r\n" feeds "Hi\r\n" and drops the held end line. In "Hi.\r\n" the same three bytes
    // are held, but the tail is "Hi", so the dot is text and is fed. A file of just ".\r\n" has
    // fed nothing and counts as an empty message.
    if (held != ".\r\n" || (fedAny && tail != "\r\n")) {
        scan.Feed(held);
    }
    scan.Finish();
    if (!scan.Usable()) {
        why = "its header is too large to sign";
        return std::nullopt;
    }
    std::string domain = DkimSigningDomain(scan, returnPath, isLocalDomain);
    const DkimDomainKey* found = domain.empty() ? nullptr : signer.KeyFor(domain);
    // `why` stays empty here, which tells the caller that the message is simply not signed, not
    // that signing failed.
    if (found == nullptr) {
        return std::nullopt;
    }
    DkimDomainKey key = *found;
    // The general key's entry has an empty domain, so d= must be filled in on a copy; the signer
    // itself is shared and const.
    key.domain = domain;
    std::optional<std::string> field = DkimSignatureField(scan, key, unixTime);
    if (!field) {
        why = "the key failed to sign";
    }
    return field;
}
