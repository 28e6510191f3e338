// Telling whether a file system commits in order: the mount table entry of
// a device, and the superblock's journal and fast-commit flags.
#include <gtest/gtest.h>

#include <string>

#include "platform/fsspace.h"

namespace {

using platform::fsfacts::FindMount;
using platform::fsfacts::SuperblockJournalsInOrder;

const char kMountinfo[] =
    "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw,errors=remount-ro\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "31 22 7:0 / /srv/mail rw,relatime - ext4 /dev/loop0 rw,norecovery\n"
    "32 22 8:17 / /var/lib/harbor rw master:3 shared:9 - ext3 /dev/sdb1 rw,data=ordered\n"
    "33 22 8:18 / /broken rw -\n";

std::string Superblock(uint32_t compat, uint16_t magic = 0xEF53) {
    std::string block(1024, '\0');
    block[0x38] = static_cast<char>(magic & 0xff);
    block[0x39] = static_cast<char>(magic >> 8);
    for (int i = 0; i < 4; ++i) {
        block[0x5C + i] = static_cast<char>((compat >> (8 * i)) & 0xff);
    }
    return block;
}

}  // namespace

TEST(FileSystemFacts, TheMountOfADevice) {
    struct Case {
        uint32_t major, minor;
        const char* type;  // nullptr: no entry
        const char* source;
        const char* options;
    } cases[] = {
        {254, 1, "ext4", "/dev/vda1", "rw,errors=remount-ro"},
        {7, 0, "ext4", "/dev/loop0", "rw,norecovery"},
        {8, 17, "ext3", "/dev/sdb1", "rw,data=ordered"},  // optional fields skipped
        {8, 18, nullptr, nullptr, nullptr},               // a line cut short
        {254, 2, nullptr, nullptr, nullptr},
        {25, 41, nullptr, nullptr, nullptr},  // "254:1" does not match "25:41"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
        auto mount = FindMount(kMountinfo, c.major, c.minor);
        ASSERT_EQ(mount.has_value(), c.type != nullptr);
        if (mount) {
            EXPECT_EQ(mount->type, c.type);
            EXPECT_EQ(mount->source, c.source);
            EXPECT_EQ(mount->options, c.options);
        }
    }
}

TEST(FileSystemFacts, OnlyAJournalWithoutFastCommitsCommitsInOrder) {
    EXPECT_TRUE(SuperblockJournalsInOrder(Superblock(0x0004)));
    EXPECT_TRUE(SuperblockJournalsInOrder(Superblock(0x003C)));   // with other features
    EXPECT_FALSE(SuperblockJournalsInOrder(Superblock(0x0000)));  // ext4 without a journal
    EXPECT_FALSE(SuperblockJournalsInOrder(Superblock(0x0404)));  // fast commits
    EXPECT_FALSE(SuperblockJournalsInOrder(Superblock(0x0004, 0x1234)));
    EXPECT_FALSE(SuperblockJournalsInOrder(Superblock(0x0004).substr(0, 512)));
}

TEST(FileSystemFacts, NoOtherFileSystemIsKnownToCommitInOrder) {
    EXPECT_FALSE(platform::CommitsInOrder("/proc/self"));
    // Not made yet: told by the nearest directory there is, here a tmpfs.
    EXPECT_FALSE(platform::CommitsInOrder("/dev/shm/not/made/yet"));
}
