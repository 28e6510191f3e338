// CLineReader's deadlines: a line (or piece of text) has its time-out for
// the first byte and the same again from there, however its bytes are
// paced; the socket's deadline ends a whole session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/linereader.h"
#include "platform/event.h"

namespace {

using Status = CLineReader::Status;

// What the peer writes: each step's bytes after its delay. The writer stops
// at its last step, or as soon as the test is done with it.
struct Step {
    int delayMs;
    std::string bytes;
};

std::vector<Step> Trickle(const std::string& bytes, int everyMs, int times = 1) {
    std::vector<Step> steps;
    for (int t = 0; t < times; ++t) {
        for (char c : bytes) {
            steps.push_back({everyMs, std::string(1, c)});
        }
    }
    return steps;
}

class Peer {
  public:
    explicit Peer(std::vector<Step> steps) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        reader = platform::Socket(fds[0]);
        fd = fds[1];
        writer = std::thread([this, steps = std::move(steps)] {
            for (const Step& s : steps) {
                if (done.Wait(s.delayMs)) {
                    return;
                }
                if (send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0) {
                    return;
                }
            }
        });
    }
    ~Peer() {
        done.Set();
        writer.join();
        close(fd);
    }
    platform::Socket reader;

  private:
    int fd = -1;
    platform::Event done{platform::Event::Reset::kManual};
    std::thread writer;
};

int64_t Since(int64_t startMs) {
    return platform::MonotonicMs() - startMs;
}

}  // namespace

TEST(LineReaderDeadline, ALineHasItsTimeOutFromItsFirstByteAndNoMore) {
    enum class Read { kLine, kPiece };
    struct Case {
        const char* label;
        Read read;
        size_t maxLine;
        std::vector<Step> steps;
        int timeoutMs;
        Status expected;
        // Bounds of the time the read takes, from the call.
        int atLeastMs, atMostMs;
    } cases[] = {
        // A trickle that would take seconds to finish its line: the old
        // renewal on every byte would wait for its end.
        {"a command trickled a byte every 20 ms", Read::kLine, CLineReader::kMaxLine,
         Trickle("HELO trickle.example\r\n", 20, 10), 200, Status::kTimeout, 200, 2000},
        {"an over-long line trickled while it is discarded", Read::kLine, 4,
         Trickle("xxxxxxxxxxxxxxxxxxxxxxxxxx\r\n", 20, 10), 200, Status::kTimeout, 200, 2000},
        {"a piece of text trickled", Read::kPiece, CLineReader::kMaxLine,
         Trickle("text of a message\r\n", 20, 10), 200, Status::kTimeout, 200, 2000},
        // The wait for the first byte is not taken from the line's time: a
        // line that begins late and then takes most of a time-out is read.
        {"a line begun late and finished in time",
         Read::kLine,
         CLineReader::kMaxLine,
         {{600, "NO"}, {600, "OP\r\n"}},
         1000,
         Status::kLine,
         1100,
         3000},
        {"a piece begun late and finished in time",
         Read::kPiece,
         CLineReader::kMaxLine,
         {{600, "te"}, {600, "xt\r\n"}},
         1000,
         Status::kLine,
         1100,
         3000},
        {"silence before the first byte",
         Read::kLine,
         CLineReader::kMaxLine,
         {{5000, "NOOP\r\n"}},
         200,
         Status::kTimeout,
         200,
         2000},
    };
    for (Case& c : cases) {
        Peer peer(std::move(c.steps));
        CLineReader reader(peer.reader, c.maxLine);
        std::string text;
        int64_t start = platform::MonotonicMs();
        Status got = c.read == Read::kLine ? reader.ReadLine(text, c.timeoutMs)
                                           : reader.ReadPiece(text, c.timeoutMs);
        int64_t took = Since(start);
        EXPECT_EQ(got, c.expected) << c.label;
        EXPECT_GE(took, c.atLeastMs) << c.label;
        EXPECT_LE(took, c.atMostMs) << c.label;
    }
}

TEST(LineReaderDeadline, TheSocketsDeadlineEndsLinesThatEachCameInTime) {
    // A line every 50 ms, each well within its own time-out: only the
    // session's deadline ends them, and nothing is read after it.
    std::vector<Step> steps;
    for (int i = 0; i < 200; ++i) {
        steps.push_back({50, "NOOP\r\n"});
    }
    Peer peer(std::move(steps));
    int64_t start = platform::MonotonicMs();
    peer.reader.SetDeadline(start + 500);
    CLineReader reader(peer.reader);
    std::string line;
    int lines = 0;
    Status status;
    while ((status = reader.ReadLine(line, 10000)) == Status::kLine) {
        ++lines;
    }
    int64_t took = Since(start);
    EXPECT_EQ(status, Status::kTimeout);
    EXPECT_GE(lines, 1);
    EXPECT_GE(took, 500);
    EXPECT_LE(took, 3000);
    // Past the deadline the socket gives nothing more, even when bytes wait.
    platform::SleepMs(100);
    char byte;
    EXPECT_EQ(peer.reader.ReceiveNow(&byte, 1), platform::kReceiveTimeout);
    EXPECT_EQ(peer.reader.Receive(&byte, 1, 1000), platform::kReceiveTimeout);
}
