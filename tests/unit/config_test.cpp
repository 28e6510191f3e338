/*
 * Checks the message counter, the deny lists, the settings, the directory setup and the domain
 * lookup against real files in temporary directories. Most tests write a config.ini, call a
 * function with its path and compare the result, or the file's exact bytes with their CR LF. The
 * counter tests turn on one cycle: NextMessageNumber hands out the stored number and stores the
 * next, SyncMessageNumber confirms that the stored value is past a number, and RaiseMessageCounter
 * lifts it above one already in use. The counter's state lives in the file, so two tests fork
 * processes that count on the same path as the parent.
 */
#include "core/config.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/settings.h"
#include "foundation_testutil.h"
#include "platform/event.h"
#include "platform/fileattr.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace {

// Reads the counter without advancing it, which NextMessageNumber would do. The default of -1
// keeps a missing key apart from a stored 0.
int LastMsgIdIn(const std::string& path) {
    return platform::GetPrivateProfileInt("config", "LastMsgID", -1, path);
}

// Sets an environment variable for one test and puts back what was there.
class CScopedEnv {
  public:
    // Keeps the pointer to the name, so the name must outlive the object; a string literal does.
    // The value may be a temporary, since setenv copies it.
    CScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer hold it afterwards.
        if (const char* old = ::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~CScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    // Empty when the variable was not set at all, which differs from set to an empty string: the
    // destructor then unsets it instead of restoring a value.
    std::optional<std::string> old_;
};

}  // namespace

TEST(MessageCounter, HandsOutTheStoredNumberAndStoresTheNext) {
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    // The other key and the second section are there to show that a rewrite of the counter leaves
    // their bytes and order as they were.
    WriteTextFile(
        path, "[config]\r\nLastMsgID=41\r\ndomainname=example.test\r\n[denyip]\r\nIP1=1.2.3.4\r\n");
    EXPECT_EQ(NextMessageNumber(path), 41);
    EXPECT_EQ(ReadTextFile(path),
              "[config]\r\nLastMsgID=42\r\ndomainname=example.test\r\n[denyip]\r\nIP1=1.2.3.4\r\n");
    EXPECT_EQ(NextMessageNumber(path), 42);

    // With no file the count starts at 1, and the call creates a config.ini that holds just the
    // section and the next number.
    CTempDir fresh;
    EXPECT_EQ(NextMessageNumber(fresh.File("config.ini")), 1);
    EXPECT_EQ(ReadTextFile(fresh.File("config.ini")), "[config]\r\nLastMsgID=2\r\n");
}

// The stored value is the next number to hand out, so a number counts as used once the stored
// value is greater. With 7 stored, 7 is refused; after two calls 9 is stored, and both 7 and 8
// pass.
TEST(MessageCounter, ANumberIsMadeDurableOnlyOnceTheCounterIsPastIt) {
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    WriteTextFile(path, "[config]\r\nLastMsgID=7\r\n");
    EXPECT_FALSE(SyncMessageNumber(7, path));  // not handed out yet
    EXPECT_EQ(NextMessageNumber(path), 7);
    EXPECT_EQ(NextMessageNumber(path), 8);
    EXPECT_TRUE(SyncMessageNumber(7, path));
    EXPECT_TRUE(SyncMessageNumber(8, path));
    EXPECT_EQ(ReadTextFile(path), "[config]\r\nLastMsgID=9\r\n");

    // A config.ini that cannot be replaced: the number is handed out, but it
    // must not be used for a message.
    CTempDir locked;
    const std::string blocked = locked.File("config.ini");
    // A directory under the file's name makes the write fail whatever user runs the test, which
    // permission bits would not do for root.
    std::filesystem::create_directory(blocked);
    int32_t n = NextMessageNumber(blocked);
    EXPECT_FALSE(SyncMessageNumber(n, blocked));
}

