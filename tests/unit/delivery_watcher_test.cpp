// The watcher thread: picks envelopes up on the directory's change report,
// and ends on its stop event.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "delivery/spoolwatcher.h"
#include "delivery_testutil.h"

namespace {

// So long that a pickup can only come from the change report.
constexpr int kNoTimeoutMs = 3600 * 1000;
// A bound for the test's own polling: a failure ends the test, it never
// measures the watcher.
constexpr int kGiveUpMs = 30000;

const std::string kBody = "hello\r\n.\r\n";

std::string Envelope(int number, const std::string& recipient) {
    char name[32];
    std::snprintf(name, sizeof name, "B%010d", number);
    return std::string("Message-ID: <") + name + "@example.com>\r\nReturn-path: a@example.com\r\n" +
           "Recipient: " + recipient + "\r\n";
}

bool AppearsSoon(const std::string& path) {
    for (int waited = 0; waited < kGiveUpMs; waited += 5) {
        if (std::filesystem::exists(path)) {
            return true;
        }
        platform::SleepMs(5);
    }
    return false;
}

bool GoneSoon(const std::string& path) {
    for (int waited = 0; waited < kGiveUpMs; waited += 5) {
        if (!std::filesystem::exists(path)) {
            return true;
        }
        platform::SleepMs(5);
    }
    return false;
}

TEST(DeliveryWatcher, PicksUpARenamedEnvelopeAtOnceAndStopsWhenIdle) {
    CDeliveryWorld world;
    platform::Event stop(platform::Event::Reset::kManual);
    world.context.stopEvent = &stop;
    std::thread watcher([&] { SpoolWatcherThread(&world.context, kNoTimeoutMs); });

    // The first may be taken by the scan at start; once it is delivered the
    // thread waits, and the second can only come through the watch.
    world.Queue("B0000000001.RCP", Envelope(1, "bob@example.com"), "B0000000001.MSG", kBody);
    EXPECT_TRUE(AppearsSoon(world.Path("bob/MAILBOX/B0000000001.msg")));
    world.Queue("B0000000002.RCP", Envelope(2, "carol@example.com"), "B0000000002.MSG", kBody);
    EXPECT_TRUE(AppearsSoon(world.Path("carol/MAILBOX/B0000000002.msg")));
    // Once idle, the bodies go too, without waiting for a time-out.
    EXPECT_TRUE(GoneSoon(world.Spool("B0000000002.MSG")));
    EXPECT_FALSE(std::filesystem::exists(world.Spool("B0000000002.RCP")));

    stop.Set();
    watcher.join();  // with an hour's time-out, only the stop event ends it
    EXPECT_EQ(world.Entries(),
              (std::set<std::string>{"Mail/", "Mail/incoming/", "bob/", "bob/MAILBOX/",
                                     "bob/MAILBOX/B0000000001.msg", "carol/", "carol/MAILBOX/",
                                     "carol/MAILBOX/B0000000002.msg"}));
}

TEST(DeliveryWatcher, GoesOnWithWhatTheSpoolHeldAtStart) {
    CDeliveryWorld world;
    world.Queue("B0000000003.RCP", Envelope(3, "bob@example.com"), "B0000000003.MSG", kBody);
    platform::Event stop(platform::Event::Reset::kManual);
    world.context.stopEvent = &stop;
    std::thread watcher([&] { SpoolWatcherThread(&world.context, kNoTimeoutMs); });
    EXPECT_TRUE(AppearsSoon(world.Path("bob/MAILBOX/B0000000003.msg")));
    stop.Set();
    watcher.join();
}

TEST(DeliveryWatcher, WithoutAWatchStillScansAndStops) {
    CDeliveryWorld world;
    world.site->spoolDirectory = world.Path("later");  // no directory to watch yet
    platform::Event stop(platform::Event::Reset::kManual);
    world.context.stopEvent = &stop;
    std::thread watcher([&] { SpoolWatcherThread(&world.context, 20); });

    std::filesystem::create_directory(world.Path("later"));
    WriteTextFile(world.Path("later/B0000000004.MSG"), kBody);
    WriteTextFile(world.Path("later/.tmp"), Envelope(4, "bob@example.com"));
    std::filesystem::rename(world.Path("later/.tmp"), world.Path("later/B0000000004.RCP"));
    EXPECT_TRUE(AppearsSoon(world.Path("bob/MAILBOX/B0000000004.msg")));
    stop.Set();
    watcher.join();
}

TEST(DeliveryWatcher, ABacklogOfManyBatchesIsDeliveredWholeAndLeavesTheSpool) {
    // More envelopes than the commits may hold in flight at once: the
    // watcher waits for them, and removals run side by side.
    constexpr int kMessages = 600;
    CDeliveryWorld world;
    const char* users[] = {"a", "bob", "carol"};
    for (int n = 1; n <= kMessages; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "B%010d", n);
        world.Queue(std::string(name) + ".RCP",
                    Envelope(n, std::string(users[n % 3]) + "@example.com"),
                    std::string(name) + ".MSG", kBody);
    }
    platform::Event stop(platform::Event::Reset::kManual);
    world.context.stopEvent = &stop;
    std::thread watcher([&] { SpoolWatcherThread(&world.context, kNoTimeoutMs); });
    char last[32];
    std::snprintf(last, sizeof last, "B%010d.MSG", kMessages);
    EXPECT_TRUE(GoneSoon(world.Spool(last)));
    for (int waited = 0; waited < kGiveUpMs && !std::filesystem::is_empty(world.Spool(""));
         waited += 5) {
        platform::SleepMs(5);
    }
    stop.Set();
    watcher.join();

    EXPECT_TRUE(std::filesystem::is_empty(world.Spool("")));
    for (int n = 1; n <= kMessages; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/MAILBOX/B%010d.msg", n);
        ASSERT_EQ(ReadTextFile(world.Path(std::string(users[n % 3]) + name)), kBody) << n;
    }
}

TEST(DeliveryWatcher, StartAndDestroyWhileIdle) {
    CDeliveryWorld world;
    {
        CSpoolWatcher watcher;
        watcher.Start(&world.context);
        ASSERT_NE(world.context.stopEvent, nullptr);
        world.Queue("B0000000005.RCP", Envelope(5, "bob@example.com"), "B0000000005.MSG", kBody);
        EXPECT_TRUE(AppearsSoon(world.Path("bob/MAILBOX/B0000000005.msg")));
    }
    CSpoolWatcher neverStarted;
}

}  // namespace
