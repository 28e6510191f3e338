// The delivery queue: retries on a clock the test moves, outcomes an
// exchanger script gives, what survives a restart (a new queue reading the
// spool), concurrency bounds, and local mail that never waits for a relay.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "delivery/queue.h"
#include "delivery/remote.h"
#include "delivery/spoolwatcher.h"
#include "delivery_testutil.h"
#include "platform/clock.h"

namespace {

using K = RemoteOutcome;

// The longest a test waits for another thread, in milliseconds. The waits end as soon as their
// condition holds, so a passing run does not spend this time.
constexpr int kGiveUpMs = 30000;
const std::string kBody = "Subject: q\r\n\r\nhello\r\n.\r\n";

// The text of an envelope file. The position of a recipient here, counted from 1, is the ordinal
// by which the retry state and the notices refer to it.
std::string Envelope(int number, const std::vector<std::string>& recipients) {
    char name[32];
    // The number is padded to ten digits, so 7 gives B0000000007. Name must pad the same way, or
    // the Message-ID and the file names would no longer agree.
    std::snprintf(name, sizeof name, "B%010d", number);
    std::string text =
        std::string("Message-ID: <") + name + "@example.com>\r\nReturn-path: a@example.com\r\n";
    for (const std::string& r : recipients) {
        text += "Recipient: " + r + "\r\n";
    }
    return text;
}

// The body, envelope and retry state of a message share one base name and differ in the extension:
// 7 with RTY gives B0000000007.RTY.
std::string Name(int number, const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "B%010d.%s", number, extension);
    return name;
}

// An exchanger per recipient: the outcome of each try in turn (the last
// repeats), and every transaction it saw.
class CScript {
  public:
    // Replaces the outcomes but not the count of tries, so a script set after some tries would
    // start part of the way through. The tests set it before the first scan.
    void Set(const std::string& recipient, std::vector<K> outcomes) {
        std::lock_guard<std::mutex> hold(lock);
        script[recipient] = std::move(outcomes);
    }
    // Answers one transaction, with outcomes in the order of the recipients. The lock is held
    // throughout because the queue may call this from several threads at once.
    std::vector<RecipientOutcome> Relay(const std::vector<std::string>& recipients) {
        std::lock_guard<std::mutex> hold(lock);
        transactions.push_back(recipients);
        std::vector<RecipientOutcome> out;
        for (const std::string& r : recipients) {
            // A recipient without a script gets an empty list here, which the choice below takes
            // as delivered.
            std::vector<K>& steps = script[r];
            const size_t n = tries[r]++;
            // The index stops at the last step. With {deferred, delivered} the first try is
            // deferred, the second delivered, and a third would be delivered again. The empty list
            // is handled first because size() - 1 would wrap round.
            K k = steps.empty() ? K::kDelivered : steps[std::min(n, steps.size() - 1)];
            out.push_back({k, k == K::kDelivered  ? "250 ok"
                              : k == K::kDeferred ? "451 4.7.1 greylisted, try later"
                                                  : "550 5.1.1 no such user"});
        }
        return out;
    }
    size_t Tries(const std::string& r) {
        std::lock_guard<std::mutex> hold(lock);
        return tries[r];
    }
    // Hands out a copy, so a test can look through it without the lock while relays go on.
    std::vector<std::vector<std::string>> Transactions() {
        std::lock_guard<std::mutex> hold(lock);
        return transactions;
    }

  private:
    std::mutex lock;
    std::map<std::string, std::vector<K>> script;
    std::map<std::string, size_t> tries;
    std::vector<std::vector<std::string>> transactions;
};