TEST(MessageCounter, RaisingPastTheSpoolKeepsEverythingElse) {
    const std::string tail = "[denyip]\r\nIP1=192.0.2.1\r\n";
    // A stored value at or below the highest number becomes highest + 1: 40 and 57 both turn into
    // 58 when the highest is 57, while 90 stays. Without a value in "before" no file is written,
    // and the call has to make one.
    struct Case {
        const char* label;
        std::optional<std::string> before;
        int32_t highest;
        std::string after;
    } cases[] = {
        {"behind: raised", "[config]\r\nLastMsgID=40\r\n" + tail, 57,
         "[config]\r\nLastMsgID=58\r\n" + tail},
        {"at the highest: raised", "[config]\r\nLastMsgID=57\r\n" + tail, 57,
         "[config]\r\nLastMsgID=58\r\n" + tail},
        {"past it: kept", "[config]\r\nLastMsgID=90\r\n" + tail, 57,
         "[config]\r\nLastMsgID=90\r\n" + tail},
        {"empty spool: kept", "[config]\r\nLastMsgID=3\r\n", 0, "[config]\r\nLastMsgID=3\r\n"},
        {"no file: made", std::nullopt, 9, "[config]\r\nLastMsgID=10\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CTempDir dir;
        const std::string path = dir.File("config.ini");
        if (c.before) {
            WriteTextFile(path, *c.before);
        }
        EXPECT_TRUE(RaiseMessageCounter(c.highest, path));
        EXPECT_EQ(ReadTextFile(path), c.after);
        // The raise has to leave the counter durable past the highest number without a call to
        // NextMessageNumber in between. With a highest of 0 there is no message to protect, so
        // that row accepts either answer.
        EXPECT_TRUE(SyncMessageNumber(c.highest, path) || c.highest == 0);
        // This comes last because it advances the counter and would spoil the comparison of the
        // file's bytes above.
        EXPECT_GT(NextMessageNumber(path), c.highest);
    }
    CTempDir locked;
    std::filesystem::create_directory(locked.File("config.ini"));  // cannot be read
    EXPECT_FALSE(RaiseMessageCounter(5, locked.File("config.ini")));
}

TEST(MessageCounter, NeverHandsOutANumberTwice) {
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    WriteTextFile(path, "[config]\r\nLastMsgID=0\r\n");  // 0 would name "B0000000000"

    // Threads of this process, and two other processes, take numbers at once.
    constexpr int kThreads = 6, kPerThread = 40, kPerChild = 60;
    // The children have their own memory and cannot insert into the parent's set, so each sends
    // its numbers back through a pipe of its own.
    int pipes[2][2];
    pid_t children[2];
    // The children are forked before the threads start. A fork copies just the calling thread, so
    // a lock held by another thread at that moment would stay locked in the child.
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(::pipe(pipes[c]), 0);
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        // The child leaves through _exit, so it does not run the rest of the test or the
        // destructor of CTempDir, which belongs to the parent.
        if (children[c] == 0) {
            for (int i = 0; i < kPerChild; ++i) {
                int32_t n = NextMessageNumber(path);
                // A child writes 60 numbers of 4 bytes, 240 in all, which fits into a pipe's
                // buffer. It can therefore finish although the parent reads only after its threads
                // are joined.
                if (::write(pipes[c][1], &n, sizeof n) != sizeof n) {
                    ::_exit(2);
                }
            }
            ::_exit(0);
        }
        ::close(pipes[c][1]);
    }
    std::mutex lock;
    // A multiset keeps duplicates, so its size tells how many numbers were handed out; the set
    // built from it below shows whether they all differ.
    std::multiset<int32_t> numbers;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                int32_t n = NextMessageNumber(path);
                // The lock covers the insertion alone. Taking it before NextMessageNumber would
                // line the threads up and hide a race in the counter.
                std::lock_guard<std::mutex> hold(lock);
                numbers.insert(n);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int c = 0; c < 2; ++c) {
        int32_t n;
        // The read returns 0 at the end because no write end is left open: the parent closed its
        // copy after the fork, and the child's closes when it exits.
        while (::read(pipes[c][0], &n, sizeof n) == sizeof n) {
            numbers.insert(n);
        }
        ::close(pipes[c][0]);
        int status = 0;
        ::waitpid(children[c], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 6 * 40 from the threads and 2 * 60 from the children make 360.
    const size_t total = kThreads * kPerThread + 2 * kPerChild;
    ASSERT_EQ(numbers.size(), total);
    EXPECT_EQ(std::set<int32_t>(numbers.begin(), numbers.end()).size(), total);
    // A stored 0 is skipped, so the first number handed out is 1.
    EXPECT_EQ(*numbers.begin(), 1);
    // The file must hold one more than the largest number taken, which shows that no late writer
    // put an older count back.
    EXPECT_EQ(LastMsgIdIn(path), *numbers.rbegin() + 1);
}

// A message costs config.ini no new file while the count of digits holds:
// the digits are overwritten in place, and synced without the directory.
TEST(MessageCounter, TheDigitsAreOverwrittenInPlaceUntilTheyGrow) {
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    const std::string tail = "domainname=example.test\r\n[denyip]\r\nIP1=192.0.2.1\r\n";
    WriteTextFile(path, "[config]\r\nLastMsgID=96\r\n" + tail);
    // A file this process has not written yet may have been replaced.
    ASSERT_EQ(NextMessageNumber(path), 96);
    ASSERT_TRUE(SyncMessageNumber(96, path));
    // The inode tells the two ways of writing apart: overwriting in place keeps it, renaming a new
    // file over the old one changes it.
    auto inode = [&] {
        return platform::GetFileVersion(path).value_or(platform::FileVersion()).inode;
    };
    const auto first = inode();
    // 98 stores "99", still two digits, so the file stays. 99 stores "100", which needs one byte
    // more and so a new file. 100 stores "101", the same length again, and is written in place.
    struct Step {
        int32_t handed;
        const char* stored;
        bool sameFile;
    } steps[] = {{97, "98", true}, {98, "99", true}, {99, "100", false}, {100, "101", true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.handed);
        const auto before = inode();
        // The injector serves here just to count directory syncs. A new one for each step keeps
        // the sync caused by 99 out of the count for 100.
        platform::testing::FaultInjector faults;
        EXPECT_EQ(NextMessageNumber(path), step.handed);
        EXPECT_EQ(ReadTextFile(path),
                  "[config]\r\nLastMsgID=" + std::string(step.stored) + "\r\n" + tail);
        EXPECT_EQ(inode() == before, step.sameFile);
        EXPECT_TRUE(SyncMessageNumber(step.handed, path));
        // Only a file put in place by a rename needs its directory synced.
        EXPECT_EQ(faults.Count(platform::testing::FaultInjector::Op::kSyncDirectory) > 0,
                  !step.sameFile);
    }
    EXPECT_NE(inode(), first);
}

TEST(MessageCounter, AProcessKilledWhileCountingLeavesAWholeFile) {
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    const std::string tail = "[denyip]\r\nIP1=192.0.2.1\r\n[denyhost]\r\nHOST1=spam.test\r\n";
    WriteTextFile(path, "[config]\r\nLastMsgID=1\r\n" + tail);

    // The fixed seed repeats the same delays, 5 to 44 ms, on each run; where in a write the kill
    // lands still varies.
    std::mt19937 random(12345);
    int previous = 1;
    for (int round = 0; round < 8; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                NextMessageNumber(path);
            }
        }
        platform::SleepMs(static_cast<int>(random() % 40) + 5);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        const std::string text = ReadTextFile(path);
        const int now = LastMsgIdIn(path);
        // The expected text is rebuilt from the number just read, since how far the child got is
        // unknown. Torn digits, a shortened tail or a missing key would each make the two differ.
        EXPECT_EQ(text, "[config]\r\nLastMsgID=" + std::to_string(now) + "\r\n" + tail)
            << "round " << round;
        // Equal is accepted, because a child may be killed before it has stored its first number.
        EXPECT_GE(now, previous) << "round " << round;
        previous = now;
    }
    EXPECT_GT(previous, 1);  // the children did count
}

