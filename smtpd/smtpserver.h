// CSmtpServer: starts one detached thread per accepted SMTP connection.
#pragma once

#include <memory>

#include "core/records.h"

class CSmtpServer {
  public:
    virtual ~CSmtpServer() = default;
    // The thread owns the record and frees it; nothing waits for it.
    void StartConnectionThread(std::unique_ptr<SmtpConnection> record);
};

// Serves one connection to its end; 1, or -1 when set-up failed.
int SmtpConnectionThread(std::unique_ptr<SmtpConnection> record);