// A delivery world whose clock and relay are under the test's control. Both callbacks keep a
// pointer to this object, so it must stay where it is and outlive whatever runs on its context.
struct CQueueWorld : CDeliveryWorld {
    CQueueWorld() {
        now = static_cast<int64_t>(platform::Now());
        start = now;
        context.clock = [this] { return now.load(); };
        context.relay = [this](const std::string&, const std::vector<std::string>& recipients,
                               const std::string&) { return script.Relay(recipients); };
        Settings([](MailSettings&) {});
    }
    template <typename F>
    void Settings(F change) {
        // Starts from the defaults on each call, so changes do not add up over several calls. The
        // finished settings replace the old ones as a whole.
        MailSettings settings;
        change(settings);
        site->settings = std::make_shared<const MailSettings>(settings);
    }
    // Accepted now, by the test's clock: the body's time says so.
    void QueueMessage(int number, const std::vector<std::string>& recipients) {
        // The body and its time come before the envelope, because a test may queue a message while
        // the watcher is already running, and an envelope must not turn up ahead of its body.
        WriteTextFile(Spool(Name(number, "MSG")), kBody);
        std::filesystem::last_write_time(
            Spool(Name(number, "MSG")),
            std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(now))));
        Queue(Name(number, "RCP"), Envelope(number, recipients), "", "");
    }
    // A state file that is missing or cannot be read gives a state without recipients, so tests
    // can poll this until the queue has written one.
    RetryState State(int number) {
        return ReadRetryState(Spool(Name(number, "RTY"))).value_or(RetryState());
    }
    // The names of the notices in the mailbox of a, the sender in every envelope here. The prefix
    // "a/MAILBOX/" is ten characters long, hence the 10s; the size check leaves out an entry for
    // the directory itself.
    std::vector<std::string> Notices() {
        std::vector<std::string> names;
        for (const std::string& e : Entries()) {
            if (e.rfind("a/MAILBOX/", 0) == 0 && e.size() > 10) {
                names.push_back(e.substr(10));
            }
        }
        return names;
    }

    // Atomic because the watcher reads the clock on its own threads. It stands still until a test
    // moves it.
    std::atomic<int64_t> now{0};
    int64_t start = 0;
    CScript script;
};

// --- retries on the test's clock ---------------------------------------------

TEST(Queue, RetryDelaysDoubleFromTheFirstUpToTheLongest) {
    const QueueLimits limits;
    // Doubling from 300 gives 600, 1200 and 2400; the next step would be 4800 and is held at the
    // longest delay, 4000.
    const int64_t expected[] = {300, 600, 1200, 2400, 4000, 4000, 4000};
    for (int tries = 1; tries <= 7; ++tries) {
        EXPECT_EQ(RetryDelayAfter(limits, tries), expected[tries - 1]) << tries;
    }
    QueueLimits tiny;
    tiny.retryDelay = 1;
    tiny.maxRetryDelay = 3;
    EXPECT_EQ(RetryDelayAfter(tiny, 1), 1);
    // The delays would run 1, 2, 4, and the third is held at 3.
    EXPECT_EQ(RetryDelayAfter(tiny, 3), 3);
}

struct RetryCase {
    const char* label;
    std::vector<K> outcomes;
    // In seconds; 0 keeps the default lifetime.
    int lifetime;
    // Seconds after the first try at which each try comes.
    std::vector<int64_t> tries;
    // False also means that the sender must find exactly one notice at the end.
    bool delivered;
};

// Each scan is a queue of its own, built from the spool alone, as after a
// restart: the schedule lives in the retry state, not in memory.
TEST(Queue, EachRecipientIsTriedOnScheduleAndEndsDeliveredOrNoticedOnce) {
    // The try times add up the delays: 300, 600 and 1200 put the tries at 0, 300, 900 and 2100.
    // With a lifetime of 1000 the fourth try cannot wait until 2100, so it is drawn forward to
    // 1000 and is the last.
    const RetryCase cases[] = {
        {"greylisted: 451 first, 250 later", {K::kDeferred, K::kDelivered}, 0, {0, 300}, true},
        {"down for three tries, then up",
         {K::kDeferred, K::kDeferred, K::kDeferred, K::kDelivered},
         0,
         {0, 300, 900, 2100},
         true},
        {"refused with 550: the notice at once", {K::kRefused}, 0, {0}, false},
        {"deferred until the lifetime ends: the last try at its end",
         {K::kDeferred},
         1000,
         {0, 300, 900, 1000},
         false},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.label);
        CQueueWorld world;
        world.Settings([&](MailSettings& s) {
            if (c.lifetime > 0) {
                s.queueLifetimeSeconds = c.lifetime;
            }
        });
        world.script.Set("x@remote.example", c.outcomes);
        world.QueueMessage(7, {"x@remote.example"});
        ScanSpool(&world.context);
        ASSERT_EQ(world.script.Tries("x@remote.example"), 1u);
        // The clock has not moved since the message was queued, so this is both the time of
        // acceptance and that of the first try.
        const int64_t first = world.now;
        // On entry t tries have been made, and c.tries[t] is the time of the next one.
        for (size_t t = 1; t < c.tries.size(); ++t) {
            const RetryState state = world.State(7);
            ASSERT_EQ(state.recipients.size(), 1u);
            EXPECT_EQ(state.recipients[0].state, RecipientState::kDeferred);
            EXPECT_EQ(state.recipients[0].reply, "451 4.7.1 greylisted, try later");
            EXPECT_EQ(state.recipients[0].nextTry, first + c.tries[t]) << t;
            // The time of acceptance must not move with the retries, because the lifetime is
            // counted from it.
            EXPECT_EQ(state.accepted, first);
            // One second early must do nothing, and the exact second must bring one try. Together
            // they pin the due time from both sides.
            world.now = first + c.tries[t] - 1;
            ScanSpool(&world.context);
            ASSERT_EQ(world.script.Tries("x@remote.example"), t) << "too early at " << t;
            world.now = first + c.tries[t];
            ScanSpool(&world.context);
            ASSERT_EQ(world.script.Tries("x@remote.example"), t + 1) << t;
        }
        // Over: nothing left to try, however late.
        world.now = world.now + 100000;
        ScanSpool(&world.context);
        EXPECT_EQ(world.script.Tries("x@remote.example"), c.tries.size());
        EXPECT_TRUE(std::filesystem::is_empty(world.Spool(""))) << *world.Entries().begin();
        // A notice is named after the message and the ordinal of the recipient it reports, so
        // recipient 1 of message 7 gives B0000000007_001.msg.
        EXPECT_EQ(world.Notices(), c.delivered ? std::vector<std::string>{}
                                               : std::vector<std::string>{"B0000000007_001.msg"});
    }
}