TEST(DenyLists, ReadUntilTheFirstGapAndCutToTheBuffer) {
    const std::string host300(300, 'h');
    // The third field picks the loader: true for hosts, false for addresses. Entries are read by
    // number from 1, so without IP2 the value of IP3 is not reached, and an empty IP1 ends the
    // list just as a missing one does.
    struct Case {
        const char* label;
        std::string ini;
        bool hosts;
        std::vector<std::string> expected;
    } cases[] = {
        {"gap ends the list", "[denyip]\r\nIP1=10.1.1.1\r\nIP3=10.3.3.3\r\n", false, {"10.1.1.1"}},
        {"empty IP1 gives an empty list", "[denyip]\r\nIP1=\r\nIP2=10.2.2.2\r\n", false, {}},
        {"no file", "", false, {}},
        {"IP cut to 99",
         "[denyip]\r\nIP1=" + std::string(120, '1') + "\r\n",
         false,
         {std::string(99, '1')}},
        {"HOST1 of 300 kept as 259",
         "[denyhost]\r\nHOST1=" + host300 + "\r\n",
         true,
         {std::string(259, 'h')}},
        {"section and key case",
         "[DENYHOST]\r\nhost1 = a.test\r\nHost2=\"b.test\"\r\n",
         true,
         {"a.test", "b.test"}},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        const std::string path = dir.File("config.ini");
        // An empty text stands for no file at all, not for an empty one.
        if (!c.ini.empty()) {
            WriteTextFile(path, c.ini);
        }
        CStrArray list;
        // This entry must be gone afterwards, also when nothing is loaded: the loaders replace the
        // list instead of adding to it.
        list.Add("left over from before");
        EXPECT_EQ(c.hosts ? LoadDenyHostList(list, path) : LoadDenyIpList(list, path), 1);
        std::vector<std::string> got;
        for (int i = 0; i < list.count; ++i) {
            got.push_back(list.GetAt(i));
        }
        EXPECT_EQ(got, c.expected) << c.label;
    }
}

