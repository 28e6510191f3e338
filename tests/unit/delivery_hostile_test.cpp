// Hostile mail trees and counters: links inside the mail tree, names already
// taken in a mailbox, a counter at its end or set back, accounts that differ
// only in case, a config.ini with a byte order mark, and this host's own
// addresses.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/mailbox.h"
#include "delivery/spoolwatcher.h"
#include "delivery_testutil.h"
#include "foundation_testutil.h"
#include "platform/files.h"
#include "platform/ownaddress.h"
#include "platform/profile.h"

namespace {

// A mail tree confined as the service's is, with a secret outside it that a
// link inside points at.
class CConfinedTree {
  public:
    // Builds the tree and its links with std::filesystem and confines the platform calls only
    // afterwards, so the fixture can place links that the functions under test must then refuse.
    // With openat2 false the platform code has to take its other route, one openat per component.
    explicit CConfinedTree(bool openat2) {
        // The trailing slash matters: every path in the test is made by appending a relative name
        // straight to root.
        root = inside.Path() + "/";
        secret = outside.File("shadow");
        WriteTextFile(secret, "root:secret\r\n");
        std::filesystem::create_directories(root + "alice/MAILBOX");
        std::filesystem::create_directories(root + "bob");
        WriteTextFile(root + "alice/MAILBOX/B0000000001.msg", "mine\r\n.\r\n");
        // bob's mailbox is a link out of the tree, and alice has a message
        // file that is a link to the secret.
        std::filesystem::create_directory_symlink(outside.Path(), root + "bob/MAILBOX");
        // The name fits the *.msg pattern on purpose, so a listing can leave this entry out only
        // by looking at what kind of entry it is.
        std::filesystem::create_symlink(secret, root + "alice/MAILBOX/B0000000002.msg");
        platform::SetConfinedRoot(root);
        platform::AllowOpenat2(openat2);
    }
    // The confined root and the openat2 switch belong to the process, not to this object. Unless
    // they are put back, the next test would run against this tree's root. Being a destructor, it
    // also runs when an ASSERT leaves the test early.
    ~CConfinedTree() {
        platform::SetConfinedRoot("");
        platform::AllowOpenat2(true);
    }

    // Members are destroyed after the destructor's body has run, so the confinement is already
    // lifted by the time the two temporary directories go.
    CTempDir inside;
    CTempDir outside;
    std::string root;
    std::string secret;
};

}  // namespace

