// The message text streamed from the connection into the body file, many
// lines at a time in the reader's buffer: whatever sizes the reads come in,
// the body holds exactly what the rules make of the text, the verdict is the
// same, and the bytes after the end-of-data line are left for the commands.
// Taking the same text one piece at a time must agree with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/linereader.h"
#include "net/stream.h"
#include "smtpd/intake.h"

namespace {

namespace fs = std::filesystem;
using Verdict = CMessageText::Verdict;

// Hands the input over at most `chunk` bytes per read, then closes.
class CChunkedStream : public CByteStream {
  public:
    CChunkedStream(std::string input, size_t chunk) : input(std::move(input)), chunk(chunk) {}

    long Receive(char* buffer, size_t n, int) override {
        if (at == input.size()) {
            return platform::kReceiveClosed;
        }
        size_t count = std::min({n, chunk, input.size() - at});
        std::memcpy(buffer, input.data() + at, count);
        at += count;
        return static_cast<long>(count);
    }
    bool SendAll(std::string_view, int) override { return true; }
    void CloseGracefully() override {}

  private:
    const std::string input;
    const size_t chunk;
    size_t at = 0;
};

struct Result {
    bool ended = false;
    Verdict verdict = Verdict::kAccepted;
    std::optional<std::string> stored;  // none when the body was discarded
    std::string next;                   // the line read after the text