TEST(Queue, OneTransactionPerDomainAndNoDeliveredRecipientIsTriedAgain) {
    CQueueWorld world;
    world.script.Set("y@b.example", {K::kDeferred, K::kDelivered});
    world.QueueMessage(
        8, {"x1@a.example", "bob@example.com", "y@b.example", "x2@A.example", "carol@example.com"});
    ScanSpool(&world.context);
    auto transactions = world.script.Transactions();
    ASSERT_EQ(transactions.size(), 2u);
    // The domains differ in case but share a transaction, and each address keeps its own spelling.
    // The two example.com recipients are local and never reach the relay.
    EXPECT_EQ(transactions[0], (std::vector<std::string>{"x1@a.example", "x2@A.example"}));
    EXPECT_EQ(transactions[1], (std::vector<std::string>{"y@b.example"}));
    // The local ones and a.example are recorded done; b.example waits.
    const RetryState state = world.State(8);
    ASSERT_EQ(state.recipients.size(), 5u);
    for (int ordinal : {1, 2, 4, 5}) {
        EXPECT_EQ(state.Find(ordinal)->state, RecipientState::kDelivered) << ordinal;
    }
    EXPECT_EQ(state.Find(3)->state, RecipientState::kDeferred);
    // Takes bob's copy away, so that a second delivery by the next scan would show as a new file.
    std::filesystem::remove(world.Path("bob/MAILBOX/B0000000008.msg"));

    // 300 seconds is the first retry delay, so the deferred recipient is due exactly now.
    world.now = world.now + 300;
    ScanSpool(&world.context);
    transactions = world.script.Transactions();
    ASSERT_EQ(transactions.size(), 3u);
    EXPECT_EQ(transactions[2], (std::vector<std::string>{"y@b.example"}));
    EXPECT_FALSE(std::filesystem::exists(world.Path("bob/MAILBOX/B0000000008.msg")))
        << "a local recipient delivered before was delivered again";
    EXPECT_TRUE(std::filesystem::is_empty(world.Spool("")));
}

TEST(Queue, ANoticeOwedAtACrashIsMadeOnceAfterTheRestart) {
    // The crash may fall before the notice is written, or after that but before the state says so.
    // Both must end with one notice and an empty spool.
    for (bool madeBeforeTheCrash : {false, true}) {
        SCOPED_TRACE(madeBeforeTheCrash ? "notice made, not recorded" : "notice not made");
        CQueueWorld world;
        world.QueueMessage(9, {"x@a.example"});
        RetryState owed;
        owed.accepted = world.now;
        // Ordinal 1, refused after one try, with no next try: the state as it stands when the
        // refusal is recorded and the notice is still owed.
        owed.recipients.push_back({1, RecipientState::kRefused, 1, 0, "550 no"});
        ASSERT_TRUE(WriteRetryState(world.Spool(Name(9, "RTY")), owed));
        if (madeBeforeTheCrash) {
            std::filesystem::create_directories(world.Path("a/MAILBOX"));
            WriteTextFile(world.Path("a/MAILBOX/B0000000009_001.msg"), "the notice\r\n.\r\n");
        }
        ScanSpool(&world.context);
        EXPECT_EQ(world.script.Tries("x@a.example"), 0u) << "a refused recipient was relayed again";
        EXPECT_EQ(world.Notices(), std::vector<std::string>{"B0000000009_001.msg"});
        EXPECT_TRUE(std::filesystem::is_empty(world.Spool("")));
    }
}

