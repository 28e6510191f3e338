// DKIM: the canonical forms against RFC 6376's rules, and signatures over
// real spool files checked by an independent verifier (Debian's
// python3-dkim, given the published key through its DNS hook), for both
// algorithms and the messages that trip signers up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/dkim.h"
#include "core/dotstuff.h"
#include "core/settings.h"
#include "net/crypto.h"

namespace {

// Debian's interpreter, whose python3-dkim the verifier imports.
constexpr const char* kVerifierPython = "/usr/bin/python3";

// Runs the canonicaliser the way a reader with a small buffer would: one Feed per piece, then
// Finish for what it held back. substr shortens the last piece by itself. pieceSize must be above
// zero, or the loop would not advance; an empty body gets no Feed at all, only Finish.
std::string Canonical(std::string_view body, size_t pieceSize) {
    CRelaxedBody canon;
    std::string out;
    for (size_t at = 0; at < body.size(); at += pieceSize) {
        canon.Feed(body.substr(at, pieceSize), out);
    }
    canon.Finish(out);
    return out;
}

// RelaxedHeaderField takes one whole field with its line end. In "B : Y\t\r\n\tZ  \r\n" the name
// is lowered, the blank before the colon goes, the tab, line break and tab between Y and Z become
// one space, and the blanks at the end go: "b:Y Z\r\n". An empty value keeps the colon and the
// line end.
TEST(DkimCanonical, HeaderFieldsAsRfc6376Relaxed) {
    struct Case {
        const char* label;
        const char* field;
        const char* canonical;
    } cases[] = {
        {"the RFC's example A", "A: X\r\n", "a:X\r\n"},
        {"the RFC's example B", "B : Y\t\r\n\tZ  \r\n", "b:Y Z\r\n"},
        {"blanks around the colon", "Subject \t:  \t hello\r\n", "subject:hello\r\n"},
        {"folded with runs of blanks", "To: a@x,\r\n   b@y,\r\n\t c@z\r\n", "to:a@x, b@y, c@z\r\n"},
        {"a bare LF folds as CR LF does", "Cc: a\n b\n", "cc:a b\r\n"},
        {"an empty value", "Reply-To:\r\n", "reply-to:\r\n"},
        {"8-bit bytes kept", "Subject: gr\xC3\xBC\xC3\x9F\r\n", "subject:gr\xC3\xBC\xC3\x9F\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RelaxedHeaderField(c.field), c.canonical) << c.label;
    }
}

// Trailing empty lines can only be dropped once the end is known, so they have to be held back
// until text or Finish comes. " C \r\nD \t E\r\n\r\n\r\n" thus gives " C\r\nD E\r\n": the leading
// run stays as one space, the blanks before a line end go. In "a\r" no LF follows, so the CR
// counts as text and the missing line end is added after it.
TEST(DkimCanonical, BodyAsRfc6376RelaxedInPiecesOfAnySize) {
    struct Case {
        const char* label;
        std::string body;
        std::string canonical;
    } cases[] = {
        {"the RFC's example", " C \r\nD \t E\r\n\r\n\r\n", " C\r\nD E\r\n"},
        {"empty", "", ""},
        {"only empty lines", "\r\n\r\n", ""},
        {"no line end at the end", "abc", "abc\r\n"},
        {"blanks before the missing end", "abc \t", "abc\r\n"},
        {"blank lines inside kept", "a\r\n\r\n \r\nb\r\n", "a\r\n\r\n\r\nb\r\n"},
        {"a bare LF ends a line", "a \nb\n\n", "a\r\nb\r\n"},
        {"a bare CR is text", "a\rb\r\n", "a\rb\r\n"},
        {"a CR at the very end", "a\r", "a\r\r\n"},
        {"8-bit bytes and dots", ".\r\n..x\xFF\r\n", ".\r\n..x\xFF\r\n"},
    };
    for (const Case& c : cases) {
        // Pieces of 1, 2 and 3 bytes put the cuts inside CR LF pairs and runs of blanks, where
        // state must survive from one Feed to the next. 1000 is longer than each body here, so it
        // stands for the unsplit call, and the result has to be the same for all four.
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}}) {
            EXPECT_EQ(Canonical(c.body, piece), c.canonical) << c.label << ", pieces of " << piece;
        }
    }
}

