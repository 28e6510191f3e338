// What a service killed during an intake or a scan leaves in the spool, and
// what goes before the watcher starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/spool.h"
#include "delivery/spoolwatcher.h"
#include "delivery_testutil.h"
#include "platform/event.h"

namespace {

// A bound for the test's own polling, far below the watcher's rescan.
constexpr int kGiveUpMs = 30000;

}  // namespace

TEST(DeliveryLeftovers, BodiesWithoutEnvelopesAndTemporariesGoTheRestStays) {
    CDeliveryWorld world;
    const std::string envelope = "Message-ID: <B0000000001@example.com>\r\n";
    struct Case {
        const char* name;
        bool stays;
    } cases[] = {
        {"B0000000001.MSG", true},  // queued: its envelope is there
        {"B0000000001.RCP", true},
        {"b0000000002.msg", true},  // names match without regard to case
        {"B0000000002.rcp", true},
        {"B0000000003.RCP", true},             // body missing: the watcher's notice
        {"B0000000004.MSG", false},            // killed before its envelope
        {"B0000000005.tmp", false},            // envelope being written
        {".B0000000001.RCP.77.0.tmp", false},  // progress being recorded
        {"notes.txt", true},
    };
    for (const auto& c : cases) {
        WriteTextFile(world.Spool(c.name), envelope);
    }
    // An envelope's name that is no file: its body is not the tidy's to take.
    std::filesystem::create_directory(world.Spool("B0000000006.RCP"));
    WriteTextFile(world.Spool("B0000000006.MSG"), envelope);
    std::set<std::string> expected;
    for (const auto& c : cases) {
        if (c.stays) {
            expected.insert(std::string("Mail/incoming/") + c.name);
        }
    }
    expected.insert("Mail/");
    expected.insert("Mail/incoming/");
    expected.insert("Mail/incoming/B0000000006.RCP/");
    expected.insert("Mail/incoming/B0000000006.MSG");

    SpoolAtStart found = TidySpoolAtStart(world.site->spoolDirectory);
    EXPECT_EQ(found.removed, 3);
    EXPECT_EQ(world.Entries(), expected);
    // The removed ones count too: a counter that lagged never hands out 5.
    EXPECT_EQ(found.highestNumber, 6);
    EXPECT_EQ(found.envelopes,
              (std::vector<std::string>{"B0000000001.RCP", "B0000000002.rcp", "B0000000003.RCP"}));
    EXPECT_EQ(RemoveIntakeLeftovers(world.site->spoolDirectory), 0);
}

TEST(DeliveryLeftovers, WhatComesBetweenThePreparingListingAndTheStartIsDeliveredAtOnce) {
    CDeliveryWorld world;
    const std::string body = "Subject: hi\r\n\r\nhello\r\n.\r\n";
    world.Queue("B0000000001.RCP",
                "Message-ID: <B0000000001@example.com>\r\nReturn-path: a@example.com\r\n"
                "Recipient: bob@example.com\r\n",
                "B0000000001.MSG", body);
    CSpoolWatcher watcher;
    EXPECT_EQ(watcher.Prepare(&world.context), 1);
    // Not in the listing the first scan takes: only the watch, opened
    // before it, can report this one (the next full scan is minutes away).
    world.Queue("B0000000002.RCP",
                "Message-ID: <B0000000002@example.com>\r\nReturn-path: a@example.com\r\n"
                "Recipient: carol@example.com\r\n",
                "B0000000002.MSG", body);
    watcher.Start(&world.context);
    for (const char* path : {"bob/MAILBOX/B0000000001.msg", "carol/MAILBOX/B0000000002.msg"}) {
        bool there = false;
        for (int waited = 0; waited < kGiveUpMs && !there; waited += 10) {
            there = std::filesystem::exists(world.Path(path));
            if (!there) {
                platform::SleepMs(10);
            }
        }
        EXPECT_TRUE(there) << path;
    }
}

TEST(DeliveryLeftovers, StartingTheWatcherClearsThemBeforeItsFirstScan) {
    CDeliveryWorld world;
    WriteTextFile(world.Spool("B0000000009.MSG"), "half a body\r\n");
    {
        CSpoolWatcher watcher;
        watcher.Start(&world.context);
        EXPECT_FALSE(std::filesystem::exists(world.Spool("B0000000009.MSG")));
    }
}
