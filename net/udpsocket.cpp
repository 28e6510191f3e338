/*
 * Passes datagrams to the platform socket, first refusing with -1 an address that does not parse
 * or a socket that is not valid.
 */
#include "net/udpsocket.h"

#include <string_view>

long CUdpSocket::SendTo(const char* data, size_t length, const std::string& address,
                        uint16_t port) {
    std::optional<platform::Ipv4Address> to = platform::Ipv4Address::Parse(address, port);
    if (!to || !socket.Valid()) {
        return -1;
    }
    return socket.SendTo(std::string_view(data, length), *to);
}

long CUdpSocket::Receive(char* buffer, size_t size, platform::Ipv4Address* from, int timeoutMs) {
    if (!socket.Valid()) {
        return -1;
    }
    // A negative time-out counts as zero, and any negative result becomes -1.
    long r = socket.ReceiveFrom(buffer, size, timeoutMs < 0 ? 0 : timeoutMs, from);
    return r < 0 ? -1 : r;
}

void CUdpSocket::Close() {
    socket.Close();
}
