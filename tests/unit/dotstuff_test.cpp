// The one dot-stuffer of every outgoing message: a table of texts fed in
// pieces of every small size, and random texts checked against a reader that
// takes a bare LF for a line end, as lenient clients and servers do.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/dotstuff.h"

namespace {

std::string Stuff(const std::string& text, size_t piece, bool keepEndLine, bool* kept = nullptr,
                  bool* atCrLf = nullptr) {
    CDotStuffer stuffer;
    std::string out;
    for (size_t at = 0; at < text.size(); at += piece) {
        stuffer.Feed(std::string_view(text).substr(at, piece), out);
    }
    bool k = stuffer.Finish(keepEndLine, out);
    if (kept) {
        *kept = k;
    }
    if (atCrLf) {
        *atCrLf = stuffer.AtCrLfLineStart();
    }
    return out;
}

TEST(DotStuffer, StuffsADotAfterEveryLineBreakInAnyPieces) {
    struct Case {
        const char* label;
        std::string text;
        std::string out;  // keeping a final end line
        bool keptEndLine;
        bool atCrLf;
    } cases[] = {
        {"CR LF lines with the stored end line", "a\r\n.b\r\n..\r\n.\r\n",
         "a\r\n..b\r\n...\r\n.\r\n", true, true},
        {"a dot line in the middle is text", "a\r\n.\r\nb\r\n.\r\n", "a\r\n..\r\nb\r\n.\r\n", true,
         true},
        {"dot at the very start", ".a\r\n", "..a\r\n", false, true},
        {"dot line after a bare LF", "a\n.\r\nQUIT\r\n", "a\n..\r\nQUIT\r\n", false, true},
        {"dot after a bare LF", "a\n.b\n.c", "a\n..b\n..c", false, false},
        {"end line after a bare LF is text", "a\n.\r\n", "a\n..\r\n", false, true},
        {"end line after a bare CR LF pair is kept", "a\r\n.\r\n", "a\r\n.\r\n", true, true},
        {"the end line alone", ".\r\n", ".\r\n", true, true},
        {"a bare CR is no line break", "a\r.b\r\n", "a\r.b\r\n", false, true},
        {"dots inside lines stay", "a.b..\r\n", "a.b..\r\n", false, true},
        {"the end line twice", ".\r\n.\r\n", "..\r\n.\r\n", true, true},
        {"a lone dot at the end", "a\r\n.", "a\r\n..", false, false},
        {"dot CR at the end", "a\r\n.\r", "a\r\n..\r", false, false},
        {"a bare LF at the end", "a\n", "a\n", false, false},
        {"nothing", "", "", false, true},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{64}}) {
            bool kept = false;
            bool atCrLf = false;
            EXPECT_EQ(Stuff(c.text, piece, true, &kept, &atCrLf), c.out)
                << c.label << ", pieces of " << piece;
            EXPECT_EQ(kept, c.keptEndLine) << c.label;
            EXPECT_EQ(atCrLf, c.atCrLf) << c.label;
        }
    }
    // Where the stream goes on past it (TOP cut short), the end line is text.
    EXPECT_EQ(Stuff("a\r\n.\r\n", 1, false), "a\r\n..\r\n");
}

// Undoes the stuffing, taking every LF for a line end; stops at an
// unstuffed "." line as such a reader would.
std::string LenientRead(const std::string& wire, bool* endedEarly) {
    std::string text;
    bool lineStart = true;
    *endedEarly = false;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (lineStart && wire[i] == '.') {
            if (i + 1 < wire.size() && wire[i + 1] == '.') {
                ++i;
            } else if (i + 1 < wire.size()) {
                *endedEarly = true;
                return text;
            }
        }
        text += wire[i];
        lineStart = wire[i] == '\n';
    }
    return text;
}

TEST(DotStuffer, RandomTextsComeBackWholeWhereverThePiecesFall) {
    std::mt19937 random(13);
    const char alphabet[] = {'.', '.', '\r', '\n', 'a'};
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        size_t length = random() % 24;
        for (size_t i = 0; i < length; ++i) {
            text += alphabet[random() % sizeof alphabet];
        }
        std::string whole = Stuff(text, text.size() + 1, false);
        size_t piece = 1 + random() % 5;
        ASSERT_EQ(Stuff(text, piece, false), whole) << "pieces of " << piece << ": " << text;
        bool endedEarly = false;
        ASSERT_EQ(LenientRead(whole, &endedEarly), text) << text;
        ASSERT_FALSE(endedEarly) << text;
    }
}

}  // namespace
