// CPop3Server: one detached thread per accepted POP3 connection.
//
// The thread greets the client, reads command lines (each wait bounded by
// the record's waitMs, 180000 ms in service), hands each to the command
// interpreter and closes the connection gracefully at its end. Lines are
// read through a buffer, so commands sent together, and a command sent
// together with the close, are all carried out. A line longer than 1024
// bytes with its CR LF gets "-ERR \r\n" and is discarded to its CR LF.
//
// Thread safety: Start may be called from any thread; each connection
// thread owns its record. Errors: a thread that cannot be started closes its
// connection at once; nothing is reported on the mail path. Limits: the
// service caps simultaneous connections before Start; an idle client holds
// its thread for one waitMs at most, a line takes another waitMs from its
// first byte, and the whole connection lasts the record's sessionMs.
#pragma once

#include <memory>
#include <string>

#include "core/linereader.h"
#include "pop3d/connection.h"

class CPop3Server {
  public:
    virtual ~CPop3Server() = default;
    // The thread owns the record and frees it; nothing waits for it.
    void Start(std::unique_ptr<Pop3Connection> record);
};

// Serves one connection to its end; false when set-up failed.
bool Pop3ConnectionThread(std::unique_ptr<Pop3Connection> record);

enum class Pop3Line {
    kLine,     // one command line with its CR LF
    kTooLong,  // read and discarded
    kNone,     // the client closed, went silent for waitMs, or the connection failed
};
Pop3Line ReceivePop3Line(CLineReader& reader, std::string& line, int waitMs);
