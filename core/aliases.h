// The aliases file: "name: target, target" a line, as in /etc/aliases.
//
// A line starting with "#" (after blanks) is a comment, a blank line is
// nothing, and a line starting with a blank continues the entry above it.
// A name is a local part; a target is a local name (an account or another
// alias) or an address, with or without "<" ">". What /etc/aliases also
// allows and Harbor never does ("|command", "/file", ":include:", quoted
// names) is left out with a problem line, as is a malformed line, a target
// that is no address, and a second entry for a name (the first one holds).
// What the names mean (accounts, loops, expansion) is core/recipients.h's.
//
// Pure functions, thread-safe. Limits: the file is read whole only up to
// kMaxAliasesFileBytes; a physical line over kMaxAliasLine is left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A site's aliases fit in far less; a file larger than this is a mistake
// (or not an aliases file), and reading it would cost every reload.
constexpr size_t kMaxAliasesFileBytes = 1 << 20;
// Longest physical line: a long list is written over continuation lines.
constexpr size_t kMaxAliasLine = 4096;

struct AliasEntry {
    std::string name;                  // as written
    std::vector<std::string> targets;  // as written, brackets taken off
    int line = 0;                      // where the entry starts, from 1
};

struct AliasFile {
    std::vector<AliasEntry> entries;  // in file order
    // One line for each thing left out, naming its line number.
    std::vector<std::string> problems;
};

AliasFile ParseAliases(std::string_view text);
