// The service's resources: the connection caps, the settings that size
// them and the deadlines, and the process limits set at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/connectionlimit.h"
#include "core/settings.h"
#include "foundation_testutil.h"
#include "platform/event.h"
#include "platform/net.h"
#include "platform/process.h"

namespace {

const platform::IpAddress kA = Ip("127.0.0.1");
const platform::IpAddress kB = Ip("127.0.0.2");
const platform::IpAddress kC = Ip("127.0.0.3");

}  // namespace

TEST(ConnectionLimit, CapsInTotalAndPerAddressAndSlotsComeBack) {
    auto limit = CConnectionLimit::Create(/*maxTotal=*/4, /*maxPerAddress=*/2);
    std::vector<std::shared_ptr<const CConnectionLimit::Slot>> held;
    struct Step {
        platform::IpAddress address;
        bool admitted;
    } steps[] = {
        {kA, true}, {kA, true}, {kA, false},  // the third from one address
        {kB, true}, {kB, true}, {kC, false},  // the fifth in all, from a new address
    };
    for (const Step& s : steps) {
        auto slot = limit->Admit(s.address);
        EXPECT_EQ(slot != nullptr, s.admitted) << s.address.ToString() << " #" << held.size();
        if (slot) {
            held.push_back(std::move(slot));
        }
    }
    EXPECT_EQ(limit->Count(), 4u);
    // A refusal holds nothing: once one of A's ends, A and only A gets in.
    held.erase(held.begin());
    EXPECT_EQ(limit->Count(), 3u);
    EXPECT_EQ(limit->Admit(kB), nullptr);
    auto again = limit->Admit(kA);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(limit->Admit(kC), nullptr);
    // Copies of a record share one slot: the place goes back with the last.
    auto copy = again;
    again.reset();
    EXPECT_EQ(limit->Count(), 4u);
    copy.reset();
    held.clear();
    EXPECT_EQ(limit->Count(), 0u);
    EXPECT_NE(limit->Admit(kC), nullptr);
}

TEST(ConnectionLimit, SlotsGivenBackOnOtherThreadsKeepTheCountsRight) {
    // The accepting thread admits while connection threads end; under
    // ThreadSanitizer this also shows the counts are guarded.
    auto limit = CConnectionLimit::Create(8, 3);
    std::atomic<int> running{0};
    std::vector<std::thread> threads;
    int admitted = 0;
    for (int i = 0; i < 400; ++i) {
        auto slot = limit->Admit(i % 2 ? kA : kB);
        if (!slot) {
            std::this_thread::yield();
            continue;
        }
        ++admitted;
        EXPECT_LE(limit->Count(), 6u);  // 3 per address, two addresses
        threads.emplace_back([slot = std::move(slot), &running]() mutable {
            ++running;
            slot.reset();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(running.load(), admitted);
    EXPECT_GT(admitted, 0);
    EXPECT_EQ(limit->Count(), 0u);
    // The slot keeps its limit alive: a connection may outlive the service.
    auto slot = limit->Admit(kA);
    limit.reset();
    slot.reset();
}

TEST(Settings, ConnectionCapsAndDeadlines) {
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    struct Case {
        const char* label;
        const char* lines;
        int maxConnections, maxPerIp, commandSeconds, sessionSeconds;
    } cases[] = {
        {"no file: the defaults", nullptr, 1000, 20, 180, 1800},
        {"values of one's own",
         "maxconnections=50\r\nmaxconnectionsperip=5\r\ncommandtimeout=3\r\nsessiontimeout=9\r\n",
         50, 5, 3, 9},
        {"zero, negative and no number: the defaults",
         "maxconnections=0\r\nmaxconnectionsperip=-4\r\ncommandtimeout=soon\r\nsessiontimeout="
         "0\r\n",
         1000, 20, 180, 1800},
        {"a time-out whose milliseconds would overflow is cut",
         "commandtimeout=999999999\r\nsessiontimeout=2147483647\r\n", 1000, 20, 2000000, 2000000},
    };
    for (const Case& c : cases) {
        if (c.lines != nullptr) {
            WriteTextFile(path, std::string("[config]\r\n") + c.lines);
        }
        MailSettings s = LoadMailSettings(path);
        EXPECT_EQ(s.maxConnections, c.maxConnections) << c.label;
        EXPECT_EQ(s.maxConnectionsPerIp, c.maxPerIp) << c.label;
        EXPECT_EQ(s.commandTimeoutSeconds, c.commandSeconds) << c.label;
        EXPECT_EQ(s.sessionTimeoutSeconds, c.sessionSeconds) << c.label;
    }
}

TEST(ProcessLimits, NoCoreDumpsAndAllTheDescriptorsAllowed) {
    // In a child: the limits are the process's for good.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        rlimit lowered{64, files.rlim_max};
        setrlimit(RLIMIT_NOFILE, &lowered);
        int failures = 0;
        failures += platform::RaiseDescriptorLimit() != static_cast<long>(files.rlim_max);
        getrlimit(RLIMIT_NOFILE, &files);
        failures += files.rlim_cur != files.rlim_max;
        failures += !platform::ForbidCoreDumps();
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        failures += core.rlim_cur != 0 || core.rlim_max != 0;
        failures += prctl(PR_GET_DUMPABLE) != 0;
        // The process still reads its own /proc entries.
        failures += access("/proc/self/fd", X_OK) != 0;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessLimits, AnAcceptWithoutDescriptorsSaysSoAndLeavesTheConnectionWaiting) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        platform::TcpListener listener;
        failures += !listener.Open(0);
        platform::AcceptStatus status;
        failures += listener.Accept(nullptr, &status).Valid() ||
                    status != platform::AcceptStatus::kNothingPending;
        // A connection waits (on loopback it is complete once connected);
        // then every descriptor left is taken.
        platform::Socket client = platform::ConnectTcp(
            platform::Ipv4Address::FromHostOrder(0x7F000001u, listener.LocalPort()), 2000);
        failures += !client.Valid();
        int spare = open("/dev/null", O_RDONLY);
        rlimit low{static_cast<rlim_t>(spare + 1), static_cast<rlim_t>(spare + 1)};
        setrlimit(RLIMIT_NOFILE, &low);
        failures += listener.Accept(nullptr, &status).Valid() ||
                    status != platform::AcceptStatus::kOutOfResources;
        close(spare);
        platform::Socket accepted = listener.Accept(nullptr, &status);
        failures += !accepted.Valid() || status != platform::AcceptStatus::kAccepted;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
