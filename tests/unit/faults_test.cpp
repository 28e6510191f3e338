// Faults of the file layer and crashes of the machine: the injector itself,
// then the promises that rest on fsync. A message that got "250" survives a
// crash whole; a delivered message survives in its mailbox once it has left
// the spool; the counter is durable past every number that has left the
// spool, so no number is given out twice.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "delivery/spoolwatcher.h"
#include "delivery_testutil.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "smtp_testutil.h"

namespace {

using platform::testing::FaultInjector;
using Op = FaultInjector::Op;

// A bound for the tests' own polling: a failure ends the test, it never
// measures the code under test.
constexpr int kGiveUpMs = 30000;
// So long that only the stop event ends a watcher.
constexpr int kNoTimeoutMs = 3600 * 1000;

// --- the injector -----------------------------------------------------------

TEST(FaultInjector, TheChosenOperationFailsWithAnIoErrorAndChangesNothing) {
    CTempDir temp;
    const std::string dir = temp.Path();
    WriteTextFile(dir + "/old", "old");
    struct Case {
        const char* label;
        Op op;
        bool (*operation)(const std::string& dir);
        std::set<std::string> left;  // names in dir afterwards
    } cases[] = {
        {"write",
         Op::kWrite,
         [](const std::string& d) {
             platform::File f;
             return f.Open(d + "/new", platform::File::Mode::kCreateAlways) && f.Write("x");
         },
         {"new", "old"}},
        {"fsync of a file",
         Op::kSync,
         [](const std::string& d) { return platform::SyncFile(d + "/old"); },
         {"old"}},
        {"fsync of a directory", Op::kSyncDirectory,
         [](const std::string& d) { return platform::SyncDirectory(d); },
         std::set<std::string>{"old"}},
        {"rename",
         Op::kRename,
         [](const std::string& d) { return platform::RenameFile(d + "/old", d + "/renamed"); },
         {"old"}},
        {"link",
         Op::kLink,
         [](const std::string& d) { return platform::LinkFile(d + "/old", d + "/linked"); },
         {"old"}},
        {"atomic replace (its rename)",
         Op::kRename,
         [](const std::string& d) { return platform::ReplaceFileAtomically(d + "/old", "new"); },
         {"old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FaultInjector faults;
        faults.FailNext(c.op, dir);
        platform::SetLastError(0);
        EXPECT_FALSE(c.operation(dir));
        EXPECT_EQ(platform::GetLastError(), platform::ErrorFromErrno(EIO));
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            names.insert(e.path().filename().string());
        }
        EXPECT_EQ(names, c.left);
        EXPECT_EQ(ReadTextFile(dir + "/old"), "old");
        // Used up: the next one passes.
        EXPECT_TRUE(c.operation(dir));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        WriteTextFile(dir + "/old", "old");
    }
}

TEST(FaultInjector, OnlyTheNthOperationOnAMatchingPathFails) {
    CTempDir temp;
    FaultInjector faults;
    faults.FailNext(Op::kWrite, "/b", 2);
    platform::File a, b;
    ASSERT_TRUE(a.Open(temp.Path() + "/a", platform::File::Mode::kCreateNew));
    ASSERT_TRUE(b.Open(temp.Path() + "/b", platform::File::Mode::kCreateNew));
    EXPECT_TRUE(b.Write("1"));
    EXPECT_TRUE(a.Write("1"));
    EXPECT_TRUE(a.Write("2"));
    EXPECT_FALSE(b.Write("2"));
    EXPECT_TRUE(b.Write("3"));
    EXPECT_EQ(faults.Count(Op::kWrite), 5);
}

TEST(FaultInjector, ACrashKeepsWhatWasSyncedAndUndoesTheRest) {
    CTempDir temp;
    const std::string d = temp.Path();
    WriteTextFile(d + "/config", "v1");  // there before: durable
    {
        FaultInjector faults;
        platform::File synced;
        ASSERT_TRUE(synced.Open(d + "/synced", platform::File::Mode::kCreateNew));
        ASSERT_TRUE(synced.Write("whole") && synced.Sync());
        ASSERT_TRUE(synced.Write(" and more"));  // after the sync: lost
        ASSERT_TRUE(synced.Close());
        platform::File unsynced;
        ASSERT_TRUE(unsynced.Open(d + "/unsynced", platform::File::Mode::kCreateNew));
        ASSERT_TRUE(unsynced.Write("never synced") && unsynced.Close());
        ASSERT_TRUE(platform::SyncDirectory(d));  // both names durable

        ASSERT_TRUE(platform::ReplaceFileAtomicallyUnsynced(d + "/config", "v2"));
        ASSERT_TRUE(platform::LinkFile(d + "/synced", d + "/link"));
        ASSERT_TRUE(platform::DeleteFile(d + "/unsynced"));
        faults.LoseSyncs(Op::kSyncDirectory, d);
        ASSERT_TRUE(platform::SyncDirectory(d));  // reported done, but lost
        EXPECT_EQ(ReadTextFile(d + "/config"), "v2");

        faults.SimulateCrash();
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(d)) {
            names.insert(e.path().filename().string());
        }
        EXPECT_EQ(names, (std::set<std::string>{"config", "synced", "unsynced"}));
        EXPECT_EQ(ReadTextFile(d + "/synced"), "whole");
        EXPECT_EQ(ReadTextFile(d + "/unsynced"), "");  // its name was durable, its data not
        EXPECT_EQ(ReadTextFile(d + "/config"), "v1");
    }
    // A replace that is synced survives; one whose data was not synced
    // leaves an empty file, as ext4 can after a rename made durable alone.
    FaultInjector faults;
    ASSERT_TRUE(platform::ReplaceFileAtomically(d + "/synced", "new"));
    ASSERT_TRUE(platform::ReplaceFileAtomicallyUnsynced(d + "/config", "v3"));
    ASSERT_TRUE(platform::SyncDirectory(d));
    faults.SimulateCrash();
    EXPECT_EQ(ReadTextFile(d + "/synced"), "new");
    EXPECT_EQ(ReadTextFile(d + "/config"), "");
}

// --- intake: "250" means the message survives a crash ------------------------

const std::string kTransaction =
    "MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.com>\r\nDATA\r\n";
const std::string kText = "Subject: kept\r\n\r\nevery byte\r\n.\r\n";
const std::string kAccepted = "250 Message received OK\r\n";

// Every way of writing the spool files, each under the injector's model of
// its file system.
class FaultsIntake : public ::testing::TestWithParam<smtptest::IntakeWay>,
                     public smtptest::CSmtpFixture {
  protected:
    void SetUp() override {
        platform::AllowUnnamedFiles(GetParam().unnamed);
        site->spoolCommitsInOrder = GetParam().inOrder;
    }
    void TearDown() override { platform::AllowUnnamedFiles(true); }
    // The injector's model of the file system this way runs on.
    void Model(FaultInjector& faults) {
        if (GetParam().inOrder) {
            faults.CommitInOrder();
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Ways, FaultsIntake, ::testing::ValuesIn(smtptest::kIntakeWays),
                         smtptest::IntakeWayName);

TEST_P(FaultsIntake, AnAcceptedMessageSurvivesACrashWhole) {
    FaultInjector faults;
    Model(faults);
    auto client = Connect();
    client->Send(kTransaction + kText);
    ASSERT_TRUE(client->ReadUntil(kAccepted).ends_with(kAccepted));
    // The machine goes down while the connection is still open.
    faults.SimulateCrash();
    EXPECT_EQ(SpoolNames(), (std::vector<std::string>{"B0000000042.MSG", "B0000000042.RCP"}));
    EXPECT_EQ(File("B0000000042.MSG"), kText);
    EXPECT_EQ(File("B0000000042.RCP"),
              "Message-ID: <B0000000042@mx.example.com>\r\nReturn-path: a@example.org\r\n"
              "Recipient: bob@example.com\r\n");
    client->Send("QUIT\r\n");
    client->Finish();
}

TEST_P(FaultsIntake, AFailedWriteSyncRenameOrLinkIsRefusedAndLeavesNoPair) {
    // An envelope is linked whole on a file system with unnamed files, else
    // synced under its temporary name and renamed into place.
    const bool linked = GetParam().unnamed;
    const bool inOrder = GetParam().inOrder;
    struct Case {
        const char* label;
        Op op;
        const char* path;
        int nth;
        bool applies;
    } cases[] = {
        {"a write of the body", Op::kWrite, "incoming", 1, true},
        // The body's; in order, the envelope's, the only one.
        {"the first fsync", Op::kSync, "incoming", 1, true},
        {"the envelope's fsync", Op::kSync, "incoming", 2, !inOrder},
        // In order, an envelope linked whole needs no sync of the spool.
        {"the spool's fsync", Op::kSyncDirectory, "incoming", 1, !(linked && inOrder)},
        {"the body's link", Op::kLink, ".MSG", 1, GetParam().unnamed},
        {"the envelope's link", Op::kLink, ".RCP", 1, linked},
        {"the envelope's rename", Op::kRename, ".RCP", 1, !linked},
    };
    for (const Case& c : cases) {
        if (!c.applies) {
            continue;
        }
        SCOPED_TRACE(c.label);
        FaultInjector faults;
        Model(faults);
        faults.FailNext(c.op, c.path, c.nth);
        auto out = Talk({kTransaction + kText + "QUIT\r\n"});
        EXPECT_EQ(out.replies.substr(out.replies.size() - 16), "451 NG\r\n221 OK\r\n");
        EXPECT_FALSE(Exists("B0000000042.RCP"));
        faults.SimulateCrash();
        EXPECT_FALSE(Exists("B0000000042.RCP"));
        std::filesystem::remove_all(spool);
        std::filesystem::create_directories(spool);
    }
}

// --- delivery: nothing that left the spool is lost --------------------------

std::string Envelope(int number, const std::string& recipient) {
    char name[32];
    std::snprintf(name, sizeof name, "B%010d", number);
    return std::string("Message-ID: <") + name + "@example.com>\r\nReturn-path: a@example.com\r\n" +
           "Recipient: " + recipient + "\r\n";
}

std::string SpoolName(int number, const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "B%010d.%s", number, extension);
    return name;
}

// Runs the watcher until the spool is empty (or the bound), then stops it.
void DeliverAll(CDeliveryWorld& world) {
    platform::Event stop(platform::Event::Reset::kManual);
    world.context.stopEvent = &stop;
    std::thread watcher([&] { SpoolWatcherThread(&world.context, kNoTimeoutMs); });
    for (int waited = 0; waited < kGiveUpMs && !std::filesystem::is_empty(world.Spool(""));
         waited += 5) {
        platform::SleepMs(5);
    }
    stop.Set();
    watcher.join();
    world.context.stopEvent = nullptr;
}

TEST(FaultsDelivery, AMessageThatLeftTheSpoolSurvivesACrashInItsMailbox) {
    constexpr int kMessages = 20;
    CDeliveryWorld world;
    const char* users[] = {"a", "bob", "carol"};
    for (int n = 1; n <= kMessages; ++n) {
        world.Queue(SpoolName(n, "RCP"), Envelope(n, std::string(users[n % 3]) + "@example.com"),
                    SpoolName(n, "MSG"), "text " + std::to_string(n) + "\r\n");
    }
    FaultInjector faults;
    DeliverAll(world);
    ASSERT_TRUE(std::filesystem::is_empty(world.Spool("")));
    faults.SimulateCrash();
    for (int n = 1; n <= kMessages; ++n) {
        const std::string delivered =
            world.Path(std::string(users[n % 3]) + "/MAILBOX/" + SpoolName(n, "msg"));
        const bool queued = std::filesystem::exists(world.Spool(SpoolName(n, "RCP")));
        EXPECT_TRUE(queued || ReadTextFile(delivered) == "text " + std::to_string(n) + "\r\n")
            << "message " << n << " lost";
    }
}

// On a spool that commits in order the delivery syncs no directory: the
// order alone must keep every message in the spool or in its mailbox, never
// an envelope without its body, wherever in the delivery's changes the
// crash comes.
TEST(FaultsDelivery, InOrderNoSyncOfTheSpoolAndStillNothingLost) {
    constexpr int kMessages = 12;
    constexpr int kCrashPoints = 16;
    const char* users[] = {"a", "bob", "carol"};
    for (int point = 0; point <= kCrashPoints; ++point) {
        SCOPED_TRACE("crash point " + std::to_string(point));
        CDeliveryWorld world;
        world.site->spoolCommitsInOrder = true;
        for (int n = 1; n <= kMessages; ++n) {
            world.Queue(SpoolName(n, "RCP"),
                        Envelope(n, std::string(users[n % 3]) + "@example.com"),
                        SpoolName(n, "MSG"), "text " + std::to_string(n) + "\r\n");
        }
        FaultInjector faults;
        faults.CommitInOrder();
        // Were the spool synced, this would leave its envelopes behind.
        faults.FailNext(Op::kSyncDirectory, "incoming");
        DeliverAll(world);
        ASSERT_TRUE(std::filesystem::is_empty(world.Spool("")));
        faults.SimulateCrash(faults.PendingNameChanges() * point / kCrashPoints);
        for (int n = 1; n <= kMessages; ++n) {
            SCOPED_TRACE("message " + std::to_string(n));
            const std::string text = "text " + std::to_string(n) + "\r\n";
            if (std::filesystem::exists(world.Spool(SpoolName(n, "RCP")))) {
                EXPECT_EQ(ReadTextFile(world.Spool(SpoolName(n, "MSG"))), text);
            } else {
                EXPECT_EQ(ReadTextFile(world.Path(std::string(users[n % 3]) + "/MAILBOX/" +
                                                  SpoolName(n, "msg"))),
                          text);
            }
        }
    }
}

TEST(FaultsDelivery, AFailedMailboxSyncKeepsTheEnvelopeForTheNextScan) {
    CDeliveryWorld world;
    world.Queue(SpoolName(1, "RCP"), Envelope(1, "bob@example.com"), SpoolName(1, "MSG"), "hi\r\n");
    FaultInjector faults;
    faults.FailNext(Op::kSyncDirectory, "bob/MAILBOX");
    // Rescans every 20 ms: the one after the failure delivers it again,
    // under the same name, and that sync succeeds.
    platform::Event stop(platform::Event::Reset::kManual);
    world.context.stopEvent = &stop;
    std::thread watcher([&] { SpoolWatcherThread(&world.context, 20); });
    for (int waited = 0; waited < kGiveUpMs && !std::filesystem::is_empty(world.Spool(""));
         waited += 5) {
        platform::SleepMs(5);
    }
    stop.Set();
    watcher.join();
    EXPECT_TRUE(std::filesystem::is_empty(world.Spool("")));
    faults.SimulateCrash();
    EXPECT_EQ(ReadTextFile(world.Path("bob/MAILBOX/" + SpoolName(1, "msg"))), "hi\r\n");
    EXPECT_EQ(world.Entries().count("bob/MAILBOX/B0000000002.msg"), 0u);
}

// --- the counter: no number is given out twice ------------------------------

// The context takes a plain function: the test's counter file.
std::string gConfigPath;

int64_t CounterOnDisk(const std::string& configPath) {
    return std::stoll(
        platform::ProfileLookup(ReadTextFile(configPath), "config", "LastMsgID", "0", 32));
}

TEST(FaultsCounter, ANumberThatLeftTheSpoolIsNeverGivenOutAgainAfterACrash) {
    CDeliveryWorld world;
    // The counter lives apart from the mail tree, so no other directory's
    // sync makes its replacement durable by chance.
    std::filesystem::create_directories(world.Path("conf"));
    const std::string configPath = world.Path("conf/config.ini");
    WriteTextFile(configPath, "[config]\r\nLastMsgID=7\r\n");
    gConfigPath = configPath;
    // As the service wires it.
    world.site->syncMessageNumber = [](int32_t n) {
        return SyncMessageNumber(n, gConfigPath) || RaiseMessageCounter(n, gConfigPath);
    };
    FaultInjector faults;
    const int32_t number = NextMessageNumber(configPath);
    ASSERT_EQ(number, 7);
    world.Queue(SpoolName(number, "RCP"), Envelope(number, "bob@example.com"),
                SpoolName(number, "MSG"), "hi\r\n");
    DeliverAll(world);
    ASSERT_TRUE(std::filesystem::is_empty(world.Spool("")));
    faults.SimulateCrash();
    // A restart counts on from the file and past the names in the spool;
    // the spool is empty, so the file alone must be past the number.
    EXPECT_GT(CounterOnDisk(configPath), number);
}

}  // namespace
