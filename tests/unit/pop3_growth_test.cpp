// Mailbox listings kept in memory between logins: after every kind of change
// a mailbox sees, the listing taken equals a fresh scan of the directory, in
// the case-insensitive order POP3's numbers rest on, and the kept listing
// serves when nothing that matters changed.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/mailbox.h"
#include "core/mailboxlistings.h"
#include "pop3_testutil.h"

namespace {

namespace fs = pop3test::fs;

using Tally = CMailboxListings::Counts;

// Keeps the order of the entries, so comparing two results checks the order of the listing as well
// as its names and sizes. Two entries that agree in name and size count as equal, whatever else
// they carry.
std::vector<std::pair<std::string, uint64_t>> Flat(const CMailboxListings::Entries& entries) {
    std::vector<std::pair<std::string, uint64_t>> flat;
    for (const platform::DirEntry& e : entries) {
        flat.emplace_back(e.name, e.size);
    }
    return flat;
}

// The kept listing of `mailbox` beside a fresh scan of it.
void ExpectFresh(CMailboxListings& listings, const fs::path& mailbox, const std::string& label) {
    // The kept listing is taken first and the directory scanned afterwards, so nothing may change
    // the mailbox during this call: a file arriving between the two would look like a stale
    // listing. A failed ASSERT below leaves only this helper, and the calling test goes on with
    // its next step.
    CMailboxListings::Snapshot taken = listings.Take(mailbox.string());
    ASSERT_NE(taken, nullptr) << label;
    EXPECT_EQ(Flat(*taken), Flat(ListMailbox(mailbox.string()))) << label;
}

// How one Take was answered, read from the counters: kKept when neither moved, kPatched when only
// `patched` did, kScanned whenever `scanned` did.
enum class Answer { kKept, kPatched, kScanned };

// `scanned` is looked at first, so a Take that moves both counters counts as a scan. With patched
// 1 to 1 and scanned 1 to 2 the answer is kScanned; with patched 1 to 2 and scanned unchanged it
// is kPatched.
Answer AnswerOf(const Tally& before, const Tally& after) {
    if (after.scanned != before.scanned) {
        return Answer::kScanned;
    }
    return after.patched != before.patched ? Answer::kPatched : Answer::kKept;
}

// A mailbox of messages and notices in both cases, with things beside them
// that no listing holds.
void Fill(const fs::path& mailbox) {
    fs::create_directories(mailbox);
    // The numbers go up in tens, 10 to 400, which leaves gaps for the changes to put new names
    // between old ones. Every third name is in the other case: i = 1 gives B0000000010.msg and i =
    // 3 gives b0000000030.MSG.
    for (int i = 1; i <= 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, i % 3 == 0 ? "b%010d.MSG" : "B%010d.msg", i * 10);
        // Message i is i bytes long, so no two of these forty have the same size and a size given
        // to the wrong name shows up in the comparison.
        pop3test::WriteFile(mailbox / name, std::string(static_cast<size_t>(i), 'x'));
    }
    pop3test::WriteFile(mailbox / "B0000000070_001.msg", "a notice");
    pop3test::WriteFile(mailbox / ".B0000000999.msg.part", "unfinished");
    pop3test::WriteFile(mailbox / "B0000000998.tmp", "no message");
}

// `answer` is what the first Take after the change should cost. The listing itself is compared
// with a fresh scan whatever the answer.
struct ChangeCase {
    const char* label;
    std::function<void(const fs::path& mailbox)> change;
    Answer answer;
};

