/*
 * Decides after the greeting whether a client may go on. ScreenClient first fills record.peerHost,
 * then tries the address list and the name list, so a client on both gets kAddressDenied.
 */
#include "smtpd/denylists.h"

bool IsDeniedAddress(const platform::Socket& socket, const CStrArray* denyIpList) {
    std::optional<platform::IpAddress> peer = socket.PeerAddress();
    if (!peer || denyIpList == nullptr) {
        return false;
    }
    for (int i = 0; i < denyIpList->count; ++i) {
        std::optional<platform::IpAddress> entry = platform::IpAddress::Parse(denyIpList->GetAt(i));
        if (entry && entry->Unmapped() == *peer) {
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

SmtpResult ScreenClient(const platform::Socket& socket, SmtpConnection& record,
                        ReverseLookupFunction reverseLookup, bool& lookupFailed) {
    record.peerHost.reset();
    if (!IsPrivateAddress(record.peerAddress)) {
        record.peerHost = reverseLookup(record.peerAddress);
        // Written only when a look-up is made; for a private address the caller's value stays, so
        // it must be set beforehand.
        lookupFailed = !record.peerHost.has_value();
    }
    if (IsDeniedAddress(socket, record.denyIpList.get())) {
        return SmtpResult::kAddressDenied;
    }
    if (IsDeniedHost(record.peerHost, record.denyHostList.get())) {
        return SmtpResult::kHostDenied;
    }
    return SmtpResult::kAnswered;
}
