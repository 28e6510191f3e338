// DKIM signing (RFC 6376, with RFC 8463's ed25519-sha256) of the mail this
// site relays: relaxed/relaxed canonicalisation, the signed header set
// below with From signed once more than it occurs (so no From can be
// added), the signature as a field put in front of the message on the wire.
// The spool file itself is never changed.
//
// The message is the body file as the relaying sends it: its stored end
// line "." CR LF is not part of it (when it follows a CR LF or stands
// alone, as the dot-stuffer reads it). A bare LF ends a line as CR LF
// does, as receivers read it.
//
// Settings ([dkim] in config.ini, read at start): `selector` and `key` (a
// PEM file) for every local domain; `selector.<domain>` and `key.<domain>`
// for one domain, either of them alone falling back to the other's
// general value. A domain without a key in effect is not signed.
//
// Lives in core, not delivery: the site holds the loaded keys for the
// whole service, and the service's switches print the records to publish.
// Thread safety: a CDkimSigner is immutable once built and signs from
// several threads at once; a CDkimScan belongs to one thread.
// Errors: results with a reason, never raised. Limits: the header fields
// that are signed are kept up to kMaxSignedHeaderBytes in all; a message
// with more, or with a header line longer than that, goes unsigned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/crypto.h"

// Far above any real message's header (the signed fields are a dozen
// lines), small enough that the scan's memory stays bounded.
constexpr size_t kMaxSignedHeaderBytes = 64 * 1024;

// The header fields signed, in the order the signature lists them.
constexpr std::string_view kDkimSignedFields[] = {
    "from",         "to",           "cc",       "subject",     "date",      "message-id",
    "mime-version", "content-type", "reply-to", "in-reply-to", "references"};

// RFC 6376 3.4.2, one header field: "name:value" CR LF with the name
// lowercased, the value unfolded, runs of blanks made one space, and blanks
// at either end of the value removed. `field` is the raw field (name,
// colon, value, continuation lines, line ends).
std::string RelaxedHeaderField(std::string_view field);

// RFC 6376 3.4.4 over a stream: runs of blanks within a line become one
// space, blanks at a line's end go, empty lines at the end of the body go,
// and a body that does not end with a line end gets one.
class CRelaxedBody {
  public:
    // Appends the canonical form of what it can tell so far to `out`.
    void Feed(std::string_view bytes, std::string& out);
    void Finish(std::string& out);

  private:
    void Content(char c, std::string& out);
    bool blank = false;  // blanks pending within the line
    bool cr = false;     // a CR pending: a line end if LF follows
    bool lineHasContent = false;
    size_t emptyLines = 0;  // held back: they count only if content follows
};

// One pass over a message: the body's hash and the header fields that are
// signed, kept raw.
class CDkimScan {
  public:
    void Feed(std::string_view bytes);
    void Finish();
    // False when the header was too large to sign (see the limits above).
    bool Usable() const { return usable; }
    // SHA-256 of the canonical body. REQUIRES: Finish.
    const std::string& BodyHash() const { return bodyHash; }
    // The signed fields in the message's order: lowercased name, raw text.
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields; }
    // The domain of the first From field's address, lowercased; empty
    // when it has none.
    std::string FromDomain() const;

  private:
    void HeaderLine(std::string_view line);
    void Body(std::string_view bytes);

    bool inHeader = true;
    bool usable = true;
    bool keeping = false;  // the field being read is a signed one
    size_t kept = 0;
    std::string line;  // the header line being read
    std::vector<std::pair<std::string, std::string>> fields;
    CRelaxedBody body;
    CSha256 hash;
    std::string canonical;  // scratch for the body's canonical form
    std::string bodyHash;
};

// One domain's selector and key.
struct DkimDomainKey {
    std::string domain;  // lowercased; empty for the general key
    std::string selector;
    std::shared_ptr<const CSigningKey> key;
};

// The whole "DKIM-Signature: ..." field with its CR LF, for `domain`
// under `key`, signed at `unixTime`; nothing when the key failed to sign.
std::optional<std::string> DkimSignatureField(const CDkimScan& scan, const DkimDomainKey& key,
                                              int64_t unixTime);

// The TXT record's text for a key: "v=DKIM1; k=rsa; p=...".
std::string DkimRecordText(const CSigningKey& key);
// A TXT record's text as zone files write it: quoted strings of at most
// 255 bytes each (RFC 1035 3.3), separated by blanks.
std::string QuotedTxtStrings(std::string_view text);

// The [dkim] settings for one domain, from config.ini's text: the
// selector and key path in effect (empty path: none).
struct DkimSetting {
    std::string selector;
    std::string keyPath;
};
DkimSetting DkimSettingFor(std::string_view configText, std::string_view domain);
// The general [dkim] selector and key.
DkimSetting DkimGeneralSetting(std::string_view configText);

class CDkimSigner {
  public:
    // `general` may have no key; `perDomain` by lowercased domain.
    CDkimSigner(DkimDomainKey general, std::map<std::string, DkimDomainKey> perDomain);
    // The key for a local domain: its own, else the general one; null when
    // neither has a key.
    const DkimDomainKey* KeyFor(std::string_view domain) const;
    bool Empty() const;

  private:
    DkimDomainKey general;
    std::map<std::string, DkimDomainKey> perDomain;
};

// What loading the keys at start found.
struct DkimLoad {
    // Null when no domain has a key in effect.
    std::shared_ptr<const CDkimSigner> signer;
    // Lines for the event log: keys refused for their permissions (those
    // domains go unsigned; errors) and what is signed with what.
    struct Note {
        std::string text;
        bool isError;
    };
    std::vector<Note> notes;
    // Set when a configured key cannot be loaded: the start fails, naming
    // the file, as with a broken TLS key.
    std::string fatal;
};
// Loads the general key and each local domain's own, each file once.
// A key file that its group or others may read is refused.
DkimLoad LoadDkimKeys(std::string_view configText, const std::vector<std::string>& localDomains);

// The domain a relayed message is signed for: the From field's domain
// when it is local, else the return path's when it is; empty for neither.
std::string DkimSigningDomain(const CDkimScan& scan, std::string_view returnPath,
                              const std::function<bool(std::string_view)>& isLocalDomain);

// The signature field for a body file in the spool, in one streaming pass
// over it; nothing when the message goes unsigned, with `why` saying why
// for the event log (empty when it is simply not this site's to sign: no
// local domain, or no key for it).
std::optional<std::string> SignBodyFile(const std::string& bodyPath, const CDkimSigner& signer,
                                        std::string_view returnPath,
                                        const std::function<bool(std::string_view)>& isLocalDomain,
                                        int64_t unixTime, std::string& why);