// The domain comes out in lower case, and only the address counts: neither the "<at>" inside the
// quoted display name nor the "example.org" inside the comment may be taken for it. A From without
// an address and a header without a From both give an empty domain.
TEST(DkimCanonical, FromDomainOfTheCommonForms) {
    struct Case {
        const char* header;
        const char* domain;
    } cases[] = {
        {"From: alice@Example.TEST\r\n\r\n", "example.test"},
        {"From: \"Alice <at> home\" <alice@example.test>\r\n\r\n", "example.test"},
        {"From: alice@example.test (Alice at example.org)\r\n\r\n", "example.test"},
        {"From: Alice\r\n <alice@example.test>\r\n\r\n", "example.test"},
        {"From: nobody\r\n\r\n", ""},
        {"To: bob@example.net\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        CDkimScan scan;
        scan.Feed(c.header);
        // Finish comes before the question for the domain, as it tells the scan that no more bytes
        // will follow.
        scan.Finish();
        EXPECT_EQ(scan.FromDomain(), c.domain) << c.header;
    }
}

// Without a port the default is 25. Square brackets switch the MX lookup off, with a name as with
// an address, and a port then has to follow the closing bracket after a colon. 70000 is refused
// because a port ends at 65535, and "58x" because digits must fill the port to its end.
TEST(DkimSettings, RelayHostAsPostfixWritesIt) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        bool mx;
    } cases[] = {
        {"smtp.example.net", true, "smtp.example.net", 25, true},
        {"smtp.example.net:587", true, "smtp.example.net", 587, true},
        {"[smtp.example.net]", true, "smtp.example.net", 25, false},
        {"[192.0.2.7]:2525", true, "192.0.2.7", 2525, false},
        {"[smtp.example.net", false, "", 0, false},
        {"smtp.example.net:", false, "", 0, false},
        {"smtp.example.net:70000", false, "", 0, false},
        {"smtp.example.net:58x", false, "", 0, false},
        {"[smtp.example.net]587", false, "", 0, false},
        {"smtp example net", false, "", 0, false},
    };
    for (const Case& c : cases) {
        // A fresh object for each text, so that a value set by one case cannot pass for the result
        // of the next. The fields are compared only after a success; for refused text the return
        // value is all that is checked.
        MailSettings settings;
        ASSERT_EQ(ParseRelayHost(c.text, settings), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(settings.relayHost, c.host) << c.text;
            EXPECT_EQ(settings.relayPort, c.port) << c.text;
            EXPECT_EQ(settings.relayHostMx, c.mx) << c.text;
        }
    }
}

// Selector and key fall back separately: example.org has a selector of its own but no key, so it
// gets s2 with the general key, and example.net has it the other way round. "Example.ORG" finds
// "selector.example.org", so the case of the domain does not matter.
TEST(DkimSettings, PerDomainSelectorAndKeyFallBackToTheGeneralOnes) {
    const std::string config =
        "[dkim]\nselector=s1\nkey=/k/general.pem\nselector.example.org=s2\n"
        "key.example.net=/k/net.pem\n";
    struct Case {
        const char* domain;
        const char* selector;
        const char* key;
    } cases[] = {
        {"example.test", "s1", "/k/general.pem"},
        {"Example.ORG", "s2", "/k/general.pem"},
        {"example.net", "s1", "/k/net.pem"},
    };
    for (const Case& c : cases) {
        DkimSetting setting = DkimSettingFor(config, c.domain);
        EXPECT_EQ(setting.selector, c.selector) << c.domain;
        EXPECT_EQ(setting.keyPath, c.key) << c.domain;
    }
}

