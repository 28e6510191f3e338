// Copying a file (the delivery's way into a mailbox on another file system):
// the copy holds every byte of the source, however large, on the same file
// system and across two; it starts where the source's position is; and a
// copy that fails leaves no file that could pass for the message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation_testutil.h"
#include "platform/files.h"

namespace {

using platform::testing::FaultInjector;
using Op = FaultInjector::Op;

std::string Bytes(size_t size) {
    std::string text;
    text.reserve(size);
    for (size_t i = 0; text.size() < size; ++i) {
        text += static_cast<char>((i * 131 + i / 977) & 0xff);  // 8-bit and NUL included
    }
    return text;
}

TEST(FileCopy, TheCopyHoldsEveryByteOnOneFileSystemAndAcrossTwo) {
    CTempDir here;
    // tmpfs beside the test's disk directory: an in-kernel copy between
    // them is refused by some kernels and taken by others.
    std::string other = "/dev/shm/harbor-copy-test";
    std::filesystem::remove_all(other);
    bool haveOther = std::filesystem::create_directory(other);
    struct Case {
        const char* label;
        size_t size;
    } cases[] = {
        {"empty", 0},
        {"one byte", 1},
        {"one more than a buffer", 64 * 1024 + 1},
        {"several megabytes", 5 * 1024 * 1024 + 7},
    };
    for (const Case& c : cases) {
        const std::string text = Bytes(c.size);
        for (const std::string& source : {here.File("source"), other + "/source"}) {
            if (source.rfind(other, 0) == 0 && !haveOther) {
                continue;
            }
            SCOPED_TRACE(std::string(c.label) + " from " + source);
            WriteTextFile(source, text);
            ASSERT_TRUE(platform::CopyFile(source, here.File("copy"), 0600));
            EXPECT_TRUE(ReadTextFile(here.File("copy")) == text);
            EXPECT_EQ(std::filesystem::file_size(here.File("copy")), c.size);
        }
    }
    std::filesystem::remove_all(other);
}

TEST(FileCopy, CopyFromStartsAtTheSourcesPosition) {
    CTempDir dir;
    WriteTextFile(dir.File("source"), "header\r\nbody\r\n");
    platform::File source, target;
    ASSERT_TRUE(source.Open(dir.File("source"), platform::File::Mode::kRead));
    char skipped[8];
    ASSERT_EQ(source.Read(skipped, sizeof skipped), 8);
    ASSERT_TRUE(target.Open(dir.File("target"), platform::File::Mode::kCreateNew));
    ASSERT_TRUE(target.Write("X-"));
    ASSERT_TRUE(target.CopyFrom(source));
    ASSERT_TRUE(target.Close());
    EXPECT_EQ(ReadTextFile(dir.File("target")), "X-body\r\n");
}

TEST(FileCopy, AFailedCopyLeavesNoFile) {
    CTempDir dir;
    WriteTextFile(dir.File("source"), Bytes(100000));
    for (Op op : {Op::kWrite, Op::kSync}) {
        SCOPED_TRACE(op == Op::kWrite ? "the write fails" : "the sync fails");
        FaultInjector faults;
        faults.FailNext(op, "copy");
        EXPECT_FALSE(platform::CopyFile(dir.File("source"), dir.File("copy")));
        EXPECT_FALSE(std::filesystem::exists(dir.File("copy")));
    }
}

}  // namespace
