// CUdpSocket: the UDP socket of one DNS lookup, with a bounded receive.
//
// Thread safety: an object belongs to one thread.
// Errors: -1 from SendTo and Receive on any failure or time-out; an invalid
// socket (creation failed) fails every call.
// Limits: Receive refuses a datagram longer than the buffer (-1, consumed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net.h"

class CUdpSocket {
  public:
    // The longest a DNS answer is waited for.
    static constexpr int kDefaultReceiveTimeoutMs = 30000;

    CUdpSocket() = default;  // creates the socket
    virtual ~CUdpSocket() = default;
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    // Bytes sent, or -1 (also for an address that is not a dotted quad).
    long SendTo(const char* data, size_t length, const std::string& address, uint16_t port);
    // One datagram within timeoutMs: its length, with its source in *from;
    // -1 on a time-out, an error or a datagram longer than size.
    long Receive(char* buffer, size_t size, platform::Ipv4Address* from,
                 int timeoutMs = kDefaultReceiveTimeoutMs);
    void Close();
    bool Valid() const { return socket.Valid(); }

  private:
    platform::UdpSocket socket;
};