// Gives each test a directory and the steps of a round trip: Write stores a body file, Sign makes
// the signature field for it, DataStream puts that field in front and applies the SMTP dot rules,
// and Verify hands the stream to the outside verifier. The selector "sel" and the domain
// example.test in Sign must agree with the record name that Verify writes.
class DkimSigning : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this fixture running as separate
        // processes don't remove each other's files. The directory is cleared first because a run
        // that was killed leaves its files behind, TearDown not having run.
        dir = std::filesystem::temp_directory_path() /
              ("harbor-dkim-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = (dir / name).string();
        // Binary mode keeps CR LF and bare LF as given. The stream is a temporary, closed at the
        // end of this statement, so the file is complete before its path is returned. An existing
        // file of that name is overwritten, which lets the loops below reuse "body".
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The DATA stream the client sends for the body file with `prefix` in
    // front: what SendBody writes.
    static std::string DataStream(const std::string& prefix, const std::string& file) {
        // One stuffer takes both parts, so its notion of being at a line start carries over from
        // the signature field into the file, as it would in one continuous stream.
        CDotStuffer stuffer;
        std::string out;
        stuffer.Feed(prefix, out);
        stuffer.Feed(file, out);
        // When Finish returns false, the end line is still to be written here. It must stand on a
        // line of its own after CR LF: text that stops in mid-line, such as "no line end", gets
        // "\r\n.\r\n", while a stream already at a line start needs only ".\r\n".
        if (!stuffer.Finish(/*keepEndLine=*/true, out)) {
            out += stuffer.AtCrLfLineStart() ? ".\r\n" : "\r\n.\r\n";
        }
        return out;
    }

    // The verifier's verdict on the stream: "pass", or "fail: ...".
    std::string Verify(const std::string& stream, const std::string& record) {
        std::string message = Write("data", stream);
        // One line in the form name, tab, record. The verifier looks keys up here instead of in
        // the DNS, so no network is needed.
        std::string records = Write("records", "sel._domainkey.example.test\t" + record + "\n");
        std::string output = (dir / "verdict").string();
        // Standard error goes into the same file, and the exit status is not looked at. If the
        // script or the interpreter breaks, its message becomes the verdict, which differs from
        // "pass" and shows up in the failed expectation.
        std::string command = std::string(kVerifierPython) + " " + HARBOR_SOURCE_DIR +
                              "/tests/tools/dkim_verify.py --data " + message + " " + records +
                              " >" + output + " 2>&1";
        std::system(command.c_str());
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        std::string verdict = text.str();
        // The line ends after the verdict must go, or the comparison with the bare word "pass"
        // would fail.
        while (!verdict.empty() && verdict.back() == '\n') {
            verdict.pop_back();
        }
        return verdict;
    }

    // Signs the body file as relaying does for alice@example.test.
    std::optional<std::string> Sign(const CSigningKey& key, const std::string& path) {
        // The deleter does nothing because the caller keeps owning the key; the shared pointer
        // only satisfies the type. This holds as the signer lives no longer than this call, during
        // which the caller's key exists.
        DkimDomainKey general{"", "sel",
                              std::shared_ptr<const CSigningKey>(&key, [](const CSigningKey*) {})};
        CDkimSigner signer(general, {});
        std::string why;
        // The time is fixed so that the t= tag can be compared literally in the test of the header
        // set.
        std::optional<std::string> field = SignBodyFile(
            path, signer, "alice@example.test",
            [](std::string_view domain) { return domain == "example.test"; }, 1700000000, why);
        // An explanation would mean that the file was meant to be signed but could not be. Files
        // expected to stay unsigned call SignBodyFile directly instead.
        EXPECT_EQ(why, "");
        return field;
    }

    std::filesystem::path dir;
};

// Ends with the empty line, so whatever a test appends is body. The folded To, the uneven blanks
// in Subject and the unsigned field are there for canonicalisation to work on. The tests that
// change bytes search for pieces of this text, so an edit here has to be matched there.
const std::string kHeader =
    "From: Alice <alice@example.test>\r\n"
    "To: bob@example.net,\r\n"
    "\tcarol@example.net\r\n"
    "Subject:   a folded\r\n"
    "  subject   line  \r\n"
    "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
    "Message-ID: <m1@example.test>\r\n"
    "X-Unsigned: free to change\r\n"
    "\r\n";