TEST(Queue, ABrokenStateLineRelaysItsRecipientAgainRatherThanSkippingIt) {
    const RetryState state = ParseRetryState(
        "Accepted: 1700000000\r\n"
        "Recipient: 1 delivered 1 0 250 ok\r\n"
        "Recipient: 2 delivred 1 0 250 ok\r\n"
        "Recipient: x deferred 1 0\r\n"
        "Recipient: 3 deferred 2 1700000600 451 4.7.1   try  later\r\n");
    EXPECT_EQ(state.accepted, 1700000000);
    // Two of the four lines are dropped: one has a misspelt state word, the other an x where the
    // ordinal belongs. Recipients 1 and 3 remain.
    ASSERT_EQ(state.recipients.size(), 2u);
    // A recipient without an entry counts as not yet tried, so a damaged line can lead to a second
    // copy but not to lost mail.
    EXPECT_EQ(state.Find(2), nullptr);
    EXPECT_EQ(state.Find(3)->nextTry, 1700000600);
    EXPECT_EQ(state.Find(3)->tries, 2);
    // Writing the state and reading it back squeezes each run of blanks in the reply to one.
    EXPECT_EQ(ParseRetryState(FormatRetryState(state)).Find(3)->reply, "451 4.7.1 try later");
    // The reply is longer than a thousand characters and is cut to the limit.
    EXPECT_EQ(CleanReply("550 a\r\n550 b\x01" + std::string(1000, 'x')).size(), kMaxRetryReply);
}

// --- the queue's threads -----------------------------------------------------

// A relay that holds every transaction until released, counting how many
// run at once, in all and per domain.
class CGate {
  public:
    std::vector<RecipientOutcome> Relay(const std::vector<std::string>& recipients) {
        // The first recipient speaks for the whole transaction, because the queue puts one domain
        // in each.
        const std::string domain = recipients[0].substr(recipients[0].find('@') + 1);
        std::unique_lock<std::mutex> hold(lock);
        ++running;
        ++perDomain[domain];
        peak = std::max(peak, running);
        peakPerDomain[domain] = std::max(peakPerDomain[domain], perDomain[domain]);
        ++started;
        // Wakes a test waiting for the number of started relays; it has to happen before this
        // thread goes to sleep on the gate.
        changed.notify_all();
        // The wait gives up the lock, so further relays can enter and be counted. Once open, the
        // gate stays open and later transactions pass straight through.
        changed.wait(hold, [this] { return open; });
        --running;
        --perDomain[domain];
        ++finished;
        changed.notify_all();
        return std::vector<RecipientOutcome>(recipients.size(), {K::kDelivered, "250 ok"});
    }
    // The condition runs with the lock held and may read the fields directly, but it must not call
    // Open or Relay, which take the same lock. False means that time ran out.
    template <typename P>
    bool WaitFor(P condition) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(kGiveUpMs),
                                [&] { return condition(*this); });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }

    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int running = 0, peak = 0, started = 0, finished = 0;
    std::map<std::string, int> perDomain, peakPerDomain;
};

// Runs the spool watcher on a thread for as long as this object lives. Declare it after the world
// it watches, so that it is destroyed first.
struct CRunningWatcher {
    explicit CRunningWatcher(CDeliveryWorld& world) {
        world.context.stopEvent = &stop;
        thread = std::thread([&world] { SpoolWatcherThread(&world.context, 20); });
    }
    ~CRunningWatcher() {
        // Setting the event has to come before the join, which would otherwise wait for a loop
        // that was never told to end.
        stop.Set();
        thread.join();
    }
    // Manual reset keeps the event set for every thread that looks at it. The context points at
    // this member, so it must last until the thread has been joined.
    platform::Event stop{platform::Event::Reset::kManual};
    std::thread thread;
};

bool AppearsSoon(const std::string& path) {
    for (int waited = 0; waited < kGiveUpMs; waited += 5) {
        if (std::filesystem::exists(path)) {
            return true;
        }
        platform::SleepMs(5);
    }
    return false;
}

