// CLoginThrottle: wrong passwords cost a delay that grows per client, for
// every service that checks passwords (POP3 logins, and the SMTP AUTH of
// submission). A client is an IPv4 address, or an IPv6 /64
// (IpAddress::ClientKey): a guesser with a /64 gains nothing by taking a
// fresh address for every try.
//
// The n-th failure in a row from a client is answered after baseMs *
// 2^(n-1), at most maxMs; a success clears the client. A check from a
// client under a delay waits until that delay is over, so hanging up on a
// slow answer buys no quicker guess; connections at once are bounded by the
// service's cap per client. Every wait is at most maxMs. The caller sleeps;
// the object only tells how long, from a clock that tests replace.
//
// Thread safety: every operation may be called from any thread. Limits: at
// most maxAddresses clients are tracked; beyond that the one longest
// untouched is dropped, and one untouched for forgetMs is forgotten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/net.h"

struct LoginThrottleLimits {
    // One mistyped password costs a second, unnoticed by a person.
    int64_t baseMs = 1000;
    // A guesser gets about two tries a minute per address once at it; 30 s
    // stays well below the minute or more that mail clients wait for a reply,
    // so a person who mistyped still gets an answer.
    int64_t maxMs = 30000;
    // Roughly 150 bytes each: under a megabyte however many addresses try.
    size_t maxAddresses = 8192;
    // A quarter of an hour without a failure starts an address afresh.
    int64_t forgetMs = 15 * 60 * 1000;
};

class CLoginThrottle {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds, never going back

    explicit CLoginThrottle(const LoginThrottleLimits& limits = LoginThrottleLimits(),
                            Clock clock = nullptr);

    // Before a password from `address` is checked: the milliseconds to wait
    // first, until the last failure's delay from its client is over (0 for
    // most).
    int64_t WaitBeforeCheck(const platform::IpAddress& address);
    // A wrong password: the milliseconds to wait before answering it.
    int64_t RecordFailure(const platform::IpAddress& address);
    void RecordSuccess(const platform::IpAddress& address);

    size_t TrackedCount() const;

  private:
    struct Entry {
        uint32_t failures = 0;
        int64_t nextCheckAt = 0;  // no check before this
        int64_t touchedAt = 0;
        std::list<platform::IpAddress>::iterator age;
    };

    int64_t DelayFor(uint32_t failures) const;
    void Expire(int64_t now);                                   // requires lock
    Entry& Touch(const platform::IpAddress& key, int64_t now);  // requires lock

    const LoginThrottleLimits limits;
    const Clock clock;
    mutable std::mutex lock;
    std::unordered_map<platform::IpAddress, Entry, platform::IpAddressHash>
        entries;                           // by ClientKey; guarded by lock
    std::list<platform::IpAddress> byAge;  // guarded by lock; least recently touched first
};