// The field is computed from the file on disk, but the verifier sees the dot-stuffed stream built
// from it. A pass therefore shows that both views agree on the body: where it ends, how a leading
// dot is treated and what a missing last line end turns into.
TEST_F(DkimSigning, BothAlgorithmsVerifyOverMessagesThatTripSignersUp) {
    // The body files as the spool holds them: the end line last, unless
    // the file has none.
    struct Case {
        const char* label;
        std::string file;
    } cases[] = {
        {"folded header, plain body", kHeader + "Hello,\r\n\r\nBob\r\n.\r\n"},
        {"long lines",
         kHeader + std::string(5000, 'x') + " \t \r\n" + std::string(1200, 'y') + "\r\n.\r\n"},
        {"last line without CR LF (no end line)", kHeader + "no line end"},
        {"last line without CR LF, then the end line after a bare LF", kHeader + "last\n.\r\n"},
        {"dot lines", kHeader + ".\r\n..\r\n.leading dot\r\n...\r\n.\r\n"},
        {"8-bit bytes", kHeader + "Gr\xC3\xBC\xC3\x9F\xE9 \xFF\x80\r\n.\r\n"},
        {"bare LF lines and trailing empty lines", kHeader + "a\nb  \n\r\n\r\n\r\n.\r\n"},
        {"an empty body", kHeader + ".\r\n"},
        {"a header without a body", std::string("From: alice@example.test\r\n.\r\n")},
        {"every signed field, some twice",
         "From: alice@example.test\r\nTo: b@example.net\r\nCc: c@example.net\r\n"
         "Subject: s\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\nMessage-ID: <1@x>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Reply-To: a@example.test\r\nIn-Reply-To: <0@x>\r\nReferences: <0@x>\r\n"
         "References: <00@x>\r\nReceived: from a by b\r\nTo: d@example.net\r\n\r\nhi\r\n.\r\n"},
    };
    for (auto algorithm : {CSigningKey::Algorithm::kRsa, CSigningKey::Algorithm::kEd25519}) {
        std::string error;
        // One key serves all cases of its algorithm, since generating an RSA key is slow. The
        // published record is made from the same key, so a failed verdict points to the message
        // and not to a mismatch of keys.
        std::unique_ptr<CSigningKey> key = CSigningKey::Generate(algorithm, error);
        ASSERT_TRUE(key) << error;
        std::string record = DkimRecordText(*key);
        for (const Case& c : cases) {
            std::string path = Write("body", c.file);
            std::optional<std::string> field = Sign(*key, path);
            ASSERT_TRUE(field) << c.label;
            EXPECT_EQ(Verify(DataStream(*field, c.file), record), "pass") << c.label << "\n"
                                                                          << *field;
        }
    }
}