// The cases don't build on each other: the test fills the mailbox anew before each one.
const ChangeCase kChanges[] = {
    {"nothing changed", [](const fs::path&) {}, Answer::kKept},
    {"delivered by another thread",
     [](const fs::path& mailbox) {
         // The thread is joined before the change returns, so the delivery is complete when the
         // next listing is taken. A failed ASSERT inside it ends only the thread's own function.
         std::thread([&] {
             SiteContext site;
             ASSERT_TRUE(WriteFileToMailbox(site, mailbox.string(), "B0000000015.msg",
                                            pop3test::MessageOfSize(300)));
         }).join();
     },
     Answer::kPatched},
    {"renamed into place",
     [](const fs::path& mailbox) {
         // Under its ".part" name the file is in no listing; the rename alone makes it a message,
         // with no write to the final name.
         pop3test::WriteFile(mailbox / ".B0000000005.msg.part", "arrives by rename");
         fs::rename(mailbox / ".B0000000005.msg.part", mailbox / "B0000000005.msg");
     },
     Answer::kPatched},
    {"removed by hand", [](const fs::path& mailbox) { fs::remove(mailbox / "B0000000100.msg"); },
     Answer::kPatched},
    {"every message removed",
     [](const fs::path& mailbox) {
         // This also empties out the files no listing holds, but the directory itself stays. That
         // is why a patch is expected here and a scan where the directory is replaced.
         for (const auto& entry : fs::directory_iterator(mailbox)) {
             fs::remove(entry.path());
         }
     },
     Answer::kPatched},
    {"rewritten in place, longer",
     [](const fs::path& mailbox) {
         // The name was there before with 20 bytes and now has 5000, so a listing that only
         // followed names coming and going would keep the old size.
         pop3test::WriteFile(mailbox / "B0000000200.msg", std::string(5000, 'y'));
     },
     Answer::kPatched},
    {"renamed over another message",
     [](const fs::path& mailbox) {
         // One rename changes two entries: the 1-byte message 10 loses its name, and message 20
         // goes from 2 bytes to 1.
         fs::rename(mailbox / "B0000000010.msg", mailbox / "B0000000020.msg");
     },
     Answer::kPatched},
    {"a name that differs only in case",
     [](const fs::path& mailbox) {
         // Each new name equals an existing one except for case: B0000000100.msg and
         // b0000000030.MSG are already there. Both of a pair must be listed, in the same order a
         // fresh scan gives them, so a patch can't treat them as one entry.
         pop3test::WriteFile(mailbox / "b0000000100.msg", "twin");
         pop3test::WriteFile(mailbox / "B0000000030.MSG", "twin of a lower-case one");
     },
     Answer::kPatched},
    {"a file no listing holds",
     [](const fs::path& mailbox) {
         pop3test::WriteFile(mailbox / "B0000000997.tmp", "no message");
         fs::remove(mailbox / ".B0000000999.msg.part");
     },
     Answer::kKept},
    {"a directory and a link named like messages",
     [](const fs::path& mailbox) {
         // By name both could be messages, so they can't be passed over like a .tmp file. Whether
         // either belongs in the listing is settled by comparison with the fresh scan.
         fs::create_directories(mailbox / "B0000000001.msg");
         fs::create_symlink(mailbox / "B0000000010.msg", mailbox / "B0000000002.msg");
     },
     Answer::kPatched},
    {"the mailbox moved away and made anew",
     [](const fs::path& mailbox) {
         // The path stays the same but now leads to a different directory, while the old messages
         // live on under ".old". Patching the old listing would carry over messages that are no
         // longer at this path.
         fs::rename(mailbox, mailbox.string() + ".old");
         fs::create_directories(mailbox);
         pop3test::WriteFile(mailbox / "B0000000001.msg", "the only one");
     },
     Answer::kScanned},
    {"the mailbox removed", [](const fs::path& mailbox) { fs::remove_all(mailbox); },
     Answer::kScanned},
};

