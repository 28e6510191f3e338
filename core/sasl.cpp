/*
 * Reads the base64 lines of a PLAIN or LOGIN exchange into a user name, a password and, for PLAIN,
 * an authorisation identity, then turns these into a local account name. Start and Continue pass
 * the client's text to Take, which decodes it and acts on `wanted`, the record of what the client
 * owes next. PLAIN finishes after one response, LOGIN after two with the password prompt between
 * them. A response that fails to decode or parse clears the exchange, so ResolveSaslAccount
 * belongs after kDone.
 */
#include "core/sasl.h"

#include "core/address.h"
#include "platform/wipe.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The fixed prompts of LOGIN, "Username:" and "Password:", which clients
// ignore but expect.
constexpr std::string_view kLoginUserPrompt = "VXNlcm5hbWU6";
constexpr std::string_view kLoginPasswordPrompt = "UGFzc3dvcmQ6";

// The index in the alphabet is the six-bit value: 'A' is 0, 'a' 26, '/' 63. '=' gives -1, which is
// how DecodeBase64 refuses padding in the wrong place.
int ValueOf(char c) {
    size_t at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void Wipe(std::string& text) {
    platform::WipeString(text);
}

bool IsAcceptable(std::string_view text, bool isUserName) {
    if (text.empty() || text.size() > kMaxSaslCredentialLength) {
        return false;
    }
    // Unsigned, so that bytes from 0x80 up (UTF-8 names) do not compare as negative and fall below
    // 0x20. A password may hold control bytes other than NUL.
    for (unsigned char c : text) {
        if (c == '\0' || (isUserName && (c < 0x20 || c == 0x7f))) {
            return false;
        }
    }
    return true;
}

}  // namespace

SaslMechanism ParseSaslMechanism(std::string_view name) {
    if (EqualsIgnoreCase(name, "PLAIN")) {
        return SaslMechanism::kPlain;
    }
    if (EqualsIgnoreCase(name, "LOGIN")) {
        return SaslMechanism::kLogin;
    }
    return SaslMechanism::kUnknown;
}

bool DecodeBase64(std::string_view text, std::string& out) {
    out.clear();
    // Empty text passes and decodes to nothing; Start relies on this for "=".
    if (text.size() % 4 != 0) {
        return false;
    }
    // With the full size reserved, appending never reallocates, so no partial copy of a decoded
    // password stays behind in a freed buffer.
    out.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at < text.size(); at += 4) {
        bool last = at + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text[at + i];
            // Padding only at the end of the last group, at most two.
            if (c == '=' && last && i >= 2 && (i == 3 || text[at + 3] == '=')) {
                v[i] = 0;
                ++padding;
                continue;
            }
            v[i] = ValueOf(c);
            if (v[i] < 0 || padding > 0) {
                return false;
            }
        }
        // Four six-bit values make 24 bits, split into three bytes. "TWE=" gives 19, 22, 4, 0,
        // which is 0x4D6100; with one padding character only "Ma" is written.
        uint32_t group = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                         uint32_t(v[3]);
        out += static_cast<char>(group >> 16);
        if (padding < 2) {
            out += static_cast<char>((group >> 8) & 0xff);
        }
        if (padding < 1) {
            out += static_cast<char>(group & 0xff);
        }
    }
    return true;
}

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t at = 0; at < bytes.size(); at += 3) {
        size_t left = bytes.size() - at;
        // Without the unsigned cast a byte from 0x80 up could sign-extend and spoil the higher
        // bits of the group.
        uint32_t group = uint32_t(static_cast<unsigned char>(bytes[at])) << 16;
        if (left > 1) {
            group |= uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 8;
        }
        if (left > 2) {
            group |= uint32_t(static_cast<unsigned char>(bytes[at + 2]));
        }
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        // One '=' for each byte the last group lacks: "M" alone becomes "TQ==".
        out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return out;
}

CSaslExchange::~CSaslExchange() {
    Clear();
}

void CSaslExchange::Clear() {
    wanted = Wanted::kNothing;
    challenge.clear();
    Wipe(user);
    Wipe(password);
    Wipe(authorizationId);
}

