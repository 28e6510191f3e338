// SASL decoding as both services drive it: base64 at its edges, PLAIN and
// LOGIN exchanges as transcripts, the cancel, and the account an identity
// names. Then the failure line: its exact form, the sanitised user name,
// and that it lands in the event log.
#include "core/sasl.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/address.h"
#include "core/authlog.h"
#include "foundation_testutil.h"
#include "platform/eventlog.h"

namespace {

using Step = CSaslExchange::Step;

TEST(Base64, RoundTripsAndRefusesAnythingNotStrict) {
    // Lengths 0 to 3 cover an empty text and each amount of padding. The strings holding a NUL are
    // given their length, since a plain literal would stop at the NUL: "\0user\0pass" is 1 + 4 + 1
    // + 4 = 10 bytes.
    for (std::string bytes :
         {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
          std::string("\0user\0pass", 10), std::string("\xff\xfe\x00\x80", 4)}) {
        std::string back;
        ASSERT_TRUE(DecodeBase64(EncodeBase64(bytes), back)) << EncodeBase64(bytes);
        EXPECT_EQ(back, bytes);
    }
    // 1 + 3 + 1 + 16 = 21 bytes, a multiple of three, so the 28 characters expected carry no
    // padding.
    EXPECT_EQ(EncodeBase64(std::string("\0tim\0tanstaaftanstaaf", 21)),
              "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");  // RFC 4616's example
    // The rows from "foreign byte" on have a length that is a multiple of four, so the length rule
    // cannot refuse them and the alphabet and padding rules must. "YQ==YWJj" is two blocks that
    // are each valid alone; padding may stand just at the very end.
    struct Case {
        const char* label;
        const char* text;
    } refused[] = {
        {"not a multiple of four", "YWJj="},
        {"blank inside", "YW Jj"},
        {"line break", "YWJj\r\n"},
        {"foreign byte", "YW*j"},
        {"padding inside", "YQ==YWJj"},
        {"padding before data", "Y=Jj"},
        {"three pads", "Y==="},
        {"URL alphabet", "YW-_"},
    };
    for (const Case& c : refused) {
        std::string out;
        EXPECT_FALSE(DecodeBase64(c.text, out)) << c.label;
    }
}

// A name that is not supported, or no name at all, comes back as kUnknown, so a caller has one
// value to test for.
TEST(SaslMechanism, NamesCaseInsensitive) {
    EXPECT_EQ(ParseSaslMechanism("plain"), SaslMechanism::kPlain);
    EXPECT_EQ(ParseSaslMechanism("LOGIN"), SaslMechanism::kLogin);
    EXPECT_EQ(ParseSaslMechanism("CRAM-MD5"), SaslMechanism::kUnknown);
    EXPECT_EQ(ParseSaslMechanism(""), SaslMechanism::kUnknown);
}

// Builds a PLAIN message: authzid, NUL, user, NUL, password, then base64. The NULs are added as
// characters because appending the literal "\0" would add nothing. Plain("", "alice", "s3cret")
// encodes 0 + 1 + 5 + 1 + 6 = 13 bytes. Nothing is checked here, so tests can also build messages
// with empty or overlong parts.
std::string Plain(std::string_view authzid, std::string_view user, std::string_view password) {
    std::string raw(authzid);
    raw += '\0';
    raw += user;
    raw += '\0';
    raw += password;
    return EncodeBase64(raw);
}

// One exchange as a transcript: the mechanism, the initial response (or
// none), then each client line; the steps and challenges expected.
TEST(SaslExchange, TranscriptsOfBothMechanisms) {
    const std::string plain = Plain("", "alice", "s3cret");
    const std::string user = EncodeBase64("alice");
    const std::string pass = EncodeBase64("s3cret");
    // What one call to the exchange leaves behind: the step it returned and the challenge,
    // compared in the encoded form in which the exchange holds it.
    struct Turn {
        Step step;
        std::string challenge;
    };
    struct Case {
        const char* label;
        SaslMechanism mechanism;
        // No value means the client sent no initial response, and the exchange then opens with a
        // challenge. A value is taken as the first answer at once, which saves one turn: LOGIN
        // with the user given here goes straight to its second challenge.
        std::optional<std::string> initial;
        std::vector<std::string> lines;
        std::vector<Turn> turns;  // after Start, then after each line
        // Expected once the last line is in. They are empty for each exchange that does not reach
        // kDone, so a LOGIN cancelled at the password must not leave the user name it had already
        // accepted.
        std::string user, password, authzid;
    } cases[] = {
        {"PLAIN with initial response",
         SaslMechanism::kPlain,
         plain,
         {},
         {{Step::kDone, ""}},
         "alice",
         "s3cret",
         ""},
        {"PLAIN after an empty challenge",
         SaslMechanism::kPlain,
         std::nullopt,
         {plain},
         {{Step::kChallenge, ""}, {Step::kDone, ""}},
         "alice",
         "s3cret",
         ""},
        {"PLAIN with authzid",
         SaslMechanism::kPlain,
         Plain("alice", "alice", "pw"),
         {},
         {{Step::kDone, ""}},
         "alice",
         "pw",
         "alice"},
        {"PLAIN with one NUL",
         SaslMechanism::kPlain,
         EncodeBase64(std::string("\0alice", 6)),
         {},
         {{Step::kMalformed, ""}},
         "",
         "",
         ""},
        {"PLAIN with three NULs",
         SaslMechanism::kPlain,
         EncodeBase64(std::string("\0a\0b\0c", 6)),
         {},
         {{Step::kMalformed, ""}},
         "",
         "",
         ""},
        {"PLAIN empty initial response",
         SaslMechanism::kPlain,
         "=",
         {},
         {{Step::kMalformed, ""}},
         "",
         "",
         ""},
        {"PLAIN not base64",
         SaslMechanism::kPlain,
         std::nullopt,
         {"alice s3cret"},
         {{Step::kChallenge, ""}, {Step::kMalformed, ""}},
         "",
         "",
         ""},
        {"PLAIN cancelled",
         SaslMechanism::kPlain,
         std::nullopt,
         {"*"},
         {{Step::kChallenge, ""}, {Step::kCancelled, ""}},
         "",
         "",
         ""},
        {"PLAIN too long",
         SaslMechanism::kPlain,
         std::nullopt,
         {std::string(kMaxSaslLineLength + 4, 'A')},
         {{Step::kChallenge, ""}, {Step::kMalformed, ""}},
         "",
         "",
         ""},
        {"LOGIN in two challenges",
         SaslMechanism::kLogin,
         std::nullopt,
         {user, pass},
         {{Step::kChallenge, "VXNlcm5hbWU6"},
          {Step::kChallenge, "UGFzc3dvcmQ6"},
          {Step::kDone, ""}},
         "alice",
         "s3cret",
         ""},
        {"LOGIN with the user as initial response",
         SaslMechanism::kLogin,
         user,
         {pass},
         {{Step::kChallenge, "UGFzc3dvcmQ6"}, {Step::kDone, ""}},
         "alice",
         "s3cret",
         ""},
        {"LOGIN cancelled at the password",
         SaslMechanism::kLogin,
         std::nullopt,
         {user, "*"},
         {{Step::kChallenge, "VXNlcm5hbWU6"},
          {Step::kChallenge, "UGFzc3dvcmQ6"},
          {Step::kCancelled, ""}},
         "",
         "",
         ""},
        {"a star as initial response is no cancel",
         SaslMechanism::kLogin,
         "*",
         {},
         {{Step::kMalformed, ""}},
         "",
         "",
         ""},
    };
    for (const Case& c : cases) {
        CSaslExchange exchange;
        std::vector<Turn> got;
        // Start gets either a view into c.initial, which lives as long as the table, or no value;
        // an empty string would not mean the same as no initial response.
        Step step = c.initial ? exchange.Start(c.mechanism, std::string_view(*c.initial))
                              : exchange.Start(c.mechanism, std::nullopt);
        // Step and challenge are recorded together after each call, since Challenge() reflects the
        // latest turn and the next Continue may change it.
        got.push_back({step, exchange.Challenge()});
        for (const std::string& line : c.lines) {
            step = exchange.Continue(line);
            got.push_back({step, exchange.Challenge()});
        }
        // One turn comes from Start and one from each line, so two lines need three turns. A
        // mismatch is fatal because the loop below indexes both vectors by the same i.
        ASSERT_EQ(got.size(), c.turns.size()) << c.label;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].step, c.turns[i].step) << c.label << " turn " << i;
            EXPECT_EQ(got[i].challenge, c.turns[i].challenge) << c.label << " turn " << i;
        }
        EXPECT_EQ(exchange.User(), c.user) << c.label;
        EXPECT_EQ(exchange.Password(), c.password) << c.label;
        EXPECT_EQ(exchange.AuthorizationId(), c.authzid) << c.label;
        // Once over, a further line is out of place.
        if (step != Step::kChallenge) {
            // The line sent is a well-formed PLAIN message, which a fresh PLAIN exchange would
            // accept, so there the refusal must come from the exchange being over. The credentials
            // were compared before this call, so what it does to them is not covered.
            EXPECT_EQ(exchange.Continue(plain), Step::kMalformed) << c.label;
        }
    }
}