TEST(QueueThreads, RelaysRunSideBySideWithinTheirBoundsWhileLocalMailGoesOnAtOnce) {
    CQueueWorld world;
    world.Settings([](MailSettings& s) {
        s.maxRelays = 5;
        s.maxRelaysPerDomain = 2;
    });
    CGate gate;
    world.context.relay = [&gate](const std::string&, const std::vector<std::string>& r,
                                  const std::string&) { return gate.Relay(r); };
    // Twelve messages over three domains by n % 3, so four for each.
    for (int n = 1; n <= 12; ++n) {
        world.QueueMessage(n,
                           {"x" + std::to_string(n) + "@d" + std::to_string(n % 3) + ".example"});
    }
    {
        CRunningWatcher watcher(world);
        // Three domains, two at once each, five in all: five run and hang.
        ASSERT_TRUE(gate.WaitFor([](CGate& g) { return g.started == 5; }));
        {
            std::lock_guard<std::mutex> hold(gate.lock);
            std::vector<int> counts;
            for (const auto& [domain, running] : gate.perDomain) {
                counts.push_back(running);
            }
            // Which domain gets the single slot depends on timing, so the counts are compared in
            // sorted order.
            std::sort(counts.begin(), counts.end());
            EXPECT_EQ(counts, (std::vector<int>{1, 2, 2}));
        }
        world.QueueMessage(20, {"bob@example.com"});
        EXPECT_TRUE(AppearsSoon(world.Path("bob/MAILBOX/B0000000020.msg")))
            << "local mail waited behind the relays";
        // Leaves time for a sixth relay to start if a bound did not hold; the count must still be
        // 5.
        platform::SleepMs(50);
        {
            std::lock_guard<std::mutex> hold(gate.lock);
            EXPECT_EQ(gate.started, 5);
        }
        gate.Open();
        ASSERT_TRUE(gate.WaitFor([](CGate& g) { return g.finished == 12; }));
        // The gate counts a relay as finished before the queue has its answer, so the spool files
        // may last a little longer and are waited for.
        for (int waited = 0; waited < kGiveUpMs && !std::filesystem::is_empty(world.Spool(""));
             waited += 5) {
            platform::SleepMs(5);
        }
    }
    // Equal, not merely at most: the total bound was reached and never passed.
    EXPECT_EQ(gate.peak, 5);
    for (const auto& [domain, peak] : gate.peakPerDomain) {
        EXPECT_LE(peak, 2) << domain;
    }
    EXPECT_TRUE(std::filesystem::is_empty(world.Spool("")));
}

TEST(QueueThreads, AFlushRequestMakesTheDeferredDueNowAndTheListingShowsThem) {
    CQueueWorld world;
    world.script.Set("x@a.example", {K::kDeferred, K::kDelivered});
    world.script.Set("y@b.example", {K::kDeferred});
    world.QueueMessage(31, {"x@a.example", "y@b.example"});
    CRunningWatcher watcher(world);
    // Waits until the state holds both recipients, so that the listing describes a first round
    // that is complete.
    for (int waited = 0; waited < kGiveUpMs && world.State(31).recipients.size() < 2; waited += 5) {
        platform::SleepMs(5);
    }
    // Asking for the listing as of 60 seconds later gives an age of 1m00s, and leaves 300 - 60 =
    // 240 seconds to the next try, shown as 4m00s.
    const std::string listing = DescribeQueue(world.Spool(""), world.now + 60);
    EXPECT_NE(listing.find("B0000000031  age 1m00s  from <a@example.com>  2 pending  next try in "
                           "4m00s\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("    x@a.example  deferred, 1 try, next try in 4m00s: 451 4.7.1 "
                           "greylisted, try later\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("1 message waits, 2 recipients pending.\n"), std::string::npos);

    // The clock stands still: only the flush makes them due.
    ASSERT_EQ(world.script.Tries("y@b.example"), 1u);
    ASSERT_TRUE(RequestFlush(world.Spool("")));
    for (int waited = 0; waited < kGiveUpMs && world.script.Tries("y@b.example") < 2; waited += 5) {
        platform::SleepMs(5);
    }
    EXPECT_EQ(world.script.Tries("x@a.example"), 2u);
    EXPECT_EQ(world.script.Tries("y@b.example"), 2u);
    // The request is a file in the spool, and the watcher removes it when it takes it up, so one
    // request gives one flush.
    EXPECT_FALSE(std::filesystem::exists(world.Spool(std::string(kFlushRequestName))));
    // The script counts a try before the queue has recorded its outcome, so the state is polled as
    // well. The other recipient stays deferred, which keeps the message and its state in the
    // spool.
    for (int waited = 0;
         waited < kGiveUpMs && world.State(31).Find(1)->state != RecipientState::kDelivered;
         waited += 5) {
        platform::SleepMs(5);
    }
    EXPECT_EQ(DescribeQueue(world.Spool(""), world.now).find("x@a.example"), std::string::npos);
}

}  // namespace
