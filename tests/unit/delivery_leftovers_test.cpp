// What a service killed during an intake or a scan leaves in the spool, and
// what goes before the watcher starts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "delivery/spoolwatcher.h"
#include "delivery_testutil.h"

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
    std::set<std::string> expected;
    for (const auto& c : cases) {
        if (c.stays) {
            expected.insert(std::string("Mail/incoming/") + c.name);
        }
    }
    expected.insert("Mail/");
    expected.insert("Mail/incoming/");

    EXPECT_EQ(RemoveIntakeLeftovers(world.site->spoolDirectory), 3);
    EXPECT_EQ(world.Entries(), expected);
    EXPECT_EQ(RemoveIntakeLeftovers(world.site->spoolDirectory), 0);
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
