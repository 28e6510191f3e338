// The spool module on its own: the names a number gives, the envelope's
// bytes read back as the delivery reads them, and the order in which
// finished envelopes and their bodies leave the spool.
#include "core/spool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/mailbox.h"
#include "delivery_testutil.h"

namespace {

TEST(Spool, NamesFromNumbersAndNumbersFromNames) {
    EXPECT_EQ(SpoolFileName(42, SpoolFile::kBody), "B0000000042.MSG");
    EXPECT_EQ(SpoolFileName(42, SpoolFile::kEnvelope), "B0000000042.RCP");
    EXPECT_EQ(SpoolFileName(2147483647, SpoolFile::kTemporary), "B2147483647.tmp");
    EXPECT_EQ(SpoolFilePath("/s/", 7, SpoolFile::kBody), "/s/B0000000007.MSG");
    EXPECT_EQ(SpoolFilePath("/s", 7, SpoolFile::kBody), "/s/B0000000007.MSG");

    struct Case {
        const char* name;
        int32_t number;
    } cases[] = {
        {"B0000000042.RCP", 42}, {"b0000000042.msg", 42}, {"/x/y/B0000000009_002.msg", 9},
        {"B000000004.RCP", 0},   {"B00000000x2.RCP", 0},  {"C0000000042.RCP", 0},
        {"B9999999999.RCP", 0},  // past a 32-bit number
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NumberOfName(c.name), c.number) << c.name;
    }

    // A delivered file keeps the case of the spool name it came from.
    EXPECT_EQ(MessageFileName(NameStem("/spool/B0000000042.MSG")), "B0000000042.msg");
    EXPECT_EQ(MessageFileName(NameStem("b0000000042.msg")), "b0000000042.msg");
    EXPECT_EQ(NoticeFileName(NameStem("B0000000042.RCP"), 3), "B0000000042_003.msg");
    EXPECT_EQ(MessageId(42, "mx.example.com"), "<B0000000042@mx.example.com>");
}

TEST(Spool, AnEnvelopeReadsBackAsItWasWrittenAndAfterItsProgress) {
    const std::vector<std::string> recipients{"bob@example.com", "c@example.org"};
    const std::string reversePath = "a@example.org";
    const std::string text = FormatEnvelope(42, "mx.example.com", &reversePath, recipients);
    EXPECT_EQ(text,
              "Message-ID: <B0000000042@mx.example.com>\r\nReturn-path: a@example.org\r\n"
              "Recipient: bob@example.com\r\nRecipient: c@example.org\r\n");
    EXPECT_EQ(FormatEnvelope(1, "h", nullptr, {}),
              "Message-ID: <B0000000001@h>\r\nReturn-path: \r\n");

    struct Case {
        const char* label;
        std::string prefix;
        std::vector<int> pending;  // ordinals
    } cases[] = {
        {"as written", "", {1, 2}},
        {"one done", "Done: 1\r\n", {2}},
        {"all done", "Done: 2\r\n", {}},
        {"malformed count: nothing done", "Done: 1x\r\n", {1, 2}},
        {"negative count: nothing done", "Done: -1\r\n", {1, 2}},
    };
    for (const Case& c : cases) {
        const std::string file = c.prefix + text;  // `original` points into it
        std::optional<SpoolEnvelope> envelope = ParseEnvelope(file);
        ASSERT_TRUE(envelope) << c.label;
        EXPECT_EQ(envelope->original, text) << c.label;
        EXPECT_EQ(envelope->returnPath, "a@example.org") << c.label;
        std::vector<int> ordinals;
        for (const EnvelopeRecipient& r : envelope->pending) {
            ordinals.push_back(r.ordinal);
            EXPECT_EQ(r.address, recipients[r.ordinal - 1]) << c.label;
        }
        EXPECT_EQ(ordinals, c.pending) << c.label;
    }
    EXPECT_FALSE(ParseEnvelope("Message-ID: <B1@h>\r\nRecipient: bob@example.com\r\n"));

    // The progress line replaces the file whole, the rest kept byte for byte.
    CDeliveryWorld world;
    const std::string path = world.Spool("B0000000042.RCP");
    WriteTextFile(path, text);
    ASSERT_TRUE(RecordProgress(path, text, 1));
    EXPECT_EQ(ReadTextFile(path), "Done: 1\r\n" + text);
    const std::string once = ReadTextFile(path);
    ASSERT_TRUE(RecordProgress(path, ParseEnvelope(once)->original, 2));
    EXPECT_EQ(ReadTextFile(path), "Done: 2\r\n" + text);
}

// Envelopes go before their bodies, and only once the counter is durable
// past their numbers; a body waits for the spool's sync of the next commit
// unless the commit finishes.
TEST(Spool, FinishedEnvelopesLeaveBeforeTheirBodiesAndOnlyPastADurableCounter) {
    static bool durable;
    static std::vector<int32_t> asked;
    durable = false;
    asked.clear();
    CDeliveryWorld world;
    world.site->syncMessageNumber = [](int32_t n) {
        asked.push_back(n);
        return durable;
    };
    for (const char* name : {"B0000000005.RCP", "B0000000005.MSG", "B0000000009.RCP",
                             "B0000000009.MSG", "B0000000011.RCP", "B0000000011.MSG"}) {
        WriteTextFile(world.Spool(name), "x");
    }
    auto finished = [&](std::vector<int> numbers) {
        std::vector<FinishedEnvelope> list;
        for (int n : numbers) {
            list.push_back({SpoolFilePath(world.site->spoolDirectory, n, SpoolFile::kEnvelope),
                            SpoolFilePath(world.site->spoolDirectory, n, SpoolFile::kBody)});
        }
        return list;
    };
    auto spool = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(world.site->spoolDirectory)) {
            names.insert(e.path().filename().string());
        }
        return names;
    };
    const std::string& dir = world.site->spoolDirectory;
    CPendingSyncs syncs;
    std::vector<std::string> bodies;

    CommitFinishedEnvelopes(*world.site, dir, finished({5, 9}), syncs, bodies, false);
    EXPECT_EQ(asked, std::vector<int32_t>{9});
    EXPECT_EQ(spool().size(), 6u) << "nothing leaves before the counter is durable";
    EXPECT_TRUE(bodies.empty());

    durable = true;
    CommitFinishedEnvelopes(*world.site, dir, finished({5, 9}), syncs, bodies, false);
    EXPECT_EQ(spool(), (std::set<std::string>{"B0000000005.MSG", "B0000000009.MSG",
                                              "B0000000011.RCP", "B0000000011.MSG"}));
    EXPECT_EQ(bodies.size(), 2u);

    // The next commit's spool sync lets the earlier bodies go; its own body
    // goes at the end because it finishes.
    CommitFinishedEnvelopes(*world.site, dir, finished({11}), syncs, bodies, true);
    EXPECT_EQ(spool(), std::set<std::string>{});
    EXPECT_TRUE(bodies.empty());
    EXPECT_TRUE(syncs.Empty());
}

}  // namespace