TEST(ConfinedTree, NoLinkIsFollowedBelowTheRoot) {
    // Each pass needs its own tree: the checks at the end create B0000000003.msg with kCreateNew
    // and make carol's directories, which would already exist in a second pass over the same one.
    for (bool openat2 : {true, false}) {
        SCOPED_TRACE(openat2 ? "openat2" : "one openat per component");
        CConfinedTree tree(openat2);
        const std::string& root = tree.root;

        // Reading: the link to the secret is no message, and no listing or
        // read goes through the linked mailbox.
        std::vector<platform::DirEntry> alice =
            platform::ListDirectory(root + "alice/MAILBOX", "*.msg");
        // This stops the test on a wrong count, because the next line indexes the first element
        // and an empty vector has none.
        ASSERT_EQ(alice.size(), 1u);
        EXPECT_EQ(alice[0].name, "B0000000001.msg");
        EXPECT_FALSE(platform::ReadWholeFile(root + "alice/MAILBOX/B0000000002.msg"));
        // With value_or a failed read turns into an empty string and a plain mismatch, not an
        // access to an empty optional.
        EXPECT_EQ(platform::ReadWholeFile(root + "alice/MAILBOX/B0000000001.msg").value_or(""),
                  "mine\r\n.\r\n");
        EXPECT_TRUE(platform::ListDirectory(root + "bob/MAILBOX", "*").empty());
        EXPECT_FALSE(platform::ReadWholeFile(root + "bob/MAILBOX/shadow"));
        // The dots stay below the root, going from alice back up and into bob, but the path still
        // ends at bob's linked mailbox. Stepping through a parent must not get round the check on
        // the link.
        EXPECT_FALSE(platform::ReadWholeFile(root + "alice/../bob/MAILBOX/shadow"));
        EXPECT_FALSE(platform::DirectoryExists(root + "bob/MAILBOX"));
        EXPECT_FALSE(platform::FileSize(root + "alice/MAILBOX/B0000000002.msg"));

        // Writing: nothing is made, linked, renamed or written through a link.
        platform::File file;
        // No new.msg exists outside, so kCreateNew has no name clash to fail on: the refusal has
        // to come from the linked directory in the middle of the path.
        EXPECT_FALSE(file.Open(root + "bob/MAILBOX/new.msg", platform::File::Mode::kCreateNew));
        EXPECT_FALSE(
            file.Open(root + "alice/MAILBOX/B0000000002.msg", platform::File::Mode::kCreateAlways));
        EXPECT_FALSE(platform::MakeDirectory(root + "bob/MAILBOX/sub", 0700));
        // The source is a regular file inside the tree, which leaves the destination as the only
        // reason to refuse. The copy further down is built the same way.
        EXPECT_FALSE(platform::LinkFile(root + "alice/MAILBOX/B0000000001.msg",
                                        root + "bob/MAILBOX/linked.msg"));
        // Followed through the link, this name is the secret itself; the content check below would
        // then show "x".
        EXPECT_FALSE(platform::ReplaceFileAtomically(root + "bob/MAILBOX/shadow", "x"));
        EXPECT_FALSE(platform::CopyFile(root + "alice/MAILBOX/B0000000001.msg",
                                        root + "bob/MAILBOX/copied.msg"));
        EXPECT_FALSE(platform::File().OpenUnnamed(root + "bob/MAILBOX"));
        EXPECT_EQ(ReadTextFile(tree.secret), "root:secret\r\n");
        // A call could return false and still leave a file behind. The outside directory must
        // therefore hold exactly one entry, the secret it began with.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.outside.Path()),
                                std::filesystem::directory_iterator()),
                  1);

        // What lies plainly in the tree works as before.
        EXPECT_TRUE(file.Open(root + "alice/MAILBOX/B0000000003.msg",
                              platform::File::Mode::kCreateNew, 0600));
        EXPECT_TRUE(file.Write("new\r\n.\r\n") && file.Close());
        EXPECT_TRUE(platform::MakeDirectory(root + "carol", 0700));
        EXPECT_TRUE(platform::MakeDirectory(root + "carol/MAILBOX", 0700));
        // The next three calls build on each other: the message gets a second name in carol's
        // mailbox, that name changes from 3 to 4, and the 4 is deleted. Alice's own
        // B0000000003.msg is not touched by the rename or the deletion.
        EXPECT_TRUE(platform::LinkFile(root + "alice/MAILBOX/B0000000003.msg",
                                       root + "carol/MAILBOX/B0000000003.msg"));
        EXPECT_TRUE(platform::RenameFile(root + "carol/MAILBOX/B0000000003.msg",
                                         root + "carol/MAILBOX/B0000000004.msg"));
        EXPECT_TRUE(platform::DeleteFile(root + "carol/MAILBOX/B0000000004.msg"));
        EXPECT_TRUE(platform::SyncDirectory(root + "alice/MAILBOX"));
    }
}

