// CConnectionLimit: caps on the connections one service serves at once, in
// total and per client: an IPv4 address, or an IPv6 /64, which a single
// site can fill with fresh addresses (IpAddress::ClientKey).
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
        Slot(std::shared_ptr<CConnectionLimit> limit, const platform::IpAddress& key)
            : limit(std::move(limit)), key(key) {}
        ~Slot() { limit->Release(key); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

      private:
        const std::shared_ptr<CConnectionLimit> limit;
        const platform::IpAddress key;  // the client's, as counted
    };

    static std::shared_ptr<CConnectionLimit> Create(size_t maxTotal, size_t maxPerAddress);

    // A place for a connection from the address, or null when either cap is
    // reached (by this address or by others of its /64).
    std::shared_ptr<const Slot> Admit(const platform::IpAddress& address);
    size_t Count() const;
    size_t MaxTotal() const { return maxTotal; }
    size_t MaxPerAddress() const { return maxPerAddress; }

  private:
    CConnectionLimit(size_t maxTotal, size_t maxPerAddress)
        : maxTotal(maxTotal), maxPerAddress(maxPerAddress) {}
    void Release(const platform::IpAddress& key);

    const size_t maxTotal;
    const size_t maxPerAddress;
    mutable std::mutex lock;
    size_t total = 0;  // guarded by lock
    std::unordered_map<platform::IpAddress, size_t, platform::IpAddressHash>
        perClient;  // by ClientKey; guarded by lock; no zero entries
};
