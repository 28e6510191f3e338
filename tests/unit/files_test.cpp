/*
 * Exercises the file layer on real files in temporary directories: listing by pattern, names
 * matched without case, atomic and in-place replacement, open modes, unnamed files and the mapping
 * of errno to error numbers. Each test prepares its files with plain helpers, calls the layer,
 * then reads the directory back to see both the result and that nothing else was left there.
 * Failures are reported by the return value, with the reason in a per-thread last error that is
 * read right after the failing call.
 */
#include "platform/files.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "foundation_testutil.h"
#include "platform/error.h"

namespace {

// Keeps the order of the entries, so comparing the result with a literal list checks the sorting
// as well as the matching.
std::vector<std::string> Names(const std::vector<platform::DirEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.name);
    }
    return names;
}

}  // namespace

TEST(Files, ListingMatchesWithoutCaseAndSortsWithoutCase) {
    CTempDir dir;
    // Mixed case and out of order on purpose. By bytes 'B' (0x42) sorts before 'b' (0x62), so a
    // case-sensitive sort would put b0000000002.msg last instead of in the middle. The .tmp name
    // contains ".MSG" but does not end in it, so "*.msg" must pass it over.
    for (const char* name : {"b0000000002.msg", "B0000000001.MSG", "B0000000003.Msg",
                             "B0000000001.RCP", ".B0000000004.MSG.123.0.tmp", "notes.txt"}) {
        WriteTextFile(dir.File(name), "12345");
    }
    std::filesystem::create_directory(dir.File("folder.msg"));  // not a regular file

    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"*.msg", {"B0000000001.MSG", "b0000000002.msg", "B0000000003.Msg"}},
        {"*.RCP", {"B0000000001.RCP"}},
        {"B000000000?.rcp", {"B0000000001.RCP"}},
        {"*.none", {}},
    };
    // The views point at the string literals in cases, so they stay valid for both later calls.
    std::vector<std::string_view> patterns;
    for (const Case& c : cases) {
        EXPECT_EQ(Names(platform::ListDirectory(dir.Path(), c.pattern)), c.names) << c.pattern;
        EXPECT_EQ(platform::ListDirectoryNames(dir.Path(), c.pattern), c.names) << c.pattern;
        patterns.push_back(c.pattern);
    }
    // All of them from one listing, each as listed alone; a name in two.
    std::vector<std::vector<std::string>> together =
        platform::ListDirectoryNames(dir.Path(), patterns);
    // Results are matched to patterns by index, so the count has to be right before the loop reads
    // together[i]. B0000000001.RCP fits the second and the third pattern and must appear in both
    // lists.
    ASSERT_EQ(together.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(together[i], cases[i].names) << cases[i].pattern;
    }
    // A missing directory still yields a list for the pattern, so indexing is valid and the list
    // is empty.
    EXPECT_TRUE(platform::ListDirectoryNames(dir.File("missing"), patterns)[0].empty());
    auto entries = platform::ListDirectory(dir.Path(), "*.rcp");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_TRUE(platform::ListDirectory(dir.File("missing"), "*").empty());
}

