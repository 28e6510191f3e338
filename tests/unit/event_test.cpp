/*
 * Checks events of both reset kinds, waits on several objects at once and a directory watch by
 * what their waits return. A timeout of 0 polls the state and comes back at once, so a test can
 * read a signal without sleeping. A successful wait on an auto-reset event or on the watch uses
 * the signal up, so the order of the waits is part of what is tested.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "foundation_testutil.h"
#include "platform/files.h"

using platform::Event;
using platform::WaitForAny;
using platform::WaitResult;

TEST(Event, AutoResetWakesOneWaitPerSet) {
    Event event(Event::Reset::kAuto);
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    event.Set();  // a second Set while signalled is the same signal
    // IsSet only looks: the Wait after it still finds the signal, and that Wait takes it.
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
    Event event(Event::Reset::kManual, true);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0));
    event.ResetEvent();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));
}

TEST(Event, WaitForAnyGivesTheFirstSignalledInOrder) {
    Event a(Event::Reset::kAuto), b(Event::Reset::kAuto), c(Event::Reset::kManual);
    EXPECT_EQ(WaitForAny({&a, &b, &c}, 0), WaitResult::TimedOut());
    // Set in the reverse of the list's order, so index 1 below shows that the place in the list
    // decides, not which event was set first.
    c.Set();
    b.Set();
    EXPECT_EQ(WaitForAny({&a, &b, &c}, 0), WaitResult::Signalled(1));  // b consumed
    EXPECT_EQ(WaitForAny({&a, &b, &c}, 0), WaitResult::Signalled(2));  // c is manual: stays
    EXPECT_EQ(WaitForAny({&a, &b, &c}, 0), WaitResult::Signalled(2));
    EXPECT_EQ(WaitForAny({}, 0), WaitResult::Failed());
}

TEST(Event, OneSetOfAnAutoEventReleasesExactlyOneOfTwoWaiters) {
    Event event(Event::Reset::kAuto);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        // The waiter that gets nothing gives up after 500 ms, so both joins return. A Set that
        // comes before either thread waits is kept by the event.
        if (event.Wait(500)) {
            ++woken;
        }
    };
    std::thread first(waiter), second(waiter);
    event.Set();
    first.join();
    second.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(Event, SetFromAnotherThreadEndsAnUnboundedWait) {
    Event stop(Event::Reset::kManual);
    std::thread setter([&] {
        platform::SleepMs(20);
        stop.Set();
    });
    EXPECT_EQ(WaitForAny({&stop}, platform::kWaitInfinite), WaitResult::Signalled(0));
    setter.join();
}

TEST(DirectoryWatch, SignalsFilesWrittenOrMovedInAndConsumesThemAll) {
    CTempDir dir;
    platform::DirectoryWatch watch;
    ASSERT_TRUE(watch.Open(dir.Path()));
    EXPECT_EQ(WaitForAny({&watch}, 0), WaitResult::TimedOut());

    WriteTextFile(dir.File("B0000000001.MSG"), "x\r\n");
    WriteTextFile(dir.File("B0000000002.MSG"), "y\r\n");
    EXPECT_EQ(WaitForAny({&watch}, 5000), WaitResult::Signalled(0));
    EXPECT_EQ(WaitForAny({&watch}, 0), WaitResult::TimedOut());  // both taken at once

    CTempDir other;
    WriteTextFile(other.File("envelope"), "z");
    // rename() fails across file systems, so both temporary directories must lie on the same one.
    // The file arrives complete, with no write inside the watched directory.
    ASSERT_EQ(std::rename(other.File("envelope").c_str(), dir.File("B0000000001.RCP").c_str()), 0);
    EXPECT_EQ(WaitForAny({&watch}, 5000), WaitResult::Signalled(0));

    platform::DirectoryWatch missing;
    EXPECT_FALSE(missing.Open(dir.File("no-such-dir")));
}
