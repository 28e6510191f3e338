// CLoginThrottle: wrong passwords cost a delay that grows per client
// address (IPv4 or IPv6, each address apart), for every service that checks
// passwords (POP3 logins, and the SMTP AUTH of submission).
//
// The n-th failure in a row from an address is answered after baseMs *
// 2^(n-1), at most maxMs; a success clears the address. A check from an
// address under a delay waits until that delay is over, so hanging up on a
// slow answer buys no quicker guess; connections at once are bounded by the
// service's cap per address. Every wait is at most maxMs. The caller sleeps;
// the object only tells how long, from a clock that tests replace.
//
// Thread safety: every operation may be called from any thread. Limits: at
// most maxAddresses are tracked; beyond that the address longest untouched
// is dropped, and an address untouched for forgetMs is forgotten.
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
    // first, until the last failure's delay is over (0 for most).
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
    void Expire(int64_t now);                                       // requires lock
    Entry& Touch(const platform::IpAddress& address, int64_t now);  // requires lock

    const LoginThrottleLimits limits;
    const Clock clock;
    mutable std::mutex lock;
    std::unordered_map<platform::IpAddress, Entry, platform::IpAddressHash>
        entries;                           // guarded by lock
    std::list<platform::IpAddress> byAge;  // guarded by lock; least recently touched first
};