// The list starts with 10 slots and grows when the eleventh entry arrives, to 20. RemoveAll resets
// just the count, so the next Add fills slot 0 again without growing.
TEST(StrArray, GrowsByTenAndRemoveAllKeepsTheSlots) {
    CStrArray list;
    EXPECT_EQ(list.capacity, 10);
    for (int i = 1; i <= 10; ++i) {
        list.Add("IP" + std::to_string(i));
    }
    EXPECT_EQ(list.capacity, 10);
    list.Add("IP11");
    EXPECT_EQ(list.count, 11);
    EXPECT_EQ(list.capacity, 20);
    for (int i = 12; i <= 15; ++i) {
        list.Add("IP" + std::to_string(i));
    }
    EXPECT_EQ(list.GetAt(0), "IP1");
    EXPECT_EQ(list.GetAt(14), "IP15");
    list.RemoveAll();
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.capacity, 20);
    list.Add("again");
    EXPECT_EQ(list.GetAt(0), "again");
}

TEST(Settings, RelayNetworksPortsAndPopBeforeSmtp) {
    struct CidrCase {
        const char* text;
        bool ok;
        const char* network;
        int prefix;
    } cidrs[] = {
        {"192.168.1.77/24", true, "192.168.1.0", 24},
        {"10.0.0.1", true, "10.0.0.1", 32},
        {"0.0.0.0/0", true, "0.0.0.0", 0},
        {"10.0.0.0/33", false, "", 0},
        {"10.0.0.0/", false, "", 0},
        {"10.0.0.0/8x", false, "", 0},
        {"10.0.0/8", false, "", 0},
        {"example.test/8", false, "", 0},
    };
    for (const CidrCase& c : cidrs) {
        CidrBlock block;
        EXPECT_EQ(ParseCidr(c.text, block), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(block.network.ToString(), c.network) << c.text;
            EXPECT_EQ(block.prefix, c.prefix) << c.text;
        }
    }

    CTempDir dir;
    const std::string path = dir.File("config.ini");
    MailSettings defaults = LoadMailSettings(path);  // no file
    EXPECT_EQ(defaults.smtpPort, 25);
    EXPECT_EQ(defaults.pop3Port, 110);
    EXPECT_EQ(defaults.popBeforeSmtpMinutes, 10);
    struct RelayCase {
        const char* address;
        bool relay;
    } defaultRelay[] = {
        {"127.0.0.1", true},   {"127.255.255.254", true}, {"10.10.10.10", false},
        {"172.31.0.1", false}, {"192.168.1.1", false},    {"8.8.8.8", false},
    };
    for (const RelayCase& c : defaultRelay) {
        EXPECT_EQ(defaults.IsRelayClient(Ip(c.address)), c.relay) << c.address;
    }

    // NET2 cannot be parsed, yet it does not end the list: it is noted in ignoredRelayNets and
    // NET3 still counts. The missing NET4 does end it, so NET5, which would match every IPv4
    // address, is not read.
    WriteTextFile(path,
                  "[config]\r\nsmtpport=2525\r\npop3port=70000\r\npopbeforesmtp=0\r\n"
                  "[relaynet]\r\nNET1=203.0.113.0/24\r\nNET2=not-a-net\r\nNET3=198.51.100.7\r\n"
                  "NET5=0.0.0.0/0\r\n");
    MailSettings custom = LoadMailSettings(path);
    EXPECT_EQ(custom.smtpPort, 2525);
    EXPECT_EQ(custom.pop3Port, 110);  // out of range: the default
    // A 0 is a value of its own and is not replaced by the default of 10.
    EXPECT_EQ(custom.popBeforeSmtpMinutes, 0);
    EXPECT_EQ(custom.ignoredRelayNets, std::vector<std::string>{"not-a-net"});
    EXPECT_TRUE(custom.IsRelayClient(Ip("203.0.113.5")));
    EXPECT_TRUE(custom.IsRelayClient(Ip("198.51.100.7")));
    EXPECT_FALSE(custom.IsRelayClient(Ip("127.0.0.1")));  // an own list replaces the defaults
    EXPECT_FALSE(custom.IsRelayClient(Ip("8.8.8.8")));    // NET5 lies after the gap
}