TEST(SaslExchange, AccountOfTheIdentity) {
    LocalDomainTest local = [](std::string_view d) { return EqualsIgnoreCase(d, "example.org"); };
    struct Case {
        const char* label;
        std::string authzid, user, password;
        bool ok;
        // For an accepted row, an empty text means that the account equals the user name, which
        // spares the row at the length limit from repeating its long string. Refused rows do not
        // use it.
        const char* account;
    } cases[] = {
        {"bare account name", "", "alice", "pw", true, "alice"},
        {"with the local domain", "", "alice@Example.ORG", "pw", true, "alice"},
        {"authzid the same", "bob", "bob", "pw", true, "bob"},
        {"authzid another user", "bob", "alice", "pw", false, ""},
        {"foreign domain", "", "alice@example.com", "pw", false, ""},
        {"nothing before @", "", "@example.org", "pw", false, ""},
        {"empty name", "", "", "pw", false, ""},
        {"empty password", "", "alice", "", false, ""},
        {"control byte in name", "", "al\x01ice", "pw", false, ""},
        {"name at the limit", "", std::string(kMaxSaslCredentialLength, 'a'), "pw", true, ""},
        {"name past the limit", "", std::string(kMaxSaslCredentialLength + 1, 'a'), "pw", false,
         ""},
        {"password past the limit", "", "alice", std::string(kMaxSaslCredentialLength + 1, 'p'),
         false, ""},
    };
    for (const Case& c : cases) {
        CSaslExchange exchange;
        // The exchange must finish even for the rows with an empty name, a control byte or an
        // overlong password. It checks the message's form; whether the identity is acceptable is
        // decided by ResolveSaslAccount, and the refusals expected here are its own.
        ASSERT_EQ(exchange.Start(SaslMechanism::kPlain, Plain(c.authzid, c.user, c.password)),
                  Step::kDone)
            << c.label;
        std::string account;
        EXPECT_EQ(ResolveSaslAccount(exchange, local, account), c.ok) << c.label;
        if (c.ok) {
            // *c.account is the first character, which is NUL for an empty text; the comparison
            // then falls back to the user name.
            EXPECT_EQ(account, *c.account ? std::string(c.account) : c.user) << c.label;
        }
    }
}