TEST(Files, NamesFallBackToACaseInsensitiveMatch) {
    CTempDir dir;
    WriteTextFile(dir.File("B0000000007.MSG"), "body\r\n.\r\n");

    EXPECT_EQ(platform::ResolveExistingName(dir.File("B0000000007.MSG")),
              dir.File("B0000000007.MSG"));
    // The result carries the spelling found on disk, not the one asked for.
    EXPECT_EQ(platform::ResolveExistingName(dir.File("b0000000007.msg")),
              dir.File("B0000000007.MSG"));
    EXPECT_FALSE(platform::ResolveExistingName(dir.File("B0000000008.MSG")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);

    EXPECT_EQ(platform::ReadWholeFile(dir.File("B0000000007.msg")), "body\r\n.\r\n");
    EXPECT_EQ(platform::FileSize(dir.File("b0000000007.MSG")), 9u);
    ASSERT_TRUE(platform::CopyFile(dir.File("b0000000007.msg"), dir.File("copy.msg"), 0600));
    EXPECT_EQ(ReadTextFile(dir.File("copy.msg")), "body\r\n.\r\n");
    // Mode 0600 gives the group nothing. A umask can only clear bits, so this holds whatever the
    // environment sets.
    EXPECT_EQ(std::filesystem::status(dir.File("copy.msg")).permissions() &
                  std::filesystem::perms::group_read,
              std::filesystem::perms::none);
    EXPECT_TRUE(platform::DeleteFile(dir.File("b0000000007.Msg")));
    EXPECT_FALSE(platform::FileExists(dir.File("B0000000007.MSG")));
    // The source was deleted just above. The copy must fail without leaving an empty target
    // behind.
    EXPECT_FALSE(platform::CopyFile(dir.File("B0000000007.MSG"), dir.File("again.msg")));
    EXPECT_FALSE(platform::FileExists(dir.File("again.msg")));
}

TEST(Files, AtomicReplaceLeavesOnlyTheNewFile) {
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    ASSERT_TRUE(platform::ReplaceFileAtomically(path, "old"));
    ASSERT_TRUE(platform::ReplaceFileAtomically(path, "[config]\r\nLastMsgID=2\r\n"));
    EXPECT_EQ(ReadTextFile(path), "[config]\r\nLastMsgID=2\r\n");
    // Counts the directory's entries: 1 means that no temporary file is left beside the target
    // after two replacements.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
    // The parent directory does not exist, so there is nowhere to create the new file.
    EXPECT_FALSE(platform::ReplaceFileAtomically(dir.File("missing/config.ini"), "x"));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST(Files, OverwriteChangedBytesPatchesOnlyTheFileItWasGiven) {
    // Going from 1299 to 1300 keeps the length and changes three digits, so the new text can be
    // written over the old without moving any byte after it.
    const std::string text = "[config]\r\nLastMsgID=1299\r\nkeep=this\r\n";
    const std::string next = "[config]\r\nLastMsgID=1300\r\nkeep=this\r\n";
    struct Case {
        const char* label;
        std::string present;  // the file as it is
        // The text the caller read earlier and the text it wants. The call refuses unless the file
        // still equals before and after has the same length.
        std::string before, after;
        bool ok;
        std::string left;  // the file afterwards
    } cases[] = {
        {"the digits changed in place", text, text, next, true, next},
        {"nothing to change", text, text, text, true, text},
        {"the file is no longer what was read", next, text, next, false, next},
        {"a file of another length", text + "x", text, next, false, text + "x"},
        {"texts of different lengths", text, text, next + "x", false, text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CTempDir dir;
        const std::string path = dir.File("config.ini");
        WriteTextFile(path, c.present);
        EXPECT_EQ(platform::OverwriteChangedBytes(path, c.before, c.after), c.ok);
        EXPECT_EQ(ReadTextFile(path), c.left);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
    // Never through a link: the atomic replace is the caller's way then.
    CTempDir dir;
    WriteTextFile(dir.File("real.ini"), text);
    std::filesystem::create_symlink("real.ini", dir.File("config.ini"));
    // real.ini holds exactly the expected text and the lengths agree, so only the link can be the
    // reason for the refusal.
    EXPECT_FALSE(platform::OverwriteChangedBytes(dir.File("config.ini"), text, next));
    EXPECT_EQ(ReadTextFile(dir.File("real.ini")), text);
}

TEST(Files, OpenModesAndDirectories) {
    CTempDir dir;
    const std::string path = dir.File("log");
    platform::File file;
    ASSERT_TRUE(file.Open(path, platform::File::Mode::kCreateNew));
    EXPECT_TRUE(file.Write("one\r\n"));
    EXPECT_TRUE(file.Close());
    // The same File object is reused after Close. kCreateNew refuses a name that exists, which
    // leaves the first line in place for the append below.
    EXPECT_FALSE(file.Open(path, platform::File::Mode::kCreateNew));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
    ASSERT_TRUE(file.Open(path, platform::File::Mode::kAppend));
    EXPECT_TRUE(file.Write("two\r\n"));
    // Two lines of 5 bytes each: the size covers what was there before the append, not only what
    // this handle wrote.
    EXPECT_EQ(file.Size(), 10u);
    file.Close();
    EXPECT_EQ(ReadTextFile(path), "one\r\ntwo\r\n");

    EXPECT_TRUE(platform::MakeDirectory(dir.File("Mail")));
    EXPECT_TRUE(platform::MakeDirectory(dir.File("Mail")));  // already there
    EXPECT_FALSE(platform::MakeDirectory(path));             // a file of that name
    // Only the last component is created; the missing parent "a" makes the call fail.
    EXPECT_FALSE(platform::MakeDirectory(dir.File("a/b")));
    EXPECT_TRUE(platform::DirectoryExists(dir.File("Mail")));

    EXPECT_EQ(platform::ExecutableDirectory().back(), '/');
    EXPECT_TRUE(platform::FileExists(platform::ExecutablePath()));
}

TEST(Files, AnUnnamedFileAppearsOnlyWhenLinkedAndNeverOverAnotherFile) {
    CTempDir dir;
    {
        // Goes out of scope without LinkAs, so its bytes never get a name in the directory.
        platform::File abandoned;
        ASSERT_TRUE(abandoned.OpenUnnamed(dir.Path(), 0600));
        ASSERT_TRUE(abandoned.Write("never named"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

    WriteTextFile(dir.File("taken"), "old");
    platform::File file;
    ASSERT_TRUE(file.OpenUnnamed(dir.Path(), 0600));
    ASSERT_TRUE(file.Write("whole text"));
    // The unnamed file already holds its text here, yet the listing shows only the file that was
    // there before.
    EXPECT_EQ(Names(platform::ListDirectory(dir.Path(), "*")), std::vector<std::string>{"taken"});
    // A refused link does not use the file up: the same open file is linked under a free name
    // next.
    EXPECT_FALSE(file.LinkAs(dir.File("taken")));
    EXPECT_EQ(ReadTextFile(dir.File("taken")), "old");
    ASSERT_TRUE(file.LinkAs(dir.File("fresh")));
    EXPECT_TRUE(file.Sync());
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadTextFile(dir.File("fresh")), "whole text");
    EXPECT_EQ(
        std::filesystem::status(dir.File("fresh")).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The switch outlives this test, so it is turned back on at the end. The check between is an
    // EXPECT, which does not return on failure and so cannot skip that.
    platform::AllowUnnamedFiles(false);
    EXPECT_FALSE(platform::File().OpenUnnamed(dir.Path(), 0600));
    platform::AllowUnnamedFiles(true);
}

TEST(Errors, TextsEndInCrLfAndErrnoMapsToWin32Numbers) {
    for (uint32_t code : {0u, 2u, 5u, 87u, 112u, 1053u, 1060u, 1326u, 10061u, 0xC0000005u}) {
        auto text = platform::ErrorText(code);
        ASSERT_TRUE(text) << code;
        // More than 2 characters means that there is a message in front of the CR LF.
        EXPECT_GT(text->size(), 2u);
        EXPECT_EQ(text->substr(text->size() - 2), "\r\n") << code;
    }
    // An unknown number gives no text at all rather than a made-up one.
    EXPECT_FALSE(platform::ErrorText(424242));
    struct Case {
        int errnoValue;
        uint32_t code;
    } cases[] = {{ENOENT, 2}, {EACCES, 5}, {ENOSPC, 112}, {EEXIST, 183}, {ECONNREFUSED, 10061}};
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ErrorFromErrno(c.errnoValue), c.code) << c.errnoValue;
    }
    std::thread other([] { platform::SetLastError(5); });
    platform::SetLastError(2);
    other.join();
    EXPECT_EQ(platform::GetLastError(), 2u);  // each thread has its own
}