TEST(ConfinedTree, ADeliveryNeitherWritesThroughALinkNorReplacesAMessage) {
    struct Case {
        const char* label;
        // What the mailbox holds under the delivery's own name, if anything.
        enum class Holder { kNothing, kSameBytes, kOtherMessage, kLinkToSecret } holder;
        // When true, the site hands out 77 as the fresh number; when false, the world's own
        // setting stays in place.
        bool numberSource;
        bool placed;
        // In sorted order, because it is compared with a sorted listing. If the message was
        // placed, the last name is the one that must hold the new body.
        std::vector<std::string> names;  // the mailbox afterwards
    };
    using H = Case::Holder;
    // Take the third case: B0000000042.msg holds another message, so the delivery asks for a
    // number, gets 77 and ends up as B0000000077.msg beside it. With identical bytes under 42 no
    // number is needed, and the mailbox keeps a single file.
    const Case cases[] = {
        {"name free", H::kNothing, true, true, {"B0000000042.msg"}},
        {"same bytes there: one copy", H::kSameBytes, true, true, {"B0000000042.msg"}},
        {"another message there: a fresh number",
         H::kOtherMessage,
         true,
         true,
         {"B0000000042.msg", "B0000000077.msg"}},
        {"a link there: a fresh number, the secret untouched",
         H::kLinkToSecret,
         true,
         true,
         {"B0000000042.msg", "B0000000077.msg"}},
        {"another message and no number to be had: fails, nothing replaced",
         H::kOtherMessage,
         false,
         false,
         {"B0000000042.msg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CDeliveryWorld world;
        CTempDir outside;
        const std::string secret = outside.File("shadow");
        WriteTextFile(secret, "root:secret\r\n");
        // From here on the platform calls are confined to this world's root. The checks in the
        // loop are all EXPECTs, which do not return, so the reset at the end of the pass is
        // reached even after a failed check.
        platform::SetConfinedRoot(world.root);
        const std::string mailbox = world.Path("bob/MAILBOX");
        std::filesystem::create_directories(mailbox);
        const std::string body = "Subject: new\r\n\r\nnew\r\n.\r\n";
        const std::string old = "Subject: old\r\n\r\nold\r\n.\r\n";
        switch (c.holder) {
            case H::kNothing:
                break;
            case H::kSameBytes:
                WriteTextFile(mailbox + "/B0000000042.msg", body);
                break;
            case H::kOtherMessage:
                WriteTextFile(mailbox + "/B0000000042.msg", old);
                break;
            case H::kLinkToSecret:
                std::filesystem::create_symlink(secret, mailbox + "/B0000000042.msg");
                break;
        }
        if (c.numberSource) {
            world.site->nextMessageNumber = [] { return int32_t{77}; };
        }
        // The body is first written under a partial name, as a delivery would have it just before
        // placing. The lists of expected names hold no partial, so it must be gone afterwards,
        // also when the placement fails.
        const std::string partial = PartialName(mailbox, "B0000000042.msg");
        WriteTextFile(partial, body);

        EXPECT_EQ(PlaceWithoutReplacing(*world.site, mailbox, partial, "B0000000042.msg"),
                  c.placed);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(mailbox)) {
            names.push_back(e.path().filename().string());
        }
        // A directory iterator promises no order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(ReadTextFile(secret), "root:secret\r\n");
        if (c.holder == H::kOtherMessage) {
            // The older message must keep its bytes both when the new one moves to 77 and when the
            // placement fails.
            EXPECT_EQ(ReadTextFile(mailbox + "/B0000000042.msg"), old);
        }
        if (c.placed) {
            EXPECT_EQ(ReadTextFile(mailbox + "/" + c.names.back()), body);
        }
        platform::SetConfinedRoot("");
    }
}

TEST(MessageCounter, StopsAtTheLastTenDigitNumberInsteadOfWrapping) {
    struct Case {
        const char* label;
        // Text, not a number, since some of the stored values do not fit the int32_t that the
        // calls return.
        std::string stored;              // LastMsgID before
        std::vector<int32_t> handedOut;  // three calls in a row
        std::string after;               // LastMsgID after
    };
    // LastMsgID holds the next number to hand out. From 2147483646 the calls return that number,
    // then 2147483647, the largest int32_t, and leave 2147483648 behind. From then on every call
    // returns 0, meaning no number, and the stored text no longer changes.
    const Case cases[] = {
        {"two below the end", "2147483646", {2147483646, 2147483647, 0}, "2147483648"},
        {"at the end", "2147483647", {2147483647, 0, 0}, "2147483648"},
        {"past the end", "2147483648", {0, 0, 0}, "2147483648"},
        {"far past the end", "99999999999", {0, 0, 0}, "99999999999"},
        {"negative starts at 1", "-5", {1, 2, 3}, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CTempDir dir;
        const std::string path = dir.File("config.ini");
        WriteTextFile(path, "[config]\r\nLastMsgID=" + c.stored + "\r\n");
        std::vector<int32_t> got;
        for (int i = 0; i < 3; ++i) {
            // Nothing but the path is passed from call to call, so each result depends on what the
            // call before wrote to the file.
            got.push_back(NextMessageNumber(path));
        }
        EXPECT_EQ(got, c.handedOut);
        EXPECT_EQ(platform::GetPrivateProfileString("config", "LastMsgID", "", 32, path), c.after);
    }
}

TEST(MessageCounter, AStartCountsPastTheMailboxesAndASpoolNameAtTheEnd) {
    CDeliveryWorld world;
    std::filesystem::create_directories(world.Path("bob/MAILBOX"));
    std::filesystem::create_directories(world.Path("carol/MAILBOX"));
    std::filesystem::create_directories(world.Path("stranger/MAILBOX"));
    WriteTextFile(world.Path("bob/MAILBOX/B0000000005.msg"), "x");
    WriteTextFile(world.Path("carol/MAILBOX/B0000000009_002.msg"), "x");
    // Not an account's: never delivered to, so not counted.
    WriteTextFile(world.Path("stranger/MAILBOX/B0000000500.msg"), "x");
    WriteTextFile(world.Spool("B0000000007.MSG"), "x");
    // The highest of 5, 9 and 7. The 9 comes from B0000000009_002.msg, whose suffix is not part of
    // the number, and the 7 from the spool; the stranger's 500 is ignored.
    EXPECT_EQ(HighestNumberInUse(*world.site), 9);

    const std::string config = world.Path("config.ini");
    WriteTextFile(config, "[config]\r\nLastMsgID=1\r\n");
    // The stored 1 lags behind the files. Raising moves it past the highest number in use, 9, so
    // the next message gets 10 and cannot meet an existing name.
    EXPECT_TRUE(RaiseMessageCounter(HighestNumberInUse(*world.site), config));
    EXPECT_EQ(NextMessageNumber(config), 10);

    // A spool name at the very end leaves no number to hand out.
    WriteTextFile(world.Spool("B2147483647.MSG"), "x");
    // One past 2147483647 is 2147483648, the exhausted state in which no number is handed out.
    // Raising still reports success, for the counter was stored.
    EXPECT_TRUE(RaiseMessageCounter(HighestNumberInUse(*world.site), config));
    EXPECT_EQ(platform::GetPrivateProfileString("config", "LastMsgID", "", 32, config),
              "2147483648");
}

TEST(CaseAmbiguousAccounts, AreLeftOutOfTheUserList) {
    struct Case {
        UserList names;
        UserList kept;
        std::vector<std::string> ambiguous;
    };
    // Once two names differ only in case, every spelling goes, the first one included, since none
    // can claim the mail. The removed names come back in list order, and a capital alone does no
    // harm, as Bob shows.
    const Case cases[] = {
        {{"alice", "bob"}, {"alice", "bob"}, {}},
        {{"alice", "Alice", "bob"}, {"bob"}, {"alice", "Alice"}},
        {{"ALICE", "bob", "alice", "aLiCe"}, {"bob"}, {"ALICE", "alice", "aLiCe"}},
        {{"Bob"}, {"Bob"}, {}},
    };
    for (const Case& c : cases) {
        // A copy, because the function edits the list it is given.
        UserList names = c.names;
        EXPECT_EQ(RemoveCaseAmbiguousAccounts(names), c.ambiguous);
        EXPECT_EQ(names, c.kept);
    }
}

TEST(Profile, AByteOrderMarkIsSkippedAndARewriteKeepsModeAndMark) {
    CTempDir dir;
    const std::string path = dir.File("config.ini");
    // The hex escape ends at the bracket, which is not a hex digit, so the mark is exactly three
    // bytes. The same holds for the x after the mark further down.
    const std::string text = "\xEF\xBB\xBF[config]\r\ndomainname=example.test\r\nLastMsgID=4\r\n";
    WriteTextFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(platform::GetPrivateProfileString("config", "domainname", "", 256, path),
              "example.test");
    // This is a rewrite too: taking 4 stores the following number. Together with the added note,
    // the file is rewritten twice before mode, owner and mark are checked.
    EXPECT_EQ(NextMessageNumber(path), 4);
    EXPECT_TRUE(platform::WritePrivateProfileString("config", "note", "x", path));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits along with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    const std::string after = ReadTextFile(path);
    EXPECT_TRUE(after.starts_with("\xEF\xBB\xBF[config]\r\n")) << after;
    EXPECT_EQ(platform::GetPrivateProfileString("config", "domainname", "", 256, path),
              "example.test");
    // A mark anywhere else is part of the text, as before.
    EXPECT_EQ(platform::ProfileLookup("[config]\r\n\xEF\xBB\xBFx=1\r\n", "config", "x", "-", 8),
              "-");
}

TEST(OwnAddress, LoopbackUnspecifiedAndTheInterfacesAreThisHost) {
    // The value stays in network byte order, as inet_pton stores it, and that is the order
    // IsOwnAddress expects.
    auto address = [](const char* text) {
        in_addr a{};
        ::inet_pton(AF_INET, text, &a);
        return a.s_addr;
    };
    EXPECT_TRUE(platform::IsOwnAddress(address("127.0.0.1")));
    EXPECT_TRUE(platform::IsOwnAddress(address("127.1.2.3")));
    EXPECT_TRUE(platform::IsOwnAddress(address("0.0.0.0")));
    EXPECT_FALSE(platform::IsOwnAddress(address("192.0.2.1")));  // documentation only
    // The addresses depend on the machine running the test, so the check is that both functions
    // agree, not that a fixed list comes back.
    for (uint32_t own : platform::InterfaceAddresses()) {
        EXPECT_TRUE(platform::IsOwnAddress(own));
    }
}
