#include "smtpd/denylists.h"

bool IsDeniedAddress(const platform::Socket& socket, const CStrArray* denyIpList) {
    std::optional<platform::Ipv4Address> peer = socket.PeerAddress();
    if (!peer || denyIpList == nullptr) {
        return false;
    }
    std::string text = peer->ToString();
    for (int i = 0; i < denyIpList->count; ++i) {
        if (denyIpList->GetAt(i) == text) {
            return true;
        }
    }
    return false;
}

bool IsDeniedHost(const std::optional<std::string>& peerHost, const CStrArray* denyHostList) {
    if (!peerHost || denyHostList == nullptr) {
        return false;
    }
    for (int i = 0; i < denyHostList->count; ++i) {
        if (peerHost->find(denyHostList->GetAt(i)) != std::string::npos) {
            return true;
        }
    }
    return false;
}
