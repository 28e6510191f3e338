/*
 * Turns the text of an aliases file into entries and a list of problem lines. ParseAliases cuts
 * the text into lines and feeds them in order to one CAliasReader, which collects an entry and its
 * continuation lines in a single string. Finish takes that string apart once the entry is closed
 * by a blank line, a new entry, an overlong line or the end of the text. A problem within an entry
 * is therefore reported under the line where the entry starts.
 */
#include "core/aliases.h"

#include <unordered_set>

#include "core/address.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string At(int line) {
    return "aliases line " + std::to_string(line) + ": ";
}

// The one reading of an address (ParsePath's), so a name or target means
// here what it means in a command. Empty when it is none.
std::string ReadAddress(std::string_view text, bool nameOnly) {
    // The brackets come off here and are put back for ParsePath, so "bob" and "<bob>" read alike.
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
        text = text.substr(1, text.size() - 2);
    }
    // Without this test, "a> b" would close the added bracket early and ParsePath would take the
    // rest for parameters.
    if (text.empty() || text.find_first_of("<> \t") != std::string_view::npos) {
        return {};
    }
    MailPath path;
    PathStatus status = ParsePath("<" + std::string(text) + ">", path);
    if (status == PathStatus::kMalformed || (nameOnly && status != PathStatus::kNoDomain)) {
        return {};
    }
    return path.address;
}

class CAliasReader {
  public:
    AliasFile file;

    void Line(std::string_view text, int number) {
        if (text.size() > kMaxAliasLine) {
            file.problems.push_back(At(number) + "longer than " + std::to_string(kMaxAliasLine) +
                                    " characters, left out with its entry");
            // Finish clears skipping, so the flag is set after it. Continuation lines that follow
            // are then dropped without a problem line each.
            Finish();
            skipping = true;
            return;
        }
        std::string_view trimmed = Trimmed(text);
        // Returns without Finish: a comment between an entry and its continuation does not end the
        // entry.
        if (!trimmed.empty() && trimmed.front() == '#') {
            return;
        }
        if (trimmed.empty()) {
            Finish();
            return;
        }
        if (IsBlank(text.front())) {
            if (skipping) {
                return;
            }
            if (pendingLine == 0) {
                file.problems.push_back(At(number) + "continues no entry, left out");
                return;
            }
            // The lines "a: b" and " c" become "a: b,c". A comma already ending the line only
            // makes an empty piece, which Finish skips.
            pending += ",";
            pending += trimmed;
            return;
        }
        Finish();
        pending.assign(trimmed);
        pendingLine = number;
    }

    void Finish() {
        skipping = false;
        if (pendingLine == 0) {
            return;
        }
        AliasEntry entry;
        entry.line = pendingLine;
        // Cleared before the first early return, so an entry is handled once however it ends and a
        // second Finish does nothing.
        pendingLine = 0;
        std::string_view text = pending;
        size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            file.problems.push_back(At(entry.line) + "no \"name:\", left out");
            return;
        }
        entry.name = ReadAddress(Trimmed(text.substr(0, colon)), true);
        if (entry.name.empty()) {
            file.problems.push_back(At(entry.line) + "\"" +
                                    std::string(Trimmed(text.substr(0, colon))) +
                                    "\" is no local name, left out");
            return;
        }
        std::string_view rest = text.substr(colon + 1);
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view piece = Trimmed(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (piece.empty()) {
                continue;
            }
            if (piece.front() == '|' || piece.front() == '/' ||
                StartsWithIgnoreCase(piece, ":include:")) {
                file.problems.push_back(At(entry.line) + entry.name + ": \"" + std::string(piece) +
                                        "\" (a command, file or include) is not delivered to, "
                                        "left out");
                continue;
            }
            std::string target = ReadAddress(piece, false);
            if (target.empty()) {
                file.problems.push_back(At(entry.line) + entry.name + ": \"" + std::string(piece) +
                                        "\" is no address, left out");
                continue;
            }
            entry.targets.push_back(std::move(target));
        }
        if (entry.targets.empty()) {
            file.problems.push_back(At(entry.line) + entry.name + " has no target, left out");
            return;
        }
        // Reached only with a usable target, so an entry that failed above does not claim its name
        // and a later one may. "Bob" and "bob" count as the same name.
        if (!names.insert(AsciiLowered(entry.name)).second) {
            file.problems.push_back(At(entry.line) + entry.name +
                                    " is named again, the first entry holds");
            return;
        }
        file.entries.push_back(std::move(entry));
    }

  private:
    std::string pending;  // the entry so far, continuation lines joined
    int pendingLine = 0;  // 0: no entry open
    bool skipping = false;
    std::unordered_set<std::string> names;  // lowercased
};

}  // namespace

AliasFile ParseAliases(std::string_view text) {
    CAliasReader reader;
    int number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        reader.Line(line, ++number);
    }
    // No line follows the last entry to close it.
    reader.Finish();
    return std::move(reader.file);
}
