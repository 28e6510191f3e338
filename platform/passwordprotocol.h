// The password helper's request and answer: what the unprivileged service
// sends the privileged helper over a SOCK_SEQPACKET socket (one message
// per request, one per answer), and the helper's rate limit. Pure
// functions over bytes; a CTokenBucket is used under its owner's lock.
//
// Request:  number (4 bytes, big-endian), user length L (1 byte, 1..129),
//           the user (L bytes), the password (the rest). NUL bytes are
//           refused in both; the whole request is at most kMaxRequestBytes.
// Answer:   the request's number (4 bytes), then one byte: 'Y' the password
//           is the account's and it may log in now, 'N' it is not, 'B' the
//           request was malformed or too long (nothing was checked), 'R'
//           the rate limit was reached (nothing was checked).
// The number lets a caller whose wait ran out recognise the late answer
// to it, so it is never taken as the answer to the next request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The account names the service takes (the POP3 USER limit).
constexpr size_t kMaxHelperUserBytes = 129;
// A request in all: far above any password a person types or a client
// keeps, small enough that a flood costs the helper nothing to read.
constexpr size_t kMaxRequestBytes = 1024;
constexpr size_t kRequestHeaderBytes = 5;
constexpr size_t kAnswerBytes = 5;

enum class HelperAnswer : char {
    kAccepted = 'Y',
    kRefused = 'N',
    kBadRequest = 'B',
    kRateLimited = 'R',
};

struct HelperRequest {
    uint32_t number = 0;
    std::string user;
    std::string password;
};

// The request's bytes, or nothing when the user or password is empty
// (user), too long, or holds a NUL.
std::optional<std::string> EncodeRequest(uint32_t number, std::string_view user,
                                         std::string_view password);
// The request, or nothing when the bytes are not one within the bounds.
std::optional<HelperRequest> DecodeRequest(std::string_view bytes);
// The number of a request too damaged to decode, for the answer that
// refuses it (0 when even that is missing).
uint32_t RequestNumber(std::string_view bytes);

std::string EncodeAnswer(uint32_t number, HelperAnswer answer);
struct HelperReply {
    uint32_t number = 0;
    HelperAnswer answer = HelperAnswer::kRefused;
};
// Nothing when the bytes are not an answer (wrong size, unknown byte).
std::optional<HelperReply> DecodeAnswer(std::string_view bytes);

// A token bucket: `burst` checks at once, refilled at `perSecond`.
class CTokenBucket {
  public:
    CTokenBucket(double perSecond, double burst);
    // True (and a token taken) when one is left at nowMs (any monotonic
    // clock in milliseconds).
    bool Take(int64_t nowMs);
    // True when a token is left at nowMs; none is taken.
    bool Available(int64_t nowMs);

  private:
    void Refill(int64_t nowMs);

    const double perSecond;
    const double burst;
    double tokens;
    int64_t lastMs = 0;
    bool started = false;
};

}  // namespace platform
