// Envelopes put into the spool by many sessions at once, whose directory
// syncs are shared: an envelope reported in place survives a crash whole,
// whichever session's sync made it durable, and one whose sync failed is
// reported failed and leaves nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/spool.h"
#include "foundation_testutil.h"
#include "platform/files.h"

namespace {

using platform::testing::FaultInjector;
using Op = FaultInjector::Op;

constexpr int kSessions = 16;
constexpr int kEnvelopesEach = 25;

std::string EnvelopeText(int32_t number) {
    const std::string recipient = "user" + std::to_string(number) + "@example.com";
    return FormatEnvelope(number, "mx.example.com", nullptr,
                          std::span<const std::string>(&recipient, 1));
}

// Every session writes its envelopes at once; the numbers each write reported
// in place.
std::set<int32_t> WriteConcurrently(const std::string& spool) {
    std::vector<std::vector<int32_t>> placed(kSessions);
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; ++s) {
        sessions.emplace_back([&, s] {
            for (int i = 0; i < kEnvelopesEach; ++i) {
                const int32_t number = s * kEnvelopesEach + i + 1;
                if (WriteEnvelopeFile(spool, number, EnvelopeText(number))) {
                    placed[s].push_back(number);
                }
            }
        });
    }
    for (std::thread& session : sessions) {
        session.join();
    }
    std::set<int32_t> all;
    for (const auto& some : placed) {
        all.insert(some.begin(), some.end());
    }
    return all;
}

std::set<int32_t> EnvelopesIn(const std::string& spool) {
    std::set<int32_t> numbers;
    for (const auto& entry : std::filesystem::directory_iterator(spool)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".RCP")) {
            numbers.insert(NumberOfName(name));
        }
    }
    return numbers;
}

TEST(SpoolCommit, SharedSyncsKeepEveryPlacedEnvelopeAndNoFailedOne) {
    constexpr int kAll = kSessions * kEnvelopesEach;
    struct Case {
        const char* label;
        bool unnamed;
        int failedSync;  // 0: none fails; else the nth directory sync
        bool andAfter;   // every later one fails too (the disk went bad)
    } cases[] = {
        {"unnamed files, every sync succeeds", true, 0, false},
        {"unnamed files, an early sync fails", true, 3, false},
        {"unnamed files, a later sync fails", true, 10, false},
        {"unnamed files, every sync from the fifth on fails", true, 5, true},
        {"temporary names, a sync fails", false, 5, false},
        {"temporary names, every sync from the fifth on fails", false, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        platform::AllowUnnamedFiles(c.unnamed);
        CTempDir temp;
        const std::string spool = temp.Path();
        std::set<int32_t> placed;
        {
            FaultInjector faults;
            for (int n = c.failedSync; n > 0 && n <= (c.andAfter ? kAll : c.failedSync); ++n) {
                // Each rule counts from now: together, the nth and every later one.
                faults.FailNext(Op::kSyncDirectory, spool, n);
            }
            placed = WriteConcurrently(spool);
            // A refused envelope leaves nothing behind.
            EXPECT_EQ(EnvelopesIn(spool), placed);
            faults.SimulateCrash();
        }
        platform::AllowUnnamedFiles(true);
        if (c.failedSync == 0) {
            EXPECT_EQ(placed.size(), static_cast<size_t>(kAll));
        } else {
            EXPECT_LT(placed.size(), static_cast<size_t>(kAll));
        }
        // Every envelope reported in place is there whole after the crash. (A
        // refused one whose link became durable before its removal may come
        // back: it was answered with a refusal, so the client sends it again.)
        const std::set<int32_t> found = EnvelopesIn(spool);
        for (int32_t number : placed) {
            ASSERT_EQ(found.count(number), 1u) << "envelope " << number << " lost";
            EXPECT_EQ(ReadTextFile(SpoolFilePath(spool, number, SpoolFile::kEnvelope)),
                      EnvelopeText(number));
        }
    }
}

}  // namespace
