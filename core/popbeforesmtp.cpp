#include "core/popbeforesmtp.h"

#include "platform/event.h"

namespace {

// Expired entries are swept when the table grows past this, so a stream of
// logins from many addresses cannot grow it without bound.
constexpr size_t kSweepThreshold = 4096;

}  // namespace

void CPopBeforeSmtp::RecordLogin(const platform::IpAddress& address) {
    if (windowMs <= 0) {
        return;
    }
    int64_t now = platform::MonotonicMs();
    std::lock_guard<std::mutex> guard(lock);
    if (lastLogin.size() >= kSweepThreshold) {
        std::erase_if(lastLogin, [&](const auto& entry) { return now - entry.second > windowMs; });
    }
    lastLogin[address] = now;
}

bool CPopBeforeSmtp::IsRecent(const platform::IpAddress& address) const {
    if (windowMs <= 0) {
        return false;
    }
    int64_t now = platform::MonotonicMs();
    std::lock_guard<std::mutex> guard(lock);
    auto it = lastLogin.find(address);
    return it != lastLogin.end() && now - it->second <= windowMs;
}