// Each test gets its own root and lays out its mailboxes below it, so no listing from one test can
// match a path of another.
class KeptListings : public ::testing::Test {
  protected:
    void SetUp() override { root = pop3test::MakeTempDir("harbor-growth"); }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(KeptListings, EqualAFreshScanAfterEveryKindOfChange) {
    for (const ChangeCase& c : kChanges) {
        const fs::path mailbox = root / "alice" / "MAILBOX";
        fs::remove_all(root / "alice");
        fs::remove_all(mailbox.string() + ".old");
        Fill(mailbox);
        // A new object for each case: its first Take has no listing to fall back on, and the
        // counters hold nothing from the case before.
        CMailboxListings listings;
        ExpectFresh(listings, mailbox, c.label);
        c.change(mailbox);
        // Read after the first Take, so the difference to `after` belongs to the Take that follows
        // the change.
        const Tally before = listings.Tally();
        ExpectFresh(listings, mailbox, c.label);
        const Tally after = listings.Tally();
        if (c.answer != Answer::kScanned || AnswerOf(before, after) != Answer::kKept) {
            // A removed mailbox lists empty without a scan.
            if (fs::exists(mailbox)) {
                EXPECT_EQ(AnswerOf(before, after), c.answer) << c.label;
            }
        }
        // And once more with nothing changed since: the kept one serves.
        ExpectFresh(listings, mailbox, std::string(c.label) + ", again");
        if (fs::exists(mailbox)) {
            // `after` was read before this third Take and so serves as its starting count.
            EXPECT_EQ(AnswerOf(after, listings.Tally()), Answer::kKept) << c.label;
        }
    }
}

// Past each limit a listing is not kept (or goes), and what is answered is
// still a fresh scan's.
TEST_F(KeptListings, PastTheLimitsEveryAnswerIsStillRight) {
    // Each case lowers one figure below what the test needs: 2 changed names against three files
    // written per turn, 1 mailbox against two in use, 10 entries against the 41 messages Fill
    // makes.
    struct LimitCase {
        const char* label;
        CMailboxListings::Limits limits;
    } cases[] = {
        {"more changed names than kept", {256, 500000, 2}},
        {"one mailbox kept of two", {1, 500000, 4096}},
        {"a mailbox larger than every entry kept", {256, 10, 4096}},
    };
    for (const LimitCase& c : cases) {
        fs::remove_all(root);
        const fs::path alice = root / "alice" / "MAILBOX";
        const fs::path bob = root / "bob" / "MAILBOX";
        Fill(alice);
        Fill(bob);
        CMailboxListings listings(c.limits);
        for (int round = 0; round < 3; ++round) {
            // The two mailboxes take turns, so with room for only one of them each is asked for
            // after the other has been listed.
            for (const fs::path& mailbox : {alice, bob}) {
                for (int i = 0; i < 3; ++i) {
                    char name[32];
                    // Round 0 writes 1000 to 1002, round 1 writes 1010 to 1012: always new names,
                    // above the 400 where Fill ends.
                    std::snprintf(name, sizeof name, "B%010d.msg", 1000 + round * 10 + i);
                    pop3test::WriteFile(mailbox / name, std::string(static_cast<size_t>(i), 'n'));
                }
                ExpectFresh(listings, mailbox, c.label);
            }
        }
    }
}

// A login to a mailbox while another session deletes from it: the next
// login numbers exactly what a fresh scan finds.
class KeptListingsPop3 : public pop3test::Pop3Test {};

TEST_F(KeptListingsPop3, DeleteAndQuitOfAnotherSessionShowsAtTheNextLogin) {
    Deliver("alice", "B0000000001.msg", pop3test::MessageOfSize(100, 'a'));
    Deliver("alice", "b0000000002.MSG", pop3test::MessageOfSize(200, 'b'));
    Deliver("alice", "B0000000003.msg", pop3test::MessageOfSize(300, 'c'));
    // Numbers are given anew at each login. DELE 2 removes b0000000002.MSG first; in the next
    // session DELE 1 removes B0000000001.msg, which leaves the third message.
    for (const char* dele : {"DELE 2\r\n", "DELE 1\r\n"}) {
        Connect();
        Send("USER alice\r\nPASS Secret1\r\nSTAT\r\n");
        // The expected figures come from a scan made before DELE is sent, so they can't catch a
        // half-finished deletion. The first login should see 3 messages of 600 bytes, the second 2
        // of 400.
        const int count = static_cast<int>(ListMailbox(Mailbox("alice").string()).size());
        uint64_t total = 0;
        for (const platform::DirEntry& e : ListMailbox(Mailbox("alice").string())) {
            total += e.size;
        }
        ExpectReply("+OK\r\n+OK\r\n+OK " + std::to_string(count) + " " + std::to_string(total) +
                    "\r\n");
        Send(std::string(dele) + "QUIT\r\n");
        ExpectReply("+OK\r\n+OK\r\n");
        EXPECT_TRUE(Closed());
        Finish();
        // Finish has joined the connection thread by now, so the session can't change the mailbox
        // during the comparison.
        ExpectFresh(SharedMailboxListings(), Mailbox("alice"), dele);
    }
    EXPECT_EQ(Flat(*SharedMailboxListings().Take(Mailbox("alice").string())),
              (std::vector<std::pair<std::string, uint64_t>>{{"B0000000003.msg", 300}}));
}

// Deliveries go on while logins take the listing: each login holds every
// message placed before it began, and once they stop the kept listing is a
// fresh scan's.
TEST_F(KeptListings, LoginsDuringDeliveriesMissNothingPlacedBefore) {
    const fs::path mailbox = root / "alice" / "MAILBOX";
    fs::create_directories(mailbox);
    CMailboxListings listings;
    constexpr int kMessages = 300;
    std::atomic<int> placed{0};
    std::thread writer([&] {
        for (int i = 1; i <= kMessages; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "B%010d.msg", i);
            const fs::path partial = mailbox / (std::string(".") + name + ".part");
            pop3test::WriteFile(partial, std::string(static_cast<size_t>(i % 50 + 1), 'm'));
            fs::rename(partial, mailbox / name);
            // At i = 7 message 4 goes, at i = 14 message 11, and so on. The readers work out the
            // same names from (i + 3) % 7 and leave them out of their check.
            if (i % 7 == 0) {
                char gone[32];
                std::snprintf(gone, sizeof gone, "B%010d.msg", i - 3);
                fs::remove(mailbox / gone);
            }
            // Stored only after the rename, so a reader that sees i knows that messages 1 to i
            // have all been put in place.
            placed.store(i);
        }
    });
    auto reader = [&] {
        while (placed.load() < kMessages) {
            // Must be read before Take. Read afterwards, it could count messages that arrived once
            // the listing was already made, and the check would fail without cause.
            const int before = placed.load();
            CMailboxListings::Snapshot taken = listings.Take(mailbox.string());
            std::vector<std::string> names;
            for (const platform::DirEntry& e : *taken) {
                names.push_back(e.name);
            }
            for (int i = 1; i <= before; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "B%010d.msg", i);
                // Those the writer removes again may go at any moment.
                if ((i + 3) % 7 != 0) {
                    // binary_search compares bytes, while listings are ordered without regard to
                    // case. Both orders agree here because all names have the same capital B, ten
                    // digits and ".msg".
                    ASSERT_TRUE(std::binary_search(names.begin(), names.end(), std::string(name)))
                        << name << " placed before the login";
                }
            }
        }
    };
    // Two readers share one CMailboxListings, so Take runs against itself as well as against the
    // changing directory.
    std::thread first(reader);
    std::thread second(reader);
    writer.join();
    first.join();
    second.join();
    // All three threads have been joined, so the mailbox is quiet. Of the 300 messages 42 were
    // removed again, which leaves 258 to compare.
    ExpectFresh(listings, mailbox, "after the deliveries");
}

}  // namespace
