// Exact-name probes for names the caller itself forms.
//
// Unlike FileExists (files.h), no case-insensitive directory scan is made
// when the exact name is missing: the SMTP intake probes its own upper-case
// spool names once per message, and a scan per probe would cost a listing of
// the whole spool. Thread-safe; no last error is set.
#pragma once

#include <string>

namespace platform {

// True when something (file, directory, link) exists under exactly `path`.
bool PathExistsExactly(const std::string& path);

}  // namespace platform