TEST(Directories, MailTreeBesideTheExecutable) {
    CTempDir dir;
    // The trailing slash matters, as the names below are appended to base directly.
    const std::string base = dir.Path() + "/";
    std::filesystem::create_directory(base + "Mail");
    std::filesystem::create_directory(base + "Mail/inlog");  // an existing one is left alone
    WriteTextFile(base + "Mail/inlog/keep.log", "x");
    std::string spool, root, mailbox;
    EXPECT_EQ(PrepareDirectories(base, spool, root, mailbox), 1);
    EXPECT_EQ(root, base + "Mail");
    EXPECT_EQ(spool, base + "Mail/incoming");
    // The mailbox comes back as a pattern, with %HOME% still to be replaced for each user.
    EXPECT_EQ(mailbox, "%HOME%/MAILBOX");
    for (const char* sub : {"incoming", "pop3log", "inlog", "outlog"}) {
        EXPECT_TRUE(std::filesystem::is_directory(root + "/" + sub)) << sub;
    }
    EXPECT_TRUE(std::filesystem::exists(base + "Mail/inlog/keep.log"));
    EXPECT_EQ(std::filesystem::status(spool).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
}

TEST(LocalIdentity, DomainComesFromConfigIniWhateverTheResolverSays) {
    CTempDir dir;
    WriteTextFile(dir.File("resolv.conf"),
                  "search corp.example other.example\nnameserver 10.0.0.53\n");
    // Points the lookup at the test's own file, so the result does not depend on the machine's
    // resolver settings.
    CScopedEnv resolv("HARBOR_RESOLV_CONF", dir.File("resolv.conf"));

    std::string domain = "stale";
    EXPECT_EQ(ReadRegistryDomain(domain), 1);
    EXPECT_EQ(domain, "corp.example");
    std::string controller = "x";
    // The controller is emptied even though a domain is known; the "x" would show an output left
    // untouched.
    GetDomainController(controller, domain);
    EXPECT_EQ(controller, "");

    // Neither row may yield "corp.example": a missing domainname gives an empty name, not the
    // resolver's domain.
    struct Case {
        const char* label;
        const char* ini;
        const char* domain;
    } cases[] = {
        {"domainname taken exactly", "[config]\r\ndomainname=Mail.Example.TEST\r\n",
         "Mail.Example.TEST"},
        {"no domainname: empty", "[config]\r\nLastMsgID=3\r\n", ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir.File("config.ini");
        WriteTextFile(path, c.ini);
        UserListPtr users;
        std::string name = "before";
        uint32_t count = DiscoverDomainAndUsers(users, name, path);
        ASSERT_TRUE(users) << c.label;
        EXPECT_EQ(count, users->size()) << c.label;
        EXPECT_EQ(name, c.domain) << c.label;
    }
    std::string longName;
    WriteTextFile(dir.File("config.ini"),
                  "[config]\r\ndomainname=" + std::string(300, 'd') + "\r\n");
    // The size of 256 leaves room for 255 characters, so 300 are cut to 255.
    ReadDomainName(longName, 256, dir.File("config.ini"));
    EXPECT_EQ(longName, std::string(255, 'd'));
}
