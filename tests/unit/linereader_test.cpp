/*
 * Checks how CLineReader cuts a byte stream into command lines and into pieces of message text,
 * over a connected pair of Unix sockets. The test writes raw bytes at one end and the reader takes
 * them from the other under a time-out. An over-long line must be reported once and discarded
 * through its line end, so that the command behind it is still served. The last test moves one
 * reader from ReadLine to ReadPiece and back, which must lose none of the bytes already received.
 */
#include "core/linereader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A connected pair: the reader's end wrapped in platform::Socket, the
// other end written raw by the test.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        reader = platform::Socket(fds[0]);
        peer = fds[1];
    }
    // A peer of -1 means ClosePeer has already run, so the descriptor is not closed a second time.
    ~Pair() {
        if (peer >= 0) {
            close(peer);
        }
    }
    // One write may take only part of the bytes, hence the loop. It blocks once the socket buffer
    // is full and nobody reads, so large amounts have to be sent from a thread of their own.
    void Send(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(peer, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    void ClosePeer() {
        close(peer);
        peer = -1;
    }
    platform::Socket reader;
    int peer = -1;
};

using Status = CLineReader::Status;

struct Read {
    Status status;
    std::string text;
};

// Text is kept only for a complete line; what the reader leaves in the string after any other
// status is not compared. Silence costs the full 200 ms.
std::vector<Read> ReadLines(CLineReader& reader, size_t count) {
    std::vector<Read> out;
    for (size_t i = 0; i < count; ++i) {
        std::string line;
        Status s = reader.ReadLine(line, 200);
        out.push_back({s, s == Status::kLine ? line : ""});
    }
    return out;
}

}  // namespace

// The limit counts the line end: 1022 characters plus CR and LF make 1024 bytes and fit, while
// 1023 make 1025 and are refused. Everything is written, and the peer closed where asked, before
// the first read, so a case must fit in the socket buffer.
TEST(LineReader, CommandLinesAsTheClientSendsThem) {
    struct Case {
        const char* label;
        std::vector<std::string> writes;
        bool closeAfter;
        std::vector<Read> expected;
    } cases[] = {
        {"two commands in one segment",
         {"HELO x\r\nQUIT\r\n"},
         false,
         {{Status::kLine, "HELO x\r\n"}, {Status::kLine, "QUIT\r\n"}}},
        {"one command over three segments",
         {"HE", "LO x\r", "\n"},
         false,
         {{Status::kLine, "HELO x\r\n"}}},
        {"bare LF and bare CR belong to the line",
         {"a\nb\rc\r\n"},
         false,
         {{Status::kLine, "a\nb\rc\r\n"}}},
        {"a command sent with the close is still read",
         {"QUIT\r\n"},
         true,
         {{Status::kLine, "QUIT\r\n"}, {Status::kClosed, ""}}},
        {"an unfinished line at the close is dropped", {"QUI"}, true, {{Status::kClosed, ""}}},
        {"silence ends in a time-out", {}, false, {{Status::kTimeout, ""}}},
        {"the longest line fits",
         {std::string(1022, 'x') + "\r\n"},
         false,
         {{Status::kLine, std::string(1022, 'x') + "\r\n"}}},
        {"one byte more is refused and the next line is served",
         {std::string(1023, 'x') + "\r\nNOOP\r\n"},
         false,
         {{Status::kTooLong, ""}, {Status::kLine, "NOOP\r\n"}}},
        {"an over-long line whose CR and LF arrive apart",
         {std::string(5000, 'x') + "\r", "\nNOOP\r\n"},
         false,
         {{Status::kTooLong, ""}, {Status::kLine, "NOOP\r\n"}}},
    };
    for (const Case& c : cases) {
        Pair pair;
        CLineReader reader(pair.reader);
        for (const std::string& w : c.writes) {
            pair.Send(w);
        }
        if (c.closeAfter) {
            pair.ClosePeer();
        }
        // Exactly as many reads as there are expected results; a read too many would wait for its
        // time-out.
        std::vector<Read> got = ReadLines(reader, c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(got[i].status, c.expected[i].status) << c.label << " #" << i;
            EXPECT_EQ(got[i].text, c.expected[i].text) << c.label << " #" << i;
        }
    }
}

TEST(LineReader, EndlessLineIsDiscardedWhileItArrives) {
    Pair pair;
    CLineReader reader(pair.reader);
    // 8 MB without a line end, written while the reader discards it: the
    // writer could not finish if the reader held the line in memory or
    // stopped reading.
    std::thread writer([&] {
        std::string chunk(65536, 'y');
        for (int i = 0; i < 128; ++i) {
            pair.Send(chunk);
        }
        pair.Send("\r\nQUIT\r\n");
    });
    std::string line;
    // The 128 chunks of 65536 bytes are a single line, so they give a single kTooLong. These
    // checks do not leave the test on failure, because the writer must be joined before its thread
    // object is destroyed.
    EXPECT_EQ(reader.ReadLine(line, 5000), Status::kTooLong);
    EXPECT_EQ(reader.ReadLine(line, 5000), Status::kLine);
    EXPECT_EQ(line, "QUIT\r\n");
    writer.join();
}

TEST(LineReader, MessageTextInPiecesThenTheNextCommand) {
    Pair pair;
    CLineReader reader(pair.reader);
    std::string longLine = std::string(2998, 'z') + "\r\n";  // 1024 + 1024 + 952
    // The 1023 letters and their CR would fill a piece of 1024 bytes exactly. The piece is
    // therefore cut at 1023 and the CR LF comes alone as the next one, followed by the two short
    // lines of 3 bytes each.
    pair.Send("DATA\r\n" + longLine + std::string(1023, 'c') + "\r\nx\r\n.\r\nQUIT\r\n");
    std::string text;
    ASSERT_EQ(reader.ReadLine(text, 200), Status::kLine);
    std::vector<size_t> sizes;
    std::vector<std::string> pieces;
    for (int i = 0; i < 7; ++i) {
        // The line with the single dot is returned like any other piece: seeing the end of the
        // message and going back to ReadLine is up to the caller.
        ASSERT_EQ(reader.ReadPiece(text, 200), Status::kLine);
        sizes.push_back(text.size());
        pieces.push_back(text);
    }
    // A CR that would end a full piece goes with its LF into the next, so
    // the line after it begins a piece of its own.
    EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 952, 1023, 2, 3, 3}));
    EXPECT_EQ(pieces[4], "\r\n");
    EXPECT_EQ(pieces[5], "x\r\n");
    EXPECT_EQ(pieces[6], ".\r\n");
    ASSERT_EQ(reader.ReadLine(text, 200), Status::kLine);
    EXPECT_EQ(text, "QUIT\r\n");
}
