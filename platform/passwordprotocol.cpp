/*
 * Turns password checks and their answers into short byte messages and back, and keeps the token
 * count for a rate limit. Encoding and decoding a request apply the same bounds, so whatever
 * EncodeRequest accepts also decodes. The number leads both messages, which lets GetNumber read it
 * from either. The bucket shares no state with the messages; both of its public calls settle the
 * elapsed time through Refill before they look at the tokens.
 */
#include "platform/passwordprotocol.h"

#include <algorithm>

namespace platform {
namespace {

void PutNumber(std::string& out, uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
}

uint32_t GetNumber(std::string_view bytes) {
    uint32_t n = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Without the unsigned cast a byte of 0x80 or more could sign-extend and overwrite the
        // higher bytes already gathered.
        n = (n << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return n;
}

bool ValidAnswer(char c) {
    switch (static_cast<HelperAnswer>(c)) {
        case HelperAnswer::kAccepted:
        case HelperAnswer::kRefused:
        case HelperAnswer::kBadRequest:
        case HelperAnswer::kRateLimited:
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> EncodeRequest(uint32_t number, std::string_view user,
                                         std::string_view password) {
    // An empty password passes. With the longest user, 129 bytes, 1024 - 5 - 129 = 890 bytes are
    // left for the password.
    if (user.empty() || user.size() > kMaxHelperUserBytes ||
        kRequestHeaderBytes + user.size() + password.size() > kMaxRequestBytes ||
        user.find('\0') != std::string_view::npos ||
        password.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(kRequestHeaderBytes + user.size() + password.size());
    PutNumber(out, number);
    out.push_back(static_cast<char>(user.size()));
    out.append(user);
    out.append(password);
    return out;
}

std::optional<HelperRequest> DecodeRequest(std::string_view bytes) {
    if (bytes.size() < kRequestHeaderBytes || bytes.size() > kMaxRequestBytes) {
        return std::nullopt;
    }
    // Read as unsigned because 129 is 0x81, which a signed char would turn negative.
    const size_t userBytes = static_cast<unsigned char>(bytes[4]);
    if (userBytes == 0 || userBytes > kMaxHelperUserBytes ||
        kRequestHeaderBytes + userBytes > bytes.size()) {
        return std::nullopt;
    }
    std::string_view user = bytes.substr(kRequestHeaderBytes, userBytes);
    // When the user fills the message this starts exactly at its end, which substr allows, and the
    // password is empty.
    std::string_view password = bytes.substr(kRequestHeaderBytes + userBytes);
    if (user.find('\0') != std::string_view::npos ||
        password.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return HelperRequest{GetNumber(bytes), std::string(user), std::string(password)};
}

uint32_t RequestNumber(std::string_view bytes) {
    return bytes.size() >= 4 ? GetNumber(bytes) : 0;
}

std::string EncodeAnswer(uint32_t number, HelperAnswer answer) {
    std::string out;
    PutNumber(out, number);
    out.push_back(static_cast<char>(answer));
    return out;
}

std::optional<HelperReply> DecodeAnswer(std::string_view bytes) {
    if (bytes.size() != kAnswerBytes || !ValidAnswer(bytes[4])) {
        return std::nullopt;
    }
    return HelperReply{GetNumber(bytes), static_cast<HelperAnswer>(bytes[4])};
}

CTokenBucket::CTokenBucket(double perSecondValue, double burstValue)
    : perSecond(perSecondValue), burst(burstValue), tokens(burstValue) {}

void CTokenBucket::Refill(int64_t nowMs) {
    // The first call only starts the clock, since the bucket is already full. A time at or before
    // lastMs adds nothing and leaves lastMs alone, so no interval is credited twice. At 2 per
    // second, 250 ms add 0.5 tokens.
    if (started && nowMs > lastMs) {
        tokens = std::min(burst, tokens + perSecond * static_cast<double>(nowMs - lastMs) / 1000.0);
    }
    if (!started || nowMs > lastMs) {
        lastMs = nowMs;
    }
    started = true;
}

bool CTokenBucket::Available(int64_t nowMs) {
    Refill(nowMs);
    return tokens >= 1.0;
}

bool CTokenBucket::Take(int64_t nowMs) {
    Refill(nowMs);
    if (tokens < 1.0) {
        return false;
    }
    tokens -= 1.0;
    return true;
}

}  // namespace platform