// The refolded Subject still passes because both forms canonicalise to "subject:a folded subject
// line". The added From fails although the signed one is untouched: the h= list names "from" once
// more than the message has it, which signs the absence of a further one.
TEST_F(DkimSigning, AChangedBodyByteOrFromOrAnAddedFromFails) {
    const std::string file = kHeader + "Pay 100 to Bob\r\n.\r\n";
    struct Change {
        const char* label;
        std::string from;
        std::string to;
        bool passes;
    } changes[] = {
        {"nothing changed", "", "", true},
        {"an unsigned field changed", "free to change", "changed freely", true},
        {"a signed field refolded", "Subject:   a folded\r\n", "Subject: a\r\n folded\r\n", true},
        {"a body byte", "Pay 100", "Pay 900", false},
        {"the From field", "alice@example.test>", "alicia@example.test>", false},
        {"a second From on top", "From: Alice", "From: mallory@example.org\r\nFrom: Alice", false},
        {"the signed subject", "folded\r\n", "faded\r\n", false},
    };
    for (auto algorithm : {CSigningKey::Algorithm::kRsa, CSigningKey::Algorithm::kEd25519}) {
        std::string error;
        std::unique_ptr<CSigningKey> key = CSigningKey::Generate(algorithm, error);
        ASSERT_TRUE(key) << error;
        std::optional<std::string> field = Sign(*key, Write("body", file));
        ASSERT_TRUE(field);
        for (const Change& c : changes) {
            // Built anew for each change, so that changes do not pile up and each verdict belongs
            // to one edit.
            std::string stream = DataStream(*field, file);
            if (!c.from.empty()) {
                // The search starts behind the signature field, so the edit hits the message and
                // not the signature. An empty text means no edit: that case is the control,
                // showing that the stream verifies before anything is changed.
                size_t at = stream.find(c.from, field->size());
                // Without this check, a text no longer found would leave the message intact, and
                // the cases expected to pass would prove nothing.
                ASSERT_NE(at, std::string::npos) << c.label;
                stream.replace(at, c.from.size(), c.to);
            }
            std::string verdict = Verify(stream, DkimRecordText(*key));
            EXPECT_EQ(verdict == "pass", c.passes) << c.label << ": " << verdict;
        }
    }
}

TEST_F(DkimSigning, TheSignatureNamesTheHeaderSetWithFromOnceMore) {
    std::string error;
    std::unique_ptr<CSigningKey> key =
        CSigningKey::Generate(CSigningKey::Algorithm::kEd25519, error);
    ASSERT_TRUE(key);
    std::optional<std::string> field =
        Sign(*key, Write("body", kHeader + "Cc: not a header\r\n.\r\n"));
    ASSERT_TRUE(field);
    EXPECT_NE(field->find("\r\n\th=from:from:to:subject:date:message-id;"), std::string::npos)
        << *field;
    // rfind from position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(field->rfind("DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed;\r\n"
                           "\td=example.test; s=sel; t=1700000000;\r\n",
                           0),
              0u)
        << *field;
    // Takes the field line by line, stepping over each CR LF by its two bytes, so the length
    // compared leaves the line end out. 78 is the line length that RFC 5322 recommends not to
    // exceed.
    for (size_t start = 0, end; (end = field->find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        EXPECT_LE(end - start, 78u) << "a line of the field: " << field->substr(start, end - start);
    }
}

// A local domain in either the From field or the return path is enough to sign, so a notice with a
// null return path is signed for its From. A message that is not ours yields no field and no
// reason; one that is too large yields a reason as well.
TEST_F(DkimSigning, NotOursToSignOrTooLargeGoesUnsigned) {
    std::string error;
    std::unique_ptr<CSigningKey> key =
        CSigningKey::Generate(CSigningKey::Algorithm::kEd25519, error);
    ASSERT_TRUE(key);
    // Here the signer takes the key over, unlike in Sign, and the local pointer is null
    // afterwards.
    CDkimSigner signer({"", "sel", std::shared_ptr<const CSigningKey>(std::move(key))}, {});
    auto local = [](std::string_view domain) { return domain == "example.test"; };
    struct Case {
        const char* label;
        std::string file;
        std::string returnPath;
        bool signs;
        const char* why;
    } cases[] = {
        {"a foreign From and return path", "From: x@example.org\r\n\r\nhi\r\n.\r\n",
         "x@example.org", false, ""},
        {"a local From with a null return path (a notice)",
         "From: postmaster@example.test\r\n\r\nhi\r\n.\r\n", "", true, ""},
        {"a foreign From, a local return path", "From: x@example.org\r\n\r\nhi\r\n.\r\n",
         "alice@example.test", true, ""},
        {"a header line past the bound",
         "From: alice@example.test\r\nX-Long: " + std::string(kMaxSignedHeaderBytes, 'a') +
             "\r\n\r\nhi\r\n.\r\n",
         "alice@example.test", false, "its header is too large to sign"},
    };
    for (const Case& c : cases) {
        std::string why;
        std::optional<std::string> field =
            SignBodyFile(Write("body", c.file), signer, c.returnPath, local, 1, why);
        EXPECT_EQ(field.has_value(), c.signs) << c.label;
        EXPECT_EQ(why, c.why) << c.label;
    }
}