TEST(AuthLog, OneSanitisedLineWithoutThePassword) {
    auto address = *platform::IpAddress::Parse("192.0.2.7");
    EXPECT_EQ(FormatAuthFailure(kAuthServiceSubmission, address, "alice"),
              "authentication failed: service=smtp-submission address=192.0.2.7 user=alice");
    // Replacement goes byte by byte: in the third row \r and \n give two marks, and \x7f, \xc3 and
    // \xa9 give three, so a two-byte UTF-8 letter becomes two. A blank is replaced because blanks
    // separate the fields. A name that is too long keeps its first kMaxLoggedUserNameLength - 3
    // bytes, so with the three dots it fills the limit exactly.
    struct Case {
        const char* label;
        std::string name;
        std::string logged;
    } cases[] = {
        {"empty", "", "-"},
        {"blank cannot forge a field", "x address=10.0.0.1", "x?address=10.0.0.1"},
        {"line break and control bytes", "a\r\nb\x7f\xc3\xa9", "a??b???"},
        {"at the limit", std::string(kMaxLoggedUserNameLength, 'u'),
         std::string(kMaxLoggedUserNameLength, 'u')},
        {"past the limit", std::string(kMaxLoggedUserNameLength + 1, 'u'),
         std::string(kMaxLoggedUserNameLength - 3, 'u') + "..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SanitiseLoggedUserName(c.name), c.logged) << c.label;
    }

    CTempDir dir;
    ::setenv("HARBOR_SYSTEM_DIR", dir.Path().c_str(), 1);
    // The source name outlasts this test, so it is set back to "Harbor" below, once the log has
    // been read.
    SetAuthLogSource("Harbor Test");
    ReportAuthFailure(kAuthServicePop3, address, "bob");
    // The path is asked for while HARBOR_SYSTEM_DIR still names the temporary directory; the
    // variable is removed right after.
    const std::string log = ReadTextFile(platform::EventLogPath());
    ::unsetenv("HARBOR_SYSTEM_DIR");
    SetAuthLogSource("Harbor");
    // The time of writing is not known in advance, so the stamp is skipped: 10 for the date, 8 for
    // the time and a blank after each make 20. The size check comes first because substr throws
    // when its start lies past the end.
    constexpr size_t kStamp = 20;  // "YYYY-MM-DD HH:MM:SS "
    ASSERT_GT(log.size(), kStamp);
    EXPECT_EQ(log.substr(kStamp),
              "Harbor Test INFO authentication failed: service=pop3 address=192.0.2.7 user=bob\n");
}

}  // namespace
