/*
 * Counts connections in total and per client key under one mutex, and hands out each place as a
 * Slot whose destructor gives it back through Release. Both counts go up before the Slot is made,
 * so Admit must undo them itself when making it throws.
 */
#include "core/connectionlimit.h"

std::shared_ptr<CConnectionLimit> CConnectionLimit::Create(size_t maxTotal, size_t maxPerAddress) {
    return std::shared_ptr<CConnectionLimit>(new CConnectionLimit(maxTotal, maxPerAddress));
}

std::shared_ptr<const CConnectionLimit::Slot> CConnectionLimit::Admit(
    const platform::IpAddress& address) {
    const platform::IpAddress key = address.ClientKey();
    {
        std::lock_guard<std::mutex> guard(lock);
        if (total >= maxTotal) {
            return nullptr;
        }
        size_t& fromThere = perClient[key];
        if (fromThere >= maxPerAddress) {
            // The look-up has just made this entry for a new client; with a cap of 0 it would stay
            // behind as a zero.
            if (fromThere == 0) {
                perClient.erase(key);
            }
            return nullptr;
        }
        ++fromThere;
        ++total;
    }
    try {
        return std::make_shared<const Slot>(shared_from_this(), key);
    } catch (...) {
        Release(key);
        throw;
    }
}

void CConnectionLimit::Release(const platform::IpAddress& key) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = perClient.find(key);
    if (it == perClient.end()) {
        return;
    }
    if (--it->second == 0) {
        perClient.erase(it);
    }
    --total;
}

size_t CConnectionLimit::Count() const {
    std::lock_guard<std::mutex> guard(lock);
    return total;
}
