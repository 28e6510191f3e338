// CPopBeforeSmtp: the client addresses that passed a POP3 login recently,
// so their SMTP sessions may relay for a local sender. Thread-safe; entries
// older than the window are dropped as new logins come in.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

class CPopBeforeSmtp {
public:
    explicit CPopBeforeSmtp(int minutes) : windowMs(int64_t{minutes} * 60000) {}

    void RecordLogin(uint32_t hostOrderAddress);
    bool IsRecent(uint32_t hostOrderAddress) const;

private:
    const int64_t windowMs;
    mutable std::mutex lock;
    std::unordered_map<uint32_t, int64_t> lastLogin;  // guarded by lock
};
