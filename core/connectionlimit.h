// CConnectionLimit: caps on the connections one service serves at once, in
// total and per client address (IPv4 or IPv6, each address apart).
//
// The accepting thread asks Admit for a slot before it starts a connection
// thread; the slot travels with the connection's record and gives its place
// back when it is destroyed, however the thread ends. A refused connection
// costs one lock and one table look-up.
//
// Thread safety: Admit and the release of slots may run on any threads at
// once (one mutex guards the counts). A slot keeps its limit alive, so a
// connection may outlive the service object that admitted it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/net.h"

class CConnectionLimit : public std::enable_shared_from_this<CConnectionLimit> {
  public:
    // One admitted connection's place.
    class Slot {
      public:
        Slot(std::shared_ptr<CConnectionLimit> limit, const platform::IpAddress& address)
            : limit(std::move(limit)), address(address) {}
        ~Slot() { limit->Release(address); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

      private:
        const std::shared_ptr<CConnectionLimit> limit;
        const platform::IpAddress address;
    };

    static std::shared_ptr<CConnectionLimit> Create(size_t maxTotal, size_t maxPerAddress);

    // A place for a connection from the address (unmapped), or null when
    // either cap is reached.
    std::shared_ptr<const Slot> Admit(const platform::IpAddress& address);
    size_t Count() const;
    size_t MaxTotal() const { return maxTotal; }
    size_t MaxPerAddress() const { return maxPerAddress; }

  private:
    CConnectionLimit(size_t maxTotal, size_t maxPerAddress)
        : maxTotal(maxTotal), maxPerAddress(maxPerAddress) {}
    void Release(const platform::IpAddress& address);

    const size_t maxTotal;
    const size_t maxPerAddress;
    mutable std::mutex lock;
    size_t total = 0;  // guarded by lock
    std::unordered_map<platform::IpAddress, size_t, platform::IpAddressHash>
        perAddress;  // guarded by lock; no zero entries
};
