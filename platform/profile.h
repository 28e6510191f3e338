// Initialisation files ("private profiles").
//
// A UTF-8 byte order mark at the start of a file is skipped (and kept by a
// write). Section and key names compare without regard to ASCII case; blanks around
// keys and values are trimmed and one pair of surrounding double quotes is
// stripped from a value. A missing file, section or key gives the default.
// `size` counts the terminating NUL as the Win32 calls do: a value is cut to
// size - 1 characters. A write creates the file and the section when
// missing, keeps every other line (comments included), and replaces the file
// atomically (temporary file, fsync, rename), so a crash leaves either the
// old or the new file whole; the file keeps its mode and owner. Reads and writes are safe from
// several threads; writers of one file within this process are serialised.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, size_t size,
                                    const std::string& path);

// The value read as a decimal integer (leading digits, optional sign) as
// GetPrivateProfileIntA does; the default when the key is missing.
int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& path);

// Sets (creating file and section as needed) one key. False on failure, with
// the last error set.
bool WritePrivateProfileString(std::string_view section, std::string_view key,
                               std::string_view value, const std::string& path);

// Parse helpers exposed for tests and fuzzing: the same rules applied to a
// file's text.
std::string ProfileLookup(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view defaultValue, size_t size);
// The value of ProfileLookup read as GetPrivateProfileInt reads it.
int ProfileLookupInt(std::string_view text, std::string_view section, std::string_view key,
                     int defaultValue);
std::string ProfileUpdate(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view value);

}  // namespace platform
