// The daily POP3 log: one line per command, in mailRoot/pop3log.
//
// A line is the user name, " from ", the client's address, " ", the first
// four bytes of the lowercased command (never the password), " ", the result
// ("OK" or "NG") and the local time "[%d/%b/%Y:%H:%M:%S] ", then CR LF.
// Thread safety: any thread; each line is one append by the daily-log
// writer, so none is lost or interleaved. Errors: a file that cannot be opened
// loses the line silently; the command's reply is not affected. Limits: one
// open, write and close per line; nothing is buffered between lines.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "pop3d/connection.h"

// The command word is the first four bytes of `line`, fewer when it is
// shorter or holds a NUL, CR or LF earlier.
std::string FormatPop3LogLine(const Pop3Connection& record, std::string_view line,
                              std::string_view result, const struct tm& local);

void WritePop3LogLine(const Pop3Connection& record, std::string_view line, std::string_view result);
