// CSmtpServer: starts one detached thread per accepted SMTP connection.
//
// The thread serves the connection to its end (session.h) and frees the
// record; nothing ever waits for it. Thread-safe: the service thread starts
// threads while others run. A thread that cannot be started closes the
// connection unanswered. Each wait on the client is the record's waitMs.
#pragma once

#include <memory>

#include "smtpd/connection.h"

class CSmtpServer {
  public:
    virtual ~CSmtpServer() = default;
    // The thread owns the record and frees it; nothing waits for it.
    void StartConnectionThread(std::unique_ptr<SmtpConnection> record);
};

// Serves one connection to its end; false when set-up failed.
bool SmtpConnectionThread(std::unique_ptr<SmtpConnection> record);
