// A start with a backlog in the spool, as a killed service leaves it: some
// envelopes fresh, some half done by their progress line or their retry
// state, some leftovers of an intake. Every recipient not yet done gets
// exactly its copy, none that was done gets another, and the leftovers go.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "delivery/spoolwatcher.h"
#include "delivery_testutil.h"

namespace {

// A bound for the test's own polling: a failure ends the test, it never
// measures the watcher.
constexpr int kGiveUpMs = 60000;

const char* const kUsers[] = {"a", "bob", "carol"};

struct Kind {
    const char* label;
    const char* envelopeExtension;  // "" : no envelope (a leftover)
    const char* bodyExtension;      // "" : no body
    int recipients;                 // the first n of kUsers
    int progress;                   // "Done: n", 0 for none
    const char* retryState;         // "" for none, else its recipient lines
    std::set<std::string> delivered;
};

const Kind kKinds[] = {
    {"fresh, one recipient", ".RCP", ".MSG", 1, 0, "", {"a"}},
    {"fresh, three recipients", ".RCP", ".MSG", 3, 0, "", {"a", "bob", "carol"}},
    {"two of three done by the progress line", ".RCP", ".MSG", 3, 2, "", {"carol"}},
    {"the first done by the retry state",
     ".RCP",
     ".MSG",
     2,
     0,
     "Recipient: 1 delivered 1 0 250 ok\r\n",
     {"bob"}},
    {"all done by the retry state",
     ".RCP",
     ".MSG",
     2,
     0,
     "Recipient: 1 delivered 1 0 250 ok\r\nRecipient: 2 noticed 1 0 550 no\r\n",
     {}},
    {"names in lower case", ".rcp", ".msg", 2, 0, "", {"a", "bob"}},
    {"a body whose envelope never came", "", ".MSG", 0, 0, "", {}},
    {"a retry state left behind", "", "", 0, 0, "Recipient: 1 delivered 1 0 250 ok\r\n", {}},
    {"an envelope being written", ".tmp", ".MSG", 1, 0, "", {}},
};

std::string Stem(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "B%010d", number);
    return name;
}

TEST(DeliveryRestart, ABacklogOfEveryKindIsDeliveredOnceAndOnlyWhatWasNotDone) {
    constexpr int kMessages = 360;
    CDeliveryWorld world;
    for (int n = 1; n <= kMessages; ++n) {
        const Kind& kind = kKinds[n % std::size(kKinds)];
        std::string stem = Stem(n);
        if (std::string_view(kind.envelopeExtension) == ".rcp") {
            stem[0] = 'b';
        }
        std::string envelope;
        if (kind.progress > 0) {
            envelope += "Done: " + std::to_string(kind.progress) + "\r\n";
        }
        envelope += "Message-ID: <" + Stem(n) + "@example.com>\r\nReturn-path: a@example.com\r\n";
        for (int r = 0; r < kind.recipients; ++r) {
            envelope += std::string("Recipient: ") + kUsers[r] + "@example.com\r\n";
        }
        if (*kind.bodyExtension != '\0') {
            WriteTextFile(world.Spool(stem + kind.bodyExtension), "body " + Stem(n) + "\r\n.\r\n");
        }
        if (*kind.retryState != '\0') {
            WriteTextFile(world.Spool(stem + ".RTY"),
                          std::string("Accepted: 1766230000\r\n") + kind.retryState);
        }
        if (*kind.envelopeExtension != '\0') {
            WriteTextFile(world.Spool(stem + kind.envelopeExtension), envelope);
        }
    }
    {
        CSpoolWatcher watcher;
        watcher.Start(&world.context);
        for (int waited = 0; waited < kGiveUpMs && !std::filesystem::is_empty(world.Spool(""));
             waited += 10) {
            platform::SleepMs(10);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(world.Spool("")));
    std::map<std::string, std::set<std::string>> expected, found;
    for (int n = 1; n <= kMessages; ++n) {
        const Kind& kind = kKinds[n % std::size(kKinds)];
        std::string name = Stem(n) + ".msg";
        if (std::string_view(kind.envelopeExtension) == ".rcp") {
            name[0] = 'b';
        }
        for (const std::string& user : kind.delivered) {
            expected[user].insert(name);
        }
    }
    for (const char* user : kUsers) {
        const std::filesystem::path mailbox = world.Path(std::string(user) + "/MAILBOX");
        if (std::filesystem::exists(mailbox)) {
            for (const auto& e : std::filesystem::directory_iterator(mailbox)) {
                const std::string name = e.path().filename().string();
                found[user].insert(name);
                EXPECT_EQ(ReadTextFile(e.path().string()),
                          "body B" + name.substr(1, 10) + "\r\n.\r\n")
                    << user << " " << name;
            }
        }
    }
    EXPECT_EQ(found, expected);
}

}  // namespace
