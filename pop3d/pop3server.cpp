// Placeholder until the POP3 connection thread lands.
#include "pop3d/pop3server.h"

void CPop3Server::Start(std::unique_ptr<Pop3Connection> record) {
    Pop3ConnectionThread(std::move(record));
}

int Pop3ConnectionThread(std::unique_ptr<Pop3Connection> record) {
    platform::Socket socket(record->socket);
    return 1;
}
