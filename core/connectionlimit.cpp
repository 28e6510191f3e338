#include "core/connectionlimit.h"

std::shared_ptr<CConnectionLimit> CConnectionLimit::Create(size_t maxTotal, size_t maxPerAddress) {
    return std::shared_ptr<CConnectionLimit>(new CConnectionLimit(maxTotal, maxPerAddress));
}

std::shared_ptr<const CConnectionLimit::Slot> CConnectionLimit::Admit(
    const platform::IpAddress& address) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (total >= maxTotal) {
            return nullptr;
        }
        size_t& fromThere = perAddress[address];
        if (fromThere >= maxPerAddress) {
            if (fromThere == 0) {
                perAddress.erase(address);
            }
            return nullptr;
        }
        ++fromThere;
        ++total;
    }
    try {
        return std::make_shared<const Slot>(shared_from_this(), address);
    } catch (...) {
        Release(address);
        throw;
    }
}

void CConnectionLimit::Release(const platform::IpAddress& address) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = perAddress.find(address);
    if (it == perAddress.end()) {
        return;
    }
    if (--it->second == 0) {
        perAddress.erase(it);
    }
    --total;
}

size_t CConnectionLimit::Count() const {
    std::lock_guard<std::mutex> guard(lock);
    return total;
}
