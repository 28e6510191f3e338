#include "smtpd/smtpserver.h"

#include <system_error>
#include <thread>
#include <utility>

#include "smtpd/session.h"

void CSmtpServer::StartConnectionThread(std::unique_ptr<SmtpConnection> record) {
    platform::SocketHandle handle = record->socket;
    try {
        std::thread(SmtpConnectionThread, std::move(record)).detach();
    } catch (const std::system_error&) {
        // No thread: the record went with the failed start; close its socket.
        platform::Socket orphan(handle);
    }
}

bool SmtpConnectionThread(std::unique_ptr<SmtpConnection> record) {
    return ServeSmtpConnection(std::move(record), platform::ReverseLookup);
}
