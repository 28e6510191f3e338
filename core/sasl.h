// SASL for SMTP AUTH (RFC 4954) and POP3 AUTH (RFC 5034): the PLAIN
// (RFC 4616) and LOGIN mechanisms over base64 (RFC 4648), as a small state
// machine that each service drives with its own framing ("334 " or "+ "
// before a challenge, its own replies after).
//
// The exchange only decodes: it never checks a password. The service turns
// the identity into an account with ResolveSaslAccount and asks PAM. Every
// copy of the password the exchange holds is wiped when it is destroyed or
// starts again.
//
// Thread safety: an exchange belongs to one session; the free functions are
// pure. Errors: a line that is not base64, too long, or not the
// mechanism's form ends the exchange with kMalformed; "*" ends it with
// kCancelled. Limits: lines of at most kMaxSaslLineLength bytes; user names
// and passwords of at most kMaxSaslCredentialLength bytes (checked by
// ResolveSaslAccount).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The mechanisms offered; kUnknown for any other name.
enum class SaslMechanism { kUnknown, kPlain, kLogin };

// A mechanism name, ASCII case ignored.
SaslMechanism ParseSaslMechanism(std::string_view name);

// RFC 4954 asks servers to take AUTH lines of 12288 octets; credentials of
// 129 bytes each fit in a fraction of that, so longer lines are hostile.
constexpr size_t kMaxSaslLineLength = 12288;
// Longest user name and password: the account buffers hold 129 characters.
constexpr size_t kMaxSaslCredentialLength = 129;

// Strict base64: the standard alphabet, padding to a multiple of four, no
// blanks. False (and `out` unspecified) for anything else.
bool DecodeBase64(std::string_view text, std::string& out);
std::string EncodeBase64(std::string_view bytes);

class CSaslExchange {
  public:
    enum class Step {
        kChallenge,  // send Challenge() (base64, may be empty), then Continue
        kDone,       // User(), Password() and AuthorizationId() are set
        kCancelled,  // the client sent "*"
        kMalformed,  // not base64, too long, or not the mechanism's form
    };

    CSaslExchange() = default;
    CSaslExchange(const CSaslExchange&) = delete;
    CSaslExchange& operator=(const CSaslExchange&) = delete;
    ~CSaslExchange();

    // A new exchange. initialResponse: the command's argument after the
    // mechanism, nullopt when there is none; "=" is an empty response.
    // REQUIRES: mechanism is not kUnknown.
    Step Start(SaslMechanism mechanism, std::optional<std::string_view> initialResponse);
    // The client's answer to the last challenge, without its CR LF.
    Step Continue(std::string_view line);

    const std::string& Challenge() const { return challenge; }
    const std::string& User() const { return user; }
    const std::string& Password() const { return password; }
    // PLAIN's authorisation identity; empty when the client named none.
    const std::string& AuthorizationId() const { return authorizationId; }

  private:
    enum class Wanted { kNothing, kPlainResponse, kLoginUser, kLoginPassword };

    Step Take(std::string_view response);  // a response that is not "*"
    Step TakePlain(const std::string& decoded);
    void Clear();

    Wanted wanted = Wanted::kNothing;
    std::string challenge;
    std::string user;
    std::string password;
    std::string authorizationId;
};

// Whether a domain is one of this site's local domains (ASCII case ignored).
using LocalDomainTest = std::function<bool(std::string_view domain)>;

// The account a finished exchange names: its user name as the account
// database has it, or "name@domain" with a local domain. False for a name
// or password that is empty, too long or holds control bytes, for an
// authorisation identity other than the user's own (this server lets
// nobody act for another), and for a foreign domain. The caller still
// checks that the account is one that receives mail, and the password.
bool ResolveSaslAccount(const CSaslExchange& exchange, const LocalDomainTest& isLocalDomain,
                        std::string& account);
