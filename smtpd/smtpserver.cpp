// Placeholder until the SMTP connection thread lands: the record (and with
// it the connection) is dropped.
#include "smtpd/smtpserver.h"

void CSmtpServer::StartConnectionThread(std::unique_ptr<SmtpConnection> record) {
    SmtpConnectionThread(std::move(record));
}

int SmtpConnectionThread(std::unique_ptr<SmtpConnection> record) {
    platform::Socket socket(record->socket);
    return 1;
}
