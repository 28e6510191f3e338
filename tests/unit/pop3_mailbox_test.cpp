// Mailbox access: listings, and RETR / TOP output with byte-stuffing, fed
// through pieces of every small size so that state carried across pieces is
// exercised at each boundary.
#include <optional>
#include <vector>

#include "pop3_testutil.h"
#include "pop3d/mailboxaccess.h"

namespace {

namespace fs = pop3test::fs;

// Gives each test an empty directory that is itself the mailbox, with no user or server around it.
class MailboxAccess : public ::testing::Test {
  protected:
    void SetUp() override { dir = pop3test::MakeTempDir("harbor-mbox"); }
    void TearDown() override { fs::remove_all(dir); }

    // The listing of a mailbox holding one message with this content.
    MailboxListing One(const std::string& content) {
        // Emptied first, so the new message is the only one and has index 0, which Retrieve relies
        // on. A listing from an earlier call is out of date after this.
        fs::remove_all(dir);
        fs::create_directories(dir);
        pop3test::WriteFile(dir / "B0000000001.msg", content);
        return TakeMailboxListing(dir.string());
    }

    fs::path dir;
};

// What a client receives for RETR, or TOP when `lineCount` is given, with
// the message read `chunk` bytes at a time.
std::string Retrieve(const MailboxListing& listing, std::optional<long> lineCount, size_t chunk,
                     SendResult* result = nullptr) {
    std::string wire;
    // Returning true tells the sender to go on. The pieces are joined, so where the sender divides
    // its output doesn't matter to the comparison.
    auto send = [&wire](std::string_view bytes) {
        wire.append(bytes);
        return true;
    };
    // The optional keeps RETR apart from TOP 0: nullopt sends the whole message, while 0 is a
    // valid count that sends no body lines.
    SendResult r = lineCount ? SendMessageTop(listing, 0, *lineCount, "+OK\r\n", send, chunk)
                             : SendMessageFile(listing, 0, "+OK\r\n", send, chunk);
    if (result) {
        *result = r;
    }
    return wire;
}

// At size 1 every pair of bytes is split between two reads; the sizes up to 7 place the split at
// different points in and around the five bytes CR LF dot CR LF. At 64 KB each of the table's
// messages fits in one read.
const size_t kChunks[] = {1, 2, 3, 4, 5, 7, 64 * 1024};

TEST_F(MailboxAccess, RetrStuffsDotLinesAndKeepsOrAddsTheEndLine) {
    // A dot at the start of a line is doubled, and a bare LF starts a line too. The exception is a
    // dot with CR LF that ends the file and stands at its start or after CR LF: that is the end
    // line and goes out as it is. Without one, CR LF is added if the text doesn't end in it, then
    // the end line. So "hi\r\n." becomes "hi\r\n..\r\n.\r\n".
    struct Case {
        const char* label;
        std::string file;
        std::string wire;  // after "+OK\r\n"
    } cases[] = {
        {"stored message", "A: b\r\n\r\nhi\r\n.\r\n", "A: b\r\n\r\nhi\r\n.\r\n"},
        {"dot lines in the body", "A: b\r\n\r\n.x\r\n.\r\n..\r\ny.\r\n.\r\n",
         "A: b\r\n\r\n..x\r\n..\r\n...\r\ny.\r\n.\r\n"},
        {"dot line first", ".a\r\n.\r\n", "..a\r\n.\r\n"},
        {"end line alone", ".\r\n", ".\r\n"},
        {"empty file", "", ".\r\n"},
        {"no end line", "A: b\r\n\r\nhi\r\n", "A: b\r\n\r\nhi\r\n.\r\n"},
        {"no CR LF at the end", "A: b\r\n\r\nhi", "A: b\r\n\r\nhi\r\n.\r\n"},
        {"ends in a lone dot", "hi\r\n.", "hi\r\n..\r\n.\r\n"},
        {"ends in dot CR", "hi\r\n.\r", "hi\r\n..\r\r\n.\r\n"},
        {"end line twice", "hi\r\n.\r\n.\r\n", "hi\r\n..\r\n.\r\n"},
        {"dot after a bare LF is stuffed", "a\n.b\r\n.\r\n", "a\n..b\r\n.\r\n"},
        {"dot line after a bare LF in the middle", "a\n.\r\nQUIT\r\n.\r\n",
         "a\n..\r\nQUIT\r\n.\r\n"},
        {"no end line after a bare LF", "a\n", "a\n\r\n.\r\n"},
        {"an end line after a bare LF is a line of text", "a\n.\r\n", "a\n..\r\n.\r\n"},
        {"dot after a bare CR is no line start", "a\r.b\r\n.\r\n", "a\r.b\r\n.\r\n"},
        {"CR LF split before the dot", "a\r\n.\r\nb\r\n.\r\n", "a\r\n..\r\nb\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        MailboxListing listing = One(c.file);
        // One listing serves every size, since sending leaves both it and the file as they were.
        for (size_t chunk : kChunks) {
            SendResult result;
            EXPECT_EQ(Retrieve(listing, std::nullopt, chunk, &result), "+OK\r\n" + c.wire)
                << c.label << ", pieces of " << chunk;
            EXPECT_EQ(result, SendResult::kSent);
        }
    }
}

TEST_F(MailboxAccess, TopSendsHeaderBlankLineAndAskedBodyLines) {
    // Three body lines, the second beginning with a dot, and then the end line. Counts of 3, 4 and
    // 100 must therefore all give the same output, with the end line sent once.
    const std::string message = "A: 1\r\nB: 2\r\n\r\nl1\r\n.l2\r\nl3\r\n.\r\n";
    // The count applies to lines after the first blank one, so a file without a blank line is sent
    // whole even for TOP 0. Where the count runs out before the file does, the end line is added.
    // A lone dot that is not the file's last line is text: with a count of 1 it goes out as two
    // dots, followed by the end line.
    struct Case {
        const char* label;
        std::string file;
        long lines;
        std::string wire;  // after "+OK\r\n"
    } cases[] = {
        {"TOP 0", message, 0, "A: 1\r\nB: 2\r\n\r\n.\r\n"},
        {"negative count is 0", message, -5, "A: 1\r\nB: 2\r\n\r\n.\r\n"},
        {"two lines, one stuffed", message, 2, "A: 1\r\nB: 2\r\n\r\nl1\r\n..l2\r\n.\r\n"},
        {"every body line but the end line", message, 3,
         "A: 1\r\nB: 2\r\n\r\nl1\r\n..l2\r\nl3\r\n.\r\n"},
        {"up to the end line", message, 4, "A: 1\r\nB: 2\r\n\r\nl1\r\n..l2\r\nl3\r\n.\r\n"},
        {"beyond the body", message, 100, "A: 1\r\nB: 2\r\n\r\nl1\r\n..l2\r\nl3\r\n.\r\n"},
        {"no blank line: whole file", "A: 1\r\nB: 2\r\n.\r\n", 0, "A: 1\r\nB: 2\r\n.\r\n"},
        {"a dot line where TOP stops is stuffed", "A: 1\r\n\r\n.\r\nmore\r\n.\r\n", 1,
         "A: 1\r\n\r\n..\r\n.\r\n"},
        {"body without an end line", "A: 1\r\n\r\nx\r\ny", 5, "A: 1\r\n\r\nx\r\ny\r\n.\r\n"},
        {"empty file", "", 3, ".\r\n"},
    };
    for (const Case& c : cases) {
        MailboxListing listing = One(c.file);
        for (size_t chunk : kChunks) {
            EXPECT_EQ(Retrieve(listing, c.lines, chunk), "+OK\r\n" + c.wire)
                << c.label << ", pieces of " << chunk;
        }
    }
}

TEST_F(MailboxAccess, ListingIsSortedSnapshotOfMsgFilesOnly) {
    // Written out of order and in mixed case. In byte order the small b would come last; without
    // regard to case it comes second, at index 1.
    pop3test::WriteFile(dir / "B0000000009_001.msg", std::string(300, 'y'));
    pop3test::WriteFile(dir / "B0000000007.msg", std::string(120, 'x'));
    pop3test::WriteFile(dir / "b0000000008.MSG", std::string(5, 'z'));
    pop3test::WriteFile(dir / "B0000000010.tmp", "not a message");
    fs::create_directories(dir / "B0000000011.msg");
    MailboxListing listing = TakeMailboxListing(dir.string());
    // Arrives after the listing was taken and would sort first. The count of 3 and the names at
    // indexes 1 and 2 below show that the snapshot doesn't move.
    pop3test::WriteFile(dir / "B0000000006.msg", "after the snapshot");

    EXPECT_EQ(CountMessages(listing), 3);
    // 120 + 5 + 300. The .tmp file and the directory named like a message add nothing.
    EXPECT_EQ(GetMessageSize(listing, 0) + GetMessageSize(listing, 1) + GetMessageSize(listing, 2),
              425u);
    std::string name, path;
    EXPECT_EQ(GetMessageName(listing, 1, name), 5u);
    EXPECT_EQ(name, "b0000000008.MSG");
    GetMessagePath(listing, 2, path);
    EXPECT_EQ(path, (dir / "B0000000009_001.msg").string());
    // Just below the range, just past it, and a number that would turn into 0, a valid index, if
    // it were cut to 32 bits.
    for (int64_t none : {int64_t{-1}, int64_t{3}, int64_t{1} << 40}) {
        EXPECT_EQ(GetMessageSize(listing, none), 0u);
        EXPECT_EQ(GetMessageName(listing, none, name), 0u);
        // `name` still held the second message's name from above, so an index without a message
        // must clear the string and not just return 0.
        EXPECT_EQ(name, "");
        GetMessagePath(listing, none, path);
        EXPECT_EQ(path, "");
    }
    // A mailbox directory that doesn't exist is an empty mailbox, not an error.
    EXPECT_EQ(CountMessages(TakeMailboxListing((dir / "missing").string())), 0);
}

TEST_F(MailboxAccess, MessageIsStreamedInBoundedPieces) {
    std::string big;
    while (big.size() < (4u << 20)) {
        big += "a line of text in a large message\r\n";
    }
    MailboxListing listing = One(big + ".\r\n");
    size_t largest = 0;
    std::string wire;
    auto send = [&](std::string_view bytes) {
        largest = std::max(largest, bytes.size());
        wire.append(bytes);
        return true;
    };
    // No piece size is given, so this is the one test here that checks a complete RETR at the
    // default size.
    EXPECT_EQ(SendMessageFile(listing, 0, "+OK\r\n", send), SendResult::kSent);
    EXPECT_EQ(wire, "+OK\r\n" + big + ".\r\n");
    // The limit follows the size of a read, not of the message. It is twice that size because the
    // reply line and doubled dots can make a piece longer than what was read.
    EXPECT_LE(largest, 2 * kMessageChunk);
}

TEST_F(MailboxAccess, FailuresAreToldApart) {
    MailboxListing listing = One(std::string(1 << 20, 'x'));
    // Stands for a connection that takes no more bytes. The message exists, so the result has to
    // be kFailed and not kNoMessage.
    auto refuse = [](std::string_view) { return false; };
    EXPECT_EQ(SendMessageFile(listing, 0, "+OK\r\n", refuse), SendResult::kFailed);
    EXPECT_EQ(SendMessageTop(listing, 0, 1, "+OK\r\n", refuse), SendResult::kFailed);

    std::string wire;
    auto keep = [&wire](std::string_view bytes) {
        wire.append(bytes);
        return true;
    };
    EXPECT_EQ(SendMessageFile(listing, 1, "+OK\r\n", keep), SendResult::kNoMessage);
    // The listing still names the file, so the loss is noticed only when the message is to be
    // sent. It gives the same result as an index past the end.
    fs::remove(dir / "B0000000001.msg");
    EXPECT_EQ(SendMessageFile(listing, 0, "+OK\r\n", keep), SendResult::kNoMessage);
    EXPECT_EQ(SendMessageTop(listing, 0, 0, "+OK\r\n", keep), SendResult::kNoMessage);
    // Not even "+OK" went out for a message that isn't there, so the caller is still free to send
    // an error reply.
    EXPECT_EQ(wire, "");
}

// Blanks and tabs around the digits and leading zeros are accepted; a sign, a CR, a second number
// or any other byte refuses the whole text. The largest value is 2147483647, although the result
// is an int64_t: one more is refused, not cut off or wrapped.
TEST(Pop3Number, TakesOnlyAWholeDecimalNumber) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"1", true, 1},           {"007", true, 7},
        {"  42  ", true, 42},     {"\t9", true, 9},
        {"0", true, 0},           {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"99999999999999999999", false, 0},
        {"", false, 0},           {"  ", false, 0},
        {"+7", false, 0},         {"-3", false, 0},
        {"-0", false, 0},         {"x1", false, 0},
        {"12abc", false, 0},      {"1 2", false, 0},
        {"1\r", false, 0},        {"\xd9\xa1", false, 0},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a call that reports success without storing a number fails the
        // comparison. What `value` holds after a refusal is left open.
        int64_t value = -1;
        EXPECT_EQ(ParsePop3Number(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