    bool operator==(const Result&) const = default;
};

enum class Way { kManyLines, kPieceByPiece };

class TextStreaming : public ::testing::Test {
  protected:
    void SetUp() override {
        dir =
            fs::path(::testing::TempDir()) /
            ("text_streaming_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    Result Run(const std::string& input, size_t chunk, Way way, uint64_t maxSize, bool lookupFailed,
               size_t maxLine) {
        CChunkedStream stream(input, chunk);
        CLineReader reader(stream, maxLine);
        const std::string path = (dir / "body").string();
        fs::remove(path);
        CBodyFile body;
        EXPECT_TRUE(body.Create(path));
        CMessageText text(maxSize, lookupFailed, reader.MaxLine());
        Result result;
        std::string piece;
        while (!result.ended) {
            if (way == Way::kPieceByPiece) {
                if (reader.ReadPiece(piece, 1000) != CLineReader::Status::kLine) {
                    break;
                }
                result.ended = text.Take(piece, body);
                continue;
            }
            std::string_view pieces;
            if (reader.PeekPieces(pieces, 1000) != CLineReader::Status::kLine) {
                break;
            }
            size_t used = 0;
            result.ended = text.TakePieces(pieces, body, used);
            EXPECT_LE(used, pieces.size());
            reader.Consume(used);
        }
        result.verdict = text.GetVerdict();
        if (body.IsOpen() && body.Commit()) {
            std::ifstream in(path, std::ios::binary);
            result.stored = std::string(std::istreambuf_iterator<char>(in), {});
        }
        body.Keep();
        if (reader.ReadLine(piece, 1000) == CLineReader::Status::kLine) {
            result.next = piece;
        }
        return result;
    }

    fs::path dir;
};

TEST_F(TextStreaming, TheBodyIsTheSameWhereverTheReadsAndBuffersEnd) {
    const std::string longDotLine = ".." + std::string(40000, 'a') + "\r\n";
    const std::string blanks(2000, ' ');
    std::string shortLines, shortStored;
    for (int i = 0; i < 300; ++i) {
        shortLines += "a\r\n..\r\n";
        shortStored += "a\r\n.\r\n";
    }
    std::string received;
    for (int i = 0; i < kMaxReceivedFields + 1; ++i) {
        received += "Received: from hop" + std::to_string(i) + "\r\n";
    }
    struct Case {
        const char* label;
        std::string input;
        uint64_t maxSize;
        bool lookupFailed;
        Result expected;
        size_t maxLine = CLineReader::kMaxLine;
    } cases[] = {
        {"dot lines: stuffed, a lone dot, one not stuffed, then the end",
         "..\r\n..abc\r\n.abc\r\nplain\r\n.\r\nQUIT\r\n",
         0,
         false,
         {true, Verdict::kAccepted, ".\r\n.abc\r\n.abc\r\nplain\r\n", "QUIT\r\n"}},
        {"many short lines, every other one stuffed",
         shortLines + ".\r\nQUIT\r\n",
         0,
         false,
         {true, Verdict::kAccepted, shortStored, "QUIT\r\n"}},
        {"a line beginning with two dots, longer than the reader's buffer",
         "Subject: long\r\n\r\n" + longDotLine + ".\r\nQUIT\r\n",
         0,
         false,
         {true, Verdict::kAccepted, "Subject: long\r\n\r\n" + longDotLine.substr(1), "QUIT\r\n"}},
        {"an end-of-data line inside a long line is text",
         std::string(1024, 'x') + ".\r\nnext\r\n..\r\n.\r\nQUIT\r\n",
         0,
         false,
         {true, Verdict::kAccepted, std::string(1024, 'x') + ".\r\nnext\r\n.\r\n", "QUIT\r\n"}},
        {"a dot after a bare LF begins no line",
         "a\n.\r\nb\n..c\r\n.\r\nQUIT\r\n",
         0,
         false,
         {true, Verdict::kAccepted, "a\n.\r\nb\n..c\r\n", "QUIT\r\n"}},
        {"8-bit bytes and a CR without its LF",
         "caf\xe9\r\n\xff\rx\r\n\x80.\r\n.\r\nQUIT\r\n",
         0,
         false,
         {true, Verdict::kAccepted, "caf\xe9\r\n\xff\rx\r\n\x80.\r\n", "QUIT\r\n"}},
        {"subjects marked in the header and the body, nothing else",
         "Subject: x\r\nX-Subject: y\r\n\r\nbody\r\nsubject:  z\r\nsubjects\r\n.\r\nQUIT\r\n",
         0,
         true,
         {true, Verdict::kAccepted,
          "Subject: (spam)x\r\nX-Subject: y\r\n\r\nbody\r\nsubject:  (spam)z\r\nsubjects\r\n",
          "QUIT\r\n"}},
        // The mark goes after the blanks of the line's first piece: where
        // that piece ends depends on the reader's bound.
        {"a subject's blanks past the first piece",
         "Subject:" + blanks + "x\r\n.\r\nQUIT\r\n",
         0,
         true,
         {true, Verdict::kAccepted,
          "Subject:" + blanks.substr(0, 1016) + "(spam)" + blanks.substr(1016) + "x\r\n",
          "QUIT\r\n"}},
        {"a subject's blanks within the first piece of a longer bound",
         "Subject:" + blanks + "x\r\n.\r\nQUIT\r\n",
         0,
         true,
         {true, Verdict::kAccepted, "Subject:" + blanks + "(spam)x\r\n", "QUIT\r\n"},
         4096},
        {"over the size limit: read to its end, nothing kept",
         "0123456789\r\nmore text\r\n.\r\nQUIT\r\n",
         12,
         false,
         {true, Verdict::kTooLarge, std::nullopt, "QUIT\r\n"}},
        {"exactly at the size limit",
         "0123456789\r\n.\r\nQUIT\r\n",
         12,
         false,
         {true, Verdict::kAccepted, "0123456789\r\n", "QUIT\r\n"}},
        {"too many trace fields: read to its end, nothing kept",
         received + "\r\nbody\r\n.\r\nQUIT\r\n",
         0,
         false,
         {true, Verdict::kLooping, std::nullopt, "QUIT\r\n"}},
        {"trace fields in the body do not count",
         "\r\n" + received + ".\r\nQUIT\r\n",
         0,
         false,
         {true, Verdict::kAccepted, "\r\n" + received, "QUIT\r\n"}},
        {"the end at once", ".\r\nQUIT\r\n", 0, false, {true, Verdict::kAccepted, "", "QUIT\r\n"}},
        {"the client goes away before the end",
         "line\r\n..\r\n.",
         0,
         false,
         {false, Verdict::kAccepted, "line\r\n.\r\n", ""}},
    };
    // Reads of every small size put each boundary between every two bytes
    // of the short texts; reads of seven sizes in a row end many lines in
    // at every byte of the seven-byte pattern above; the larger ones fall
    // around the 1024-byte pieces and the 16 KB reads of the reader.
    const size_t chunks[] = {1,    2,    3,    5,    7,    1000, 1001,  1002,  1003,
                             1004, 1005, 1006, 1023, 1024, 1025, 16383, 65536, 1 << 20};
    for (const Case& c : cases) {
        for (size_t chunk : chunks) {
            for (Way way : {Way::kManyLines, Way::kPieceByPiece}) {
                SCOPED_TRACE(std::string(c.label) + ", reads of " + std::to_string(chunk) +
                             (way == Way::kManyLines ? ", many lines" : ", piece by piece"));
                EXPECT_EQ(Run(c.input, chunk, way, c.maxSize, c.lookupFailed, c.maxLine),
                          c.expected);
            }
        }
    }
}

}  // namespace
