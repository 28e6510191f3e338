// The password helper's request and answer, its bounds and rate limit, and
// its serving loop driven over real SOCK_SEQPACKET sockets with a checker
// of the test's own (no PAM, no second process).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/passwordhelper.h"
#include "platform/passwordprotocol.h"
#include "platform/privilege.h"

namespace {

using platform::HelperAnswer;

// Each row goes through EncodeRequest, and what it encodes must come back unchanged from
// DecodeRequest. The pairs of rows on either side of a limit fix that limit to the byte.
TEST(PasswordProtocol, RequestsWithinTheBoundsRoundTripAndOthersAreRefused) {
    const std::string longestUser(platform::kMaxHelperUserBytes, 'u');
    // What the whole-request bound leaves once the header and the longest user are taken off. With
    // this many password bytes the request is exactly kMaxRequestBytes long; one more must be
    // refused.
    const size_t roomForPassword =
        platform::kMaxRequestBytes - platform::kRequestHeaderBytes - longestUser.size();
    struct Case {
        const char* label;
        std::string user;
        std::string password;
        // Whether EncodeRequest is to return bytes at all.
        bool encodes;
    } cases[] = {
        {"plain", "alice", "secret", true},
        {"empty password", "alice", "", true},
        {"binary password", "alice", std::string("\x01\xff:\n pw", 7), true},
        {"user at its limit, password filling the rest", longestUser,
         std::string(roomForPassword, 'p'), true},
        {"one byte past the whole", longestUser, std::string(roomForPassword + 1, 'p'), false},
        {"user one past its limit", longestUser + "u", "pw", false},
        {"no user", "", "pw", false},
        {"NUL in the user", std::string("al\0ce", 5), "pw", false},
        {"NUL in the password", "alice", std::string("p\0w", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Four different bytes in the number make a wrong byte order visible: the check below
        // wants them most significant first.
        auto bytes = platform::EncodeRequest(0x01020304, c.user, c.password);
        ASSERT_EQ(bytes.has_value(), c.encodes);
        if (!bytes) {
            continue;
        }
        EXPECT_EQ(bytes->substr(0, 4), std::string("\x01\x02\x03\x04", 4));
        auto request = platform::DecodeRequest(*bytes);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->number, 0x01020304u);
        EXPECT_EQ(request->user, c.user);
        EXPECT_EQ(request->password, c.password);
    }
}

// The number must still be readable when the rest is not, so that a refusal can be matched to its
// request.
TEST(PasswordProtocol, DamagedRequestsDecodeToNothingButKeepTheirNumber) {
    // A valid request numbered 7; the rows that append to it are damaged by the addition alone.
    auto good = *platform::EncodeRequest(7, "alice", "pw");
    // By hand a request is four number bytes, one user length byte, the user, then the password.
    // The row past the end claims 9 user bytes but has 5; its literal is split because \x09
    // followed by the a of alice would be read as one hex escape. The row past the limit does have
    // its 130 bytes, so only the limit can refuse it.
    struct Case {
        const char* label;
        std::string bytes;
        // What RequestNumber is to return; 0 when there are no four bytes to read.
        uint32_t number;
    } cases[] = {
        {"empty", "", 0},
        {"number only", std::string("\0\0\0\x09", 4), 9},
        {"user length 0", std::string("\0\0\0\x07\0pw", 7), 7},
        {"user length past the end",
         std::string("\0\0\0\x07\x09"
                     "alice",
                     10),
         7},
        {"user length past the limit",
         std::string("\0\0\0\x07", 4) + char(130) + std::string(130, 'u'), 7},
        {"over the whole bound", good + std::string(platform::kMaxRequestBytes, 'p'), 7},
        {"NUL in the password", good + std::string(1, '\0'), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(platform::DecodeRequest(c.bytes).has_value());
        EXPECT_EQ(platform::RequestNumber(c.bytes), c.number);
    }
}

TEST(PasswordProtocol, AnswersAreTheNumberAndOneKnownByte) {
    for (HelperAnswer answer : {HelperAnswer::kAccepted, HelperAnswer::kRefused,
                                HelperAnswer::kBadRequest, HelperAnswer::kRateLimited}) {
        // A number with its high bits set shows that nothing is lost to sign extension on the way
        // through.
        std::string bytes = platform::EncodeAnswer(0xfffffffe, answer);
        ASSERT_EQ(bytes.size(), platform::kAnswerBytes);
        auto reply = platform::DecodeAnswer(bytes);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->number, 0xfffffffeu);
        EXPECT_EQ(reply->answer, answer);
    }
    // An unknown answer byte at the right length, then one byte too many, then one too few.
    EXPECT_FALSE(platform::DecodeAnswer(std::string("\0\0\0\1y", 5)));
    EXPECT_FALSE(platform::DecodeAnswer(std::string("\0\0\0\1YY", 6)));
    EXPECT_FALSE(platform::DecodeAnswer(std::string("\0\0\1Y", 4)));
}

// Twenty tokens a second is one every 50 ms; the times passed to Take are milliseconds, so the
// test needs no real waiting.
TEST(PasswordProtocol, TheBucketGivesItsBurstThenItsRate) {
    platform::CTokenBucket bucket(20, 20);
    int taken = 0;
    for (int i = 0; i < 25; ++i) {
        // Take's bool adds 0 or 1. At one unchanging moment nothing refills, so 20 of the 25 tries
        // succeed.
        taken += bucket.Take(1000);
    }
    EXPECT_EQ(taken, 20);
    EXPECT_FALSE(bucket.Take(1049));  // 0.98 of a token
    // 50 ms after the burst, 50 * 20 / 1000 is exactly one token. The refused try at 1049 must not
    // have thrown away the 0.98 gathered by then.
    EXPECT_TRUE(bucket.Take(1050));
    EXPECT_FALSE(bucket.Take(1050));
    // A clock that goes back gives nothing, and a long pause no more than
    // the burst.
    EXPECT_FALSE(bucket.Take(500));
    taken = 0;
    for (int i = 0; i < 25; ++i) {
        // Some 99 seconds would earn nearly 2000 tokens at this rate; the cap leaves 20.
        taken += bucket.Take(100000);
    }
    EXPECT_EQ(taken, 20);
}

// The helper's loop on its own thread, serving `channels` socket pairs.
class HelperLoop {
  public:
    // Makes one socket pair per channel, keeps one end of each in ours and hands the other ends to
    // the serving thread, which closes them itself when the loop returns.
    HelperLoop(int channels, platform::HelperLimits limits) {
        std::vector<int> theirs;
        for (int i = 0; i < channels; ++i) {
            int pair[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
            ours.push_back(pair[0]);
            theirs.push_back(pair[1]);
        }
        // Started in the constructor's body, when checks and ended are already initialized
        // although they are declared after thread. theirs is captured by value because the
        // constructor's own vector is gone before the loop ends.
        thread = std::thread([this, theirs, limits] {
            platform::ServePasswordRequests(
                theirs,
                [this](const std::string& user, const std::string& password) {
                    // Runs on the helper's thread while the test reads the count from its own,
                    // hence the atomic.
                    ++checks;
                    return user == "alice" && password == "Secret1";
                },
                limits);
            for (int fd : theirs) {
                ::close(fd);
            }
            // Set last, so true means that the serving loop has returned and its descriptors are
            // closed.
            ended = true;
        });
    }
    // The order matters: the loop ends when its channels close, so joining first would wait
    // forever. The join also needs a joinable thread, which a test that joins by itself has to put
    // back.
    ~HelperLoop() {
        CloseAll();
        thread.join();
    }
    // Can be called twice, as happens when a test calls it before the destructor does: the -1
    // keeps a second call from closing a descriptor number that has since been reused.
    void CloseAll() {
        for (int& fd : ours) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    // The answer to raw bytes on channel i.
    std::optional<platform::HelperReply> Ask(size_t i, const std::string& bytes) {
        // SOCK_SEQPACKET keeps each send as one record, so a request needs no framing.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test program.
        if (::send(ours[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size())) {
            return std::nullopt;
        }
        // Larger than an answer, so an answer with a few bytes too many reaches DecodeAnswer and
        // is refused there rather than being cut to fit.
        char buffer[64];
        ssize_t n = ::recv(ours[i], buffer, sizeof buffer, 0);
        return n > 0 ? platform::DecodeAnswer(std::string(buffer, static_cast<size_t>(n)))
                     : std::nullopt;
    }
    // The test's ends, indexed by channel; -1 once closed.
    std::vector<int> ours;
    std::thread thread;
    std::atomic<int> checks{0};
    std::atomic<bool> ended{false};
};

// A clock that stands at 5000 ms: the bucket never refills, so the counts in the tests do not
// depend on how fast they run.
platform::HelperLimits StillClock() {
    platform::HelperLimits limits;
    limits.clockMs = [] { return int64_t{5000}; };
    return limits;
}

// All rows go to one helper over one channel, so each also shows that the request before it,
// however malformed, left the channel usable.
TEST(PasswordHelper, AnswersEachRequestAndCountsOnlyRealChecksAgainstTheRate) {
    HelperLoop helper(1, StillClock());
    // The over-long row begins with a complete, correct request, so being accepted would mean that
    // its tail was ignored. The malformed row is number 6 with a user length of 0. Two bytes hold
    // no number, so that answer carries 0.
    struct Case {
        const char* label;
        std::string bytes;
        HelperAnswer answer;
        uint32_t number;
    } cases[] = {
        {"good password", *platform::EncodeRequest(1, "alice", "Secret1"), HelperAnswer::kAccepted,
         1},
        {"bad password", *platform::EncodeRequest(2, "alice", "secret1"), HelperAnswer::kRefused,
         2},
        {"unknown user", *platform::EncodeRequest(3, "mallory", "Secret1"), HelperAnswer::kRefused,
         3},
        {"over-long",
         *platform::EncodeRequest(4, "alice", "Secret1") +
             std::string(platform::kMaxRequestBytes, 'x'),
         HelperAnswer::kBadRequest, 4},
        {"far over-long", std::string("\0\0\0\5", 4) + std::string(60000, 'x'),
         HelperAnswer::kBadRequest, 5},
        {"malformed", std::string("\0\0\0\6\0", 5), HelperAnswer::kBadRequest, 6},
        {"too short for a number", "ab", HelperAnswer::kBadRequest, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto reply = helper.Ask(0, c.bytes);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->answer, c.answer);
        EXPECT_EQ(reply->number, c.number);
    }
    EXPECT_EQ(helper.checks.load(), 3);  // the bad requests never reached the checker
}

TEST(PasswordHelper, WrongPasswordsPastTheBurstStopEveryCheckButGoodOnesCostNothing) {
    // The helper below runs with the default limits, whose burst this is.
    const int burst = static_cast<int>(platform::kHelperBurst);
    HelperLoop helper(1, StillClock());
    uint32_t number = 0;
    // Sends count requests with one password and counts the answers by kind. The request number
    // runs on across calls, and a kind that never came reads as 0 from the map.
    auto tally = [&](const char* password, int count) {
        std::map<HelperAnswer, int> answers;
        for (int i = 0; i < count; ++i) {
            auto reply = helper.Ask(0, *platform::EncodeRequest(number++, "alice", password));
            EXPECT_TRUE(reply.has_value());
            if (reply) {
                ++answers[reply->answer];
            }
        }
        return answers;
    };
    // Good logins well past the burst: every one checked and accepted.
    auto good = tally("Secret1", 3 * burst);
    // Three bursts of good logins against a clock that stands still can pass only if an accepted
    // check takes nothing from the bucket.
    EXPECT_EQ(good[HelperAnswer::kAccepted], 3 * burst);
    EXPECT_EQ(helper.checks.load(), 3 * burst);
    // A flood of guesses: the burst is checked, the rest refused unchecked.
    auto guesses = tally("guess", burst + 30);
    EXPECT_EQ(guesses[HelperAnswer::kRefused], burst);
    EXPECT_EQ(guesses[HelperAnswer::kRateLimited], 30);
    // 3 * burst good logins plus the burst of guesses that were checked; the 30 limited ones added
    // nothing.
    EXPECT_EQ(helper.checks.load(), 4 * burst);
    // Until the bucket refills, the right password is not even tried.
    auto after = tally("Secret1", 5);
    EXPECT_EQ(after[HelperAnswer::kRateLimited], 5);
    // Unchanged from above: the five were answered without a call to the checker.
    EXPECT_EQ(helper.checks.load(), 4 * burst);
}

TEST(PasswordHelper, ServesEveryChannelAtOnceAndEndsWhenAllHaveClosed) {
    // Half of each client's 20 requests are wrong, ten per channel; the limits of 1000 keep those
    // from being answered as rate limited.
    HelperLoop helper(platform::kHelperChannels, platform::HelperLimits{1000, 1000, {}});
    std::vector<std::thread> clients;
    std::atomic<int> right{0};
    for (size_t i = 0; i < helper.ours.size(); ++i) {
        clients.emplace_back([&, i] {
            for (uint32_t n = 0; n < 20; ++n) {
                bool good = n % 2 == 0;
                auto reply =
                    helper.Ask(i, *platform::EncodeRequest(n, "alice", good ? "Secret1" : "nope"));
                // Counted in an atomic and compared on the main thread after the joins. A reply
                // counts only if it came, carries the number just sent and has the right answer.
                right += reply && reply->number == n &&
                         reply->answer == (good ? HelperAnswer::kAccepted : HelperAnswer::kRefused);
            }
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(right.load(), 20 * platform::kHelperChannels);
    // The clients are done but their channels are still open, and an idle helper must go on
    // serving.
    EXPECT_FALSE(helper.ended.load());
    helper.CloseAll();
    // Joining first makes the read of ended below certain rather than a race. The empty thread put
    // in its place is there for the destructor, whose join would throw on a thread already joined.
    helper.thread.join();
    helper.thread = std::thread([] {});
    EXPECT_TRUE(helper.ended.load());
}

TEST(Privilege, ThreadStatusIsReadField) {
    // The form of a Linux /proc status file, for a thread that has given up everything. CapBnd is
    // still full here and DroppedTo accepts that, so the bounding set is not part of the test.
    const std::string text =
        "Name:\tharbor\nPid:\t4242\nUid:\t61000\t61000\t61000\t61000\n"
        "Gid:\t61000\t61000\t61000\t61000\nGroups:\t61000 \nCapInh:\t0000000000000000\n"
        "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\n"
        "CapAmb:\t0000000000000000\nNoNewPrivs:\t1\n";
    platform::ThreadCredentials t = platform::ParseThreadStatus(text);
    EXPECT_EQ(t.tid, 4242);
    platform::AccountIds account{"harbor", 61000, 61000};
    EXPECT_TRUE(t.DroppedTo(account));
    // Each row spoils a single field of the good text, so each field has to be enough by itself to
    // make DroppedTo false. In the Uid line the columns are real, effective, saved and filesystem;
    // the first row changes the third.
    struct Case {
        const char* label;
        std::string from;
        std::string to;
    } faults[] = {
        {"saved uid still root", "Uid:\t61000\t61000\t61000\t61000",
         "Uid:\t61000\t61000\t0\t61000"},
        {"a supplementary group left", "Groups:\t61000 ", "Groups:\t61000 0"},
        {"an effective capability", "CapEff:\t0000000000000000", "CapEff:\t0000000000000400"},
        {"an inheritable one", "CapInh:\t0000000000000000", "CapInh:\t0000000000000001"},
        {"an ambient one", "CapAmb:\t0000000000000000", "CapAmb:\t0000000000000400"},
        {"gains still allowed", "NoNewPrivs:\t1", "NoNewPrivs:\t0"},
    };
    for (const Case& c : faults) {
        SCOPED_TRACE(c.label);
        std::string changed = text;
        // from must occur in text exactly, tabs and trailing blank included: otherwise find
        // returns npos and replace throws.
        changed.replace(changed.find(c.from), c.from.size(), c.to);
        EXPECT_FALSE(platform::ParseThreadStatus(changed).DroppedTo(account));
    }
}

}  // namespace