CSaslExchange::Step CSaslExchange::Start(SaslMechanism mechanism,
                                         std::optional<std::string_view> initialResponse) {
    // Drops what an earlier exchange left; LOGIN never sets authorizationId, so an old PLAIN value
    // would otherwise remain.
    Clear();
    switch (mechanism) {
        case SaslMechanism::kPlain:
            wanted = Wanted::kPlainResponse;
            break;
        case SaslMechanism::kLogin:
            wanted = Wanted::kLoginUser;
            break;
        case SaslMechanism::kUnknown:
            return Step::kMalformed;
    }
    if (!initialResponse) {
        challenge = wanted == Wanted::kLoginUser ? kLoginUserPrompt : "";
        return Step::kChallenge;
    }
    // An initial response of "*" is no cancel: "=" stands for an empty one.
    if (*initialResponse == "=") {
        return Take("");
    }
    // Take would accept an empty string as an empty response, so it is refused here.
    if (initialResponse->empty() || *initialResponse == "*") {
        Clear();
        return Step::kMalformed;
    }
    return Take(*initialResponse);
}

CSaslExchange::Step CSaslExchange::Continue(std::string_view line) {
    // Also reached after kDone; the credentials then stay as they are.
    if (wanted == Wanted::kNothing) {
        return Step::kMalformed;
    }
    if (line == "*") {
        Clear();
        return Step::kCancelled;
    }
    return Take(line);
}

CSaslExchange::Step CSaslExchange::Take(std::string_view response) {
    std::string decoded;
    // The limit counts encoded characters and is tested before any decoding. A failed decode may
    // have written part of a credential, hence the wipe.
    if (response.size() > kMaxSaslLineLength || !DecodeBase64(response, decoded)) {
        Wipe(decoded);
        Clear();
        return Step::kMalformed;
    }
    Step step = Step::kMalformed;
    switch (wanted) {
        case Wanted::kPlainResponse:
            step = TakePlain(decoded);
            break;
        case Wanted::kLoginUser:
            // Taken unchecked, even when empty; ResolveSaslAccount judges it later.
            user = decoded;
            wanted = Wanted::kLoginPassword;
            challenge = kLoginPasswordPrompt;
            step = Step::kChallenge;
            break;
        case Wanted::kLoginPassword:
            password = decoded;
            wanted = Wanted::kNothing;
            challenge.clear();
            step = Step::kDone;
            break;
        case Wanted::kNothing:
            break;
    }
    Wipe(decoded);
    if (step == Step::kMalformed) {
        Clear();
    }
    return step;
}

// authzid NUL authcid NUL passwd, exactly two NULs.
CSaslExchange::Step CSaslExchange::TakePlain(const std::string& decoded) {
    size_t first = decoded.find('\0');
    size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
    if (second == std::string::npos || decoded.find('\0', second + 1) != std::string::npos) {
        return Step::kMalformed;
    }
    // "\0bob\0pw" has its NULs at 0 and 4: the identity is empty, the user is the 4 - 0 - 1 = 3
    // bytes "bob", the password "pw".
    authorizationId.assign(decoded, 0, first);
    user.assign(decoded, first + 1, second - first - 1);
    password.assign(decoded, second + 1);
    wanted = Wanted::kNothing;
    challenge.clear();
    return Step::kDone;
}

bool ResolveSaslAccount(const CSaslExchange& exchange, const LocalDomainTest& isLocalDomain,
                        std::string& account) {
    account.clear();
    const std::string& user = exchange.User();
    if (!IsAcceptable(user, true) || !IsAcceptable(exchange.Password(), false)) {
        return false;
    }
    const std::string& authzid = exchange.AuthorizationId();
    if (!authzid.empty() && authzid != user) {
        return false;
    }
    size_t at = user.rfind('@');
    if (at == std::string::npos) {
        account = user;
        return true;
    }
    std::string_view name(user.data(), at);
    std::string_view domain(user.data() + at + 1, user.size() - at - 1);
    // An empty std::function throws when called, so it is tested first and counts as having no
    // local domain.
    if (name.empty() || domain.empty() || !isLocalDomain || !isLocalDomain(domain)) {
        return false;
    }
    account.assign(name);
    return true;
}
