// CPop3Server: starts one detached thread per accepted POP3 connection.
#pragma once

#include <memory>

#include "core/records.h"

class CPop3Server {
public:
    virtual ~CPop3Server() = default;
    // The thread owns the record and frees it; nothing waits for it.
    void Start(std::unique_ptr<Pop3Connection> record);
};

// Serves one connection to its end; 1, or -1 when set-up failed.
int Pop3ConnectionThread(std::unique_ptr<Pop3Connection> record);
