/*
 * Keeps one entry per client in a hash map and the same keys in a list ordered by last failure, so
 * expiry and eviction both take from the front. A caller asks WaitBeforeCheck before testing a
 * password, then reports the result; only RecordFailure creates or moves an entry. Map entry and
 * list node must come and go together, since the entry holds an iterator to its node.
 */
#include "core/loginthrottle.h"

#include <algorithm>

#include "platform/event.h"

CLoginThrottle::CLoginThrottle(const LoginThrottleLimits& limits, Clock clock)
    : limits(limits), clock(clock ? std::move(clock) : Clock(platform::MonotonicMs)) {}

int64_t CLoginThrottle::DelayFor(uint32_t failures) const {
    if (failures == 0 || limits.baseMs <= 0) {
        return 0;
    }
    int64_t delay = limits.baseMs;
    // With the defaults the fifth failure gives 16000 and the sixth 32000, cut to 30000; stopping
    // there also keeps a high count from overflowing delay.
    for (uint32_t i = 1; i < failures && delay < limits.maxMs; ++i) {
        delay *= 2;
    }
    return std::min(delay, limits.maxMs);
}

void CLoginThrottle::Expire(int64_t now) {
    while (!byAge.empty()) {
        auto it = entries.find(byAge.front());
        if (now - it->second.touchedAt < limits.forgetMs) {
            break;
        }
        entries.erase(it);
        byAge.pop_front();
    }
}

CLoginThrottle::Entry& CLoginThrottle::Touch(const platform::IpAddress& key, int64_t now) {
    auto it = entries.find(key);
    if (it == entries.end()) {
        // A limit of 0 counts as 1, so front() is never called on an empty list.
        if (entries.size() >= std::max<size_t>(limits.maxAddresses, 1)) {
            entries.erase(byAge.front());
            byAge.pop_front();
        }
        it = entries.emplace(key, Entry{}).first;
        it->second.age = byAge.insert(byAge.end(), key);
    } else {
        // Splicing moves the node itself, so the stored iterator stays valid.
        byAge.splice(byAge.end(), byAge, it->second.age);
    }
    it->second.touchedAt = now;
    return it->second;
}

int64_t CLoginThrottle::WaitBeforeCheck(const platform::IpAddress& address) {
    int64_t now = clock();
    std::lock_guard<std::mutex> guard(lock);
    Expire(now);
    auto it = entries.find(address.ClientKey());
    if (it == entries.end() || it->second.failures == 0) {
        return 0;
    }
    return std::max<int64_t>(it->second.nextCheckAt - now, 0);
}

int64_t CLoginThrottle::RecordFailure(const platform::IpAddress& address) {
    int64_t now = clock();
    std::lock_guard<std::mutex> guard(lock);
    Expire(now);
    Entry& entry = Touch(address.ClientKey(), now);
    // Wrapping to 0 would lift the delay.
    if (entry.failures < UINT32_MAX) {
        ++entry.failures;
    }
    int64_t delay = DelayFor(entry.failures);
    // The clock is read before the lock, so `now` may be older than another thread's; the later
    // time wins.
    entry.nextCheckAt = std::max(entry.nextCheckAt, now + delay);
    return delay;
}

void CLoginThrottle::RecordSuccess(const platform::IpAddress& address) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = entries.find(address.ClientKey());
    if (it != entries.end()) {
        byAge.erase(it->second.age);
        entries.erase(it);
    }
}

size_t CLoginThrottle::TrackedCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}
