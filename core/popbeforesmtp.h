// CPopBeforeSmtp: the client addresses (IPv4 or IPv6, unmapped) that passed
// a POP3 login recently, so their SMTP sessions may relay for a local
// sender. Each address apart, where the limits count an IPv6 /64 as one
// client: a grant goes to the address that logged in, never to its
// neighbours. Thread-safe; entries older than the window are dropped as new
// logins come in.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/net.h"

class CPopBeforeSmtp {
  public:
    explicit CPopBeforeSmtp(int minutes) : windowMs(int64_t{minutes} * 60000) {}

    void RecordLogin(const platform::IpAddress& address);
    bool IsRecent(const platform::IpAddress& address) const;

  private:
    const int64_t windowMs;
    mutable std::mutex lock;
    std::unordered_map<platform::IpAddress, int64_t, platform::IpAddressHash>
        lastLogin;  // guarded by lock
};