// What a bad key does depends on the case: the one its group may read costs b.test its signature
// and leaves an error note, while each of the faults listed further down makes the whole load
// fatal.
TEST_F(DkimSigning, KeysRefusedForTheirModeOrSizeAndLoadedOnce) {
    std::string error;
    std::unique_ptr<CSigningKey> key = CSigningKey::Generate(CSigningKey::Algorithm::kRsa, error);
    ASSERT_TRUE(key);
    std::string good = Write("good.pem", key->PrivatePem());
    // The mode is set explicitly because that of a newly written file follows the umask, which
    // could let others read it and have the good key refused as well.
    std::filesystem::permissions(good, std::filesystem::perms::owner_read);
    std::string shared = Write("shared.pem", key->PrivatePem());
    std::filesystem::permissions(
        shared, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    std::string garbage = Write("garbage.pem", "not a key\n");
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_read);
    // A 1024-bit key, below what RFC 8301 allows.
    std::string small = (dir / "small.pem").string();
    // The key is made with the openssl command and given mode 600, so that its size is the only
    // thing left to refuse. Should the command fail, the test stops here rather than later with a
    // misleading message about an unreadable file.
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                           small + " 2>/dev/null && chmod 600 " + small)
                              .c_str()),
              0);

    // a.test and c.test have no entry of their own and use the general key; b.test names the file
    // its group may read. It must end up without a key, not with the general one.
    DkimLoad load =
        LoadDkimKeys("[dkim]\nselector=s\nkey=" + good + "\nkey.b.test=" + shared + "\n",
                     {"a.test", "b.test", "c.test"});
    ASSERT_TRUE(load.fatal.empty()) << load.fatal;
    ASSERT_TRUE(load.signer);
    EXPECT_NE(load.signer->KeyFor("a.test"), nullptr);
    EXPECT_EQ(load.signer->KeyFor("b.test"), nullptr) << "a key others may read is not used";
    // Compares the pointers, not the key material: both domains have to share a single loaded
    // object.
    EXPECT_EQ(load.signer->KeyFor("a.test")->key, load.signer->KeyFor("c.test")->key)
        << "one file, one key";
    // The order matters to the lines below: the refusal comes first, then the plain note on the
    // keys in use. The count is asserted because both entries are then read by index.
    ASSERT_EQ(load.notes.size(), 2u);
    EXPECT_TRUE(load.notes[0].isError);
    EXPECT_FALSE(load.notes[1].isError);
    EXPECT_NE(load.notes[0].text.find(shared + " may be read by its group or by others"),
              std::string::npos)
        << load.notes[0].text;
    EXPECT_NE(load.notes[1].text.find("a.test (selector s, rsa-sha256 2048 bits)"),
              std::string::npos)
        << load.notes[1].text;

    struct Fatal {
        std::string config;
        std::string text;
    } fatals[] = {
        {"[dkim]\nselector=s\nkey=" + garbage + "\n", garbage + " holds no private key"},
        {"[dkim]\nselector=s\nkey=" + small + "\n",
         small + " holds an RSA key of 1024 bits: at least 2048 are needed"},
        {"[dkim]\nselector=s\nkey=" + (dir / "missing.pem").string() + "\n",
         "missing.pem cannot be read"},
        {"[dkim]\nkey=" + good + "\n", "has no selector"},
    };
    // Only a.test is asked for, so each configuration has one thing wrong with it. The text is
    // searched for as a part of the message, and a fatal load must not hand out a signer.
    for (const Fatal& f : fatals) {
        DkimLoad failed = LoadDkimKeys(f.config, {"a.test"});
        EXPECT_NE(failed.fatal.find(f.text), std::string::npos) << failed.fatal;
        EXPECT_FALSE(failed.signer);
    }
    EXPECT_FALSE(LoadDkimKeys("", {"a.test"}).signer) << "no key, no signer";
}

}  // namespace
