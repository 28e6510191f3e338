// Local recipients: one table from a recipient address to where it lands
// (accounts, a relay, a refusal) under the site's rules; the aliases file's
// mistakes and loops; the senders that count as local; a reload under
// readers; and the same rules through port 25's dialogue into the envelope.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/aliases.h"
#include "core/recipients.h"
#include "smtp_testutil.h"

namespace {

// Some entries are built to lean on others: sales goes through info to team and adds carol, dave
// names itself beside a remote address, and intoloop points into a loop without being part of it.
const std::string kAliases =
    "# role names and lists\n"
    "admin: carol\n"
    "team: alice, bob\n"
    "crew:\n"
    "  alice,\n"
    "\tbob, carol\n"
    "info: team\n"
    "sales: info, <carol@example.com>\n"
    "friend: pal@far.example\n"
    "keep: alice, alice@far.example\n"
    "dave: dave, dave@far.example\n"
    "loop1: loop2\n"
    "loop2: loop1\n"
    "intoloop: loop1, carol\n"
    "Shout: ALICE\n";

// One target more than a message may have. The addresses are all different, so the count cannot
// shrink by dropping duplicates, and the comma at the end adds no target.
std::string BigAlias() {
    std::string line = "big:";
    for (int i = 1; i <= kMaxRecipientsPerMessage + 1; ++i) {
        line += " r" + std::to_string(i) + "@far.example,";
    }
    return line + "\n";
}

// Exactly as many targets as a message may have, the largest alias that must still resolve.
// Together with BigAlias it pins the bound from both sides.
std::string FullAlias() {
    std::string line = "full:";
    for (int i = 1; i <= kMaxRecipientsPerMessage; ++i) {
        line += " r" + std::to_string(i) + "@far.example,";
    }
    return line + "\n";
}

// The rules that each row of the table starts from. The catch-all, the postmaster and the
// delimiter keep their defaults.
RecipientRules BaseRules() {
    RecipientRules rules;
    rules.domainName = "example.com";
    rules.extraDomains = {"Family.Example"};
    // The order matters: alice comes first, and the first account takes mail for postmaster and
    // abuse when nothing else is named.
    rules.accounts = std::make_shared<const UserList>(UserList{"alice", "bob", "carol", "dave"});
    rules.aliasesText = kAliases + BigAlias() + FullAlias();
    return rules;
}

// Parses an address for the resolver. A malformed one fails the test, but other statuses pass,
// because an address without brackets has to reach the resolver and be refused there.
MailPath Path(const std::string& text) {
    MailPath path;
    EXPECT_NE(ParsePath(text, path), PathStatus::kMalformed) << text;
    return path;
}

using Targets = std::vector<std::string>;

struct Row {
    const char* label;
    std::string address;  // as RCPT TO writes it
    RecipientStatus status;
    // Compared in order and by exact spelling; empty for a recipient that is refused or foreign.
    Targets targets;
    // True as soon as one target lies outside the local domains, even if others are accounts here.
    bool relays = false;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Null leaves
    // the base rules as they are.
    void (*rules)(RecipientRules&) = nullptr;  // a change to BaseRules
};

const Row kRows[] = {
    {"account", "<alice@example.com>", RecipientStatus::kLocal, {"alice@example.com"}},
    {"upper case finds the account as written",
     "<ALICE@EXAMPLE.COM>",
     RecipientStatus::kLocal,
     {"ALICE@EXAMPLE.COM"}},
    {"alias to an account", "<admin@example.com>", RecipientStatus::kLocal, {"carol@example.com"}},
    {"alias to two accounts",
     "<team@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com", "bob@example.com"}},
    {"alias over continuation lines",
     "<crew@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com", "bob@example.com", "carol@example.com"}},
    {"chain of aliases",
     "<sales@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com", "bob@example.com", "carol@example.com"}},
    {"alias in upper case, to an account in upper case",
     "<SHOUT@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com"}},
    {"alias to a remote address relays",
     "<friend@example.com>",
     RecipientStatus::kLocal,
     {"pal@far.example"},
     true},
    {"alias to an account and a remote address",
     "<keep@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com", "alice@far.example"},
     true},
    {"an alias named like its account keeps a copy there",
     "<dave@example.com>",
     RecipientStatus::kLocal,
     {"dave@example.com", "dave@far.example"},
     true},
    {"alias in a loop is refused", "<loop1@example.com>", RecipientStatus::kNoSuchUser, {}},
    {"alias into a loop keeps the rest",
     "<intoloop@example.com>",
     RecipientStatus::kLocal,
     {"carol@example.com"}},
    {"alias of more targets than a message takes",
     "<big@example.com>",
     RecipientStatus::kTooMany,
     {}},
    {"alias of exactly as many targets as a message takes", "<full@example.com>",
     RecipientStatus::kLocal,
     [] {
         // Builds the same addresses in the same order as FullAlias. The lambda is called on the
         // spot, so the row holds the finished list.
         Targets all;
         for (int i = 1; i <= kMaxRecipientsPerMessage; ++i) {
             all.push_back("r" + std::to_string(i) + "@far.example");
         }
         return all;
     }(),
     true},
    {"user+tag", "<alice+lists@example.com>", RecipientStatus::kLocal, {"alice@example.com"}},
    {"user+ with an empty tag",
     "<alice+@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com"}},
    {"alias+tag",
     "<team+x@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com", "bob@example.com"}},
    {"+tag alone names nobody", "<+tag@example.com>", RecipientStatus::kNoSuchUser, {}},
    {"the delimiter cut at its first place",
     "<alice+a+b@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com"}},
    {"delimiter turned off",
     "<alice+lists@example.com>",
     RecipientStatus::kNoSuchUser,
     {},
     false,
     [](RecipientRules& r) { r.delimiter.clear(); }},
    {"another delimiter",
     "<alice-lists@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com"},
     false,
     [](RecipientRules& r) { r.delimiter = "-"; }},
    {"unknown local part, catch-all off", "<nobody@example.com>", RecipientStatus::kNoSuchUser, {}},
    {"unknown local part, catch-all on",
     "<nobody@example.com>",
     RecipientStatus::kLocal,
     {"carol@example.com"},
     false,
     [](RecipientRules& r) { r.catchAll = "Carol"; }},
    {"+tag alone goes to the catch-all",
     "<+tag@example.com>",
     RecipientStatus::kLocal,
     {"carol@example.com"},
     false,
     [](RecipientRules& r) { r.catchAll = "carol"; }},
    {"a catch-all that is no account is off",
     "<nobody@example.com>",
     RecipientStatus::kNoSuchUser,
     {},
     false,
     [](RecipientRules& r) { r.catchAll = "nosuch"; }},
    {"an account wins over the catch-all",
     "<bob+x@example.com>",
     RecipientStatus::kLocal,
     {"bob@example.com"},
     false,
     [](RecipientRules& r) { r.catchAll = "carol"; }},
    {"second domain, account",
     "<alice@family.example>",
     RecipientStatus::kLocal,
     {"alice@family.example"}},
    {"second domain, alias keeps the domain",
     "<team@FAMILY.example>",
     RecipientStatus::kLocal,
     {"alice@FAMILY.example", "bob@FAMILY.example"}},
    {"a foreign domain is for the relay rule",
     "<alice@far.example>",
     RecipientStatus::kNotLocal,
     {}},
    {"a domain that begins with a local one is foreign",
     "<alice@example.community>",
     RecipientStatus::kNotLocal,
     {}},
    {"without brackets never local", "alice@example.com", RecipientStatus::kNoSuchUser, {}},
    {"postmaster without an aliases file: the first account",
     "<Postmaster@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com"},
     false,
     [](RecipientRules& r) { r.aliasesText.clear(); }},
    {"abuse without an aliases file: the first account",
     "<abuse@family.example>",
     RecipientStatus::kLocal,
     {"alice@family.example"},
     false,
     [](RecipientRules& r) { r.aliasesText.clear(); }},
    {"postmaster named in the settings",
     "<postmaster@example.com>",
     RecipientStatus::kLocal,
     {"bob@example.com"},
     false,
     [](RecipientRules& r) { r.postmaster = "BOB"; }},
    {"postmaster named in the aliases file",
     "<postmaster@example.com>",
     RecipientStatus::kLocal,
     {"carol@example.com"},
     false,
     [](RecipientRules& r) { r.aliasesText = "postmaster: admin\nadmin: carol\n"; }},
    {"postmaster whose alias loops falls back to the first account",
     "<postmaster@example.com>",
     RecipientStatus::kLocal,
     {"alice@example.com"},
     false,
     [](RecipientRules& r) { r.aliasesText = "postmaster: postmaster\n"; }},
    {"an account named postmaster is itself",
     "<postmaster@example.com>",
     RecipientStatus::kLocal,
     {"postmaster@example.com"},
     false,
     [](RecipientRules& r) {
         // Here alice is still the first account, so a result of postmaster shows that an account
         // of that name goes before the fallback.
         r.accounts = std::make_shared<const UserList>(UserList{"alice", "postmaster"});
     }},
    {"no local domain set: every domain is local",
     "<alice@anywhere.test>",
     RecipientStatus::kLocal,
     {"alice@anywhere.test"},
     false,
     [](RecipientRules& r) {
         // Both settings have to be empty for every domain to count as local. The next row clears
         // only the first, and the remaining further domain makes example.com foreign.
         r.domainName.clear();
         r.extraDomains.clear();
     }},
    {"only further domains set: the others are foreign",
     "<alice@example.com>",
     RecipientStatus::kNotLocal,
     {},
     false,
     [](RecipientRules& r) { r.domainName.clear(); }},
};

TEST(Recipients, TableOfAddresses) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.label);
        // Fresh rules for each row, so that a change made by one cannot reach the next.
        RecipientRules rules = BaseRules();
        if (row.rules != nullptr) {
            row.rules(rules);
        }
        CRecipientResolver resolver(rules);
        RecipientTargets got = resolver.Resolve(Path(row.address));
        EXPECT_EQ(got.status, row.status);
        EXPECT_EQ(got.targets, row.targets);
        EXPECT_EQ(got.relays, row.relays);
    }
}

// What the file holds that cannot be used is named, and the rest works.
TEST(Recipients, MistakesInTheAliasesFileAreNamedAndLeftOut) {
    RecipientRules rules = BaseRules();
    // The places of the lines matter, because some problems are reported by line number: the ninth
    // has no colon, the eleventh continues nothing, and the fifteenth is too long.
    rules.aliasesText =
        "a: b\n"
        "b: c\n"
        "c: a, alice\n"
        "self: self\n"
        "pipe: |/bin/sh, alice\n"
        "file: /tmp/x\n"
        "inc: :include:/etc/x\n"
        "ghost: nosuch\n"
        "broken line\n"
        "\n"
        "  orphan\n"
        "admin: carol\n"
        "ADMIN: bob\n"
        "bad name: alice\n"
        "long: " +
        std::string(kMaxAliasLine, 'x') +
        "\n"
        "  alice\n"
        "after: bob\n";
    std::vector<std::string> problems;
    CRecipientResolver resolver(rules, &problems);
    std::string all;
    for (const std::string& line : problems) {
        all += line + "\n";
    }
    // A member of a loop is refused whole: c also names alice and still resolves to nobody. An
    // alias that merely points into a loop keeps its other targets, as intoloop does in the table.
    EXPECT_NE(all.find("loop and are refused: a, b, c, self"), std::string::npos) << all;
    for (const char* named : {"|/bin/sh", "/tmp/x", ":include:/etc/x", "nosuch", "line 9:",
                              "line 11:", "ADMIN is named again", "bad name", "line 15:"}) {
        EXPECT_NE(all.find(named), std::string::npos) << named << "\n" << all;
    }
    auto resolve = [&](const char* address) { return resolver.Resolve(Path(address)); };
    for (const char* refused :
         {"<a@example.com>", "<b@example.com>", "<c@example.com>", "<self@example.com>",
          "<file@example.com>", "<ghost@example.com>", "<long@example.com>"}) {
        EXPECT_EQ(resolve(refused).status, RecipientStatus::kNoSuchUser) << refused;
    }
    // The target that cannot be used is left out by itself, and the account beside it still gets
    // the mail.
    EXPECT_EQ(resolve("<pipe@example.com>").targets, Targets{"alice@example.com"});
    // The second entry differs only in case, so it names the same alias, and the first one stands.
    EXPECT_EQ(resolve("<admin@example.com>").targets, Targets{"carol@example.com"});
    // The entry after the overlong one is read as usual, so one bad line does not end the reading.
    EXPECT_EQ(resolve("<after@example.com>").targets, Targets{"bob@example.com"});
}

TEST(Recipients, ChainsDeeperThanTheBoundAreLeftOut) {
    RecipientRules rules = BaseRules();
    rules.aliasesText.clear();
    // Each name points to the next, from d0 up to d40, which names alice. From d0 that is more
    // than forty steps, and from d39 only two.
    for (int i = 0; i < 40; ++i) {
        rules.aliasesText += "d" + std::to_string(i) + ": d" + std::to_string(i + 1) + "\n";
    }
    rules.aliasesText += "d40: alice\n";
    std::vector<std::string> problems;
    CRecipientResolver resolver(rules, &problems);
    // The chains that are too deep are reported, while the short end of the same chain still
    // resolves.
    EXPECT_FALSE(problems.empty());
    EXPECT_EQ(resolver.Resolve(Path("<d39@example.com>")).targets, Targets{"alice@example.com"});
}

TEST(Recipients, LocalSendersAreAccountsAndAliasesInEveryLocalDomain) {
    RecipientRules rules = BaseRules();
    rules.catchAll = "carol";
    CRecipientResolver resolver(rules);
    // An alias counts as a sender even if it leads off site, as friend does. One that resolves to
    // nothing, such as loop1, does not, and neither does an address without brackets.
    struct Sender {
        const char* path;
        bool local;
    } senders[] = {
        {"<alice@example.com>", true},     {"<ALICE@family.example>", true},
        {"<team@example.com>", true},      {"<alice+x@example.com>", true},
        {"<friend@family.example>", true}, {"<postmaster@example.com>", true},
        {"<nobody@example.com>", false},   {"<loop1@example.com>", false},
        {"alice@example.com", false},      {"<alice@far.example>", false},
    };
    for (const Sender& s : senders) {
        EXPECT_EQ(resolver.IsLocalSender(Path(s.path)), s.local) << s.path;
    }
    // Takes a bare address and looks for an account alone, so the alias team is not enough here.
    EXPECT_TRUE(resolver.IsLocalAccount("bob@family.example"));
    EXPECT_FALSE(resolver.IsLocalAccount("team@example.com"));
    EXPECT_FALSE(resolver.IsLocalAccount(""));
}

TEST(Recipients, SettingsAndTheAliasesFileAreReadFromDisk) {
    CTempDir dir;
    const std::string config = dir.Path() + "/config.ini";
    const std::string aliases = dir.Path() + "/aliases";
    WriteTextFile(config,
                  "[config]\r\ncatchall=carol\r\npostmaster=bob\r\nrecipientdelimiter=-\r\n"
                  "[domains]\r\nDOMAIN1=one.example\r\nDOMAIN2=two.example\r\n"
                  "DOMAIN4=four.example\r\n");
    WriteTextFile(aliases, "team: alice, bob\n");
    auto accounts = std::make_shared<const UserList>(UserList{"alice", "bob", "carol"});
    RecipientRules rules = ReadRecipientRules(config, aliases, "example.com", accounts);
    // The numbered keys are read from 1 until one is missing. There is no DOMAIN3, so DOMAIN4 is
    // not reached.
    EXPECT_EQ(rules.extraDomains, (std::vector<std::string>{"one.example", "two.example"}));
    EXPECT_EQ(rules.catchAll, "carol");
    EXPECT_EQ(rules.postmaster, "bob");
    EXPECT_EQ(rules.delimiter, "-");
    EXPECT_EQ(rules.aliasesText, "team: alice, bob\n");

    // Missing: the defaults. An empty delimiter turns it off.
    WriteTextFile(config, "[config]\r\n");
    // With the key missing the delimiter is "+", whereas the empty value below is kept as empty.
    // The two cases must stay apart, since empty is how a site turns tags off.
    EXPECT_EQ(ReadRecipientRules(config, dir.Path() + "/none", "", accounts).delimiter, "+");
    WriteTextFile(config, "[config]\r\nrecipientdelimiter=\r\n");
    EXPECT_EQ(ReadRecipientRules(config, aliases, "", accounts).delimiter, "");

    // Too large: no aliases, and said so.
    WriteTextFile(aliases, std::string(kMaxAliasesFileBytes + 1, '#'));
    std::vector<std::string> problems;
    EXPECT_EQ(ReadRecipientRules(config, aliases, "", accounts, &problems).aliasesText, "");
    EXPECT_EQ(problems.size(), 1u);
}

// Readers keep the resolver they took while a reload swaps in another.
TEST(Recipients, ReloadSwapsTheResolverUnderReaders) {
    // The two sets of rules give team a different number of targets: two with the first, one with
    // the second. A reader can tell from the count that it saw one of them complete.
    RecipientRules before = BaseRules();
    RecipientRules after = BaseRules();
    after.aliasesText = "team: carol\n";
    auto first = std::make_shared<const CRecipientResolver>(before);
    auto second = std::make_shared<const CRecipientResolver>(after);
    CRecipientDirectory directory(first);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            MailPath team = Path("<team@example.com>");
            while (!stop.load()) {
                // One call to Current serves the whole lookup, so a swap in the middle cannot mix
                // the two sets of rules.
                size_t n = directory.Current()->Resolve(team).targets.size();
                if (n != 1 && n != 2) {
                    ++wrong;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Even rounds put in the second resolver and odd rounds the first, so the last round,
        // 1999, leaves the first in place.
        directory.Replace(i % 2 ? first : second);
    }
    // Has to come before the joins, because the readers loop until they see it.
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // After the loop this is a real change, and a lookup made afterwards must see it at once.
    directory.Replace(second);
    EXPECT_EQ(directory.Current()->Resolve(Path("<team@example.com>")).targets,
              Targets{"carol@example.com"});
}

// The same rules through port 25: the replies, and what the envelope keeps.
class SmtpRecipients : public ::testing::Test, public smtptest::CSmtpFixture {
  protected:
    // Takes the domain and the accounts from the site, so that the resolver agrees with the rest
    // of the session; what a caller sets in those two fields is overwritten. Call it before the
    // dialogue starts.
    void UseRules(RecipientRules rules) {
        rules.domainName = site->domainName;
        rules.accounts = site->userList;
        site->recipients = std::make_shared<CRecipientDirectory>(
            std::make_shared<const CRecipientResolver>(rules));
    }
    // The first envelope in the spool without its first line, the Message-ID, which differs from
    // run to run. An empty result means that nothing was queued.
    std::string Envelope() {
        std::vector<std::string> names = SpoolNames();
        for (const std::string& name : names) {
            if (name.ends_with(".RCP")) {
                std::string text = File(name);
                return text.substr(text.find("\r\n") + 2);
            }
        }
        return {};
    }
};

const std::string kGreeting = "220 Harbor Gate Version 2.6 (R.K) Ready\r\n";
// The rest of a dialogue after the recipients: a short message and the goodbye. Where the expected
// replies stop before these commands are answered, the server has ended the session.
const std::string kText = "DATA\r\nSubject: x\r\n\r\nx\r\n.\r\nQUIT\r\n";
const char* const kStranger = "192.0.2.7";
// The same commands can end differently for the two peers: an alias that leads off site is refused
// for the stranger above and accepted from this address.
const char* const kTrusted = "10.0.0.5";

TEST_F(SmtpRecipients, DialoguesStoreTheFinalRecipients) {
    // No postmaster is named, so the row for it falls back to the first account of the site, which
    // the expected envelope shows to be bob.
    RecipientRules rules;
    rules.extraDomains = {"family.example"};
    rules.aliasesText = "team: bob, carol\nfriend: pal@far.example\n" + BigAlias() + FullAlias();
    UseRules(rules);
    struct Case {
        const char* label;
        // What the client sends, as one string, whatever the replies turn out to be.
        std::string script;
        const char* peer;
        // A 500 or 501 is the last reply of its session, so nothing after it is answered. After
        // 552 or 452 the dialogue goes on, and the recipients already taken stay in the envelope.
        std::string replies;   // after the greeting
        // Holds the final targets, not the addresses the client gave: team becomes bob and carol.
        // For the full alias after bob, the total would be one over the limit, so none of its
        // targets appear.
        std::string envelope;  // after the Message-ID line; empty: nothing queued
    } cases[] = {
        {"a bounce: the null sender is the empty return path",
         "MAIL FROM:<>\r\nRCPT TO:<bob@example.com>\r\n" + kText, kStranger,
         "250 OK\r\n250 OK\r\n354 OK\r\n250 Message received OK\r\n221 OK\r\n",
         "Return-path: \r\nRecipient: bob@example.com\r\n"},
        {"alias, tag and second domain from a stranger",
         "MAIL FROM:<a@example.org>\r\nRCPT TO:<team@example.com>\r\n"
         "RCPT TO:<bob+news@family.example>\r\n" +
             kText,
         kStranger, "250 OK\r\n250 OK\r\n250 OK\r\n354 OK\r\n250 Message received OK\r\n221 OK\r\n",
         "Return-path: a@example.org\r\nRecipient: bob@example.com\r\n"
         "Recipient: carol@example.com\r\nRecipient: bob@family.example\r\n"},
        {"postmaster", "MAIL FROM:<>\r\nRCPT TO:<POSTMASTER@example.com>\r\n" + kText, kStranger,
         "250 OK\r\n250 OK\r\n354 OK\r\n250 Message received OK\r\n221 OK\r\n",
         "Return-path: \r\nRecipient: bob@example.com\r\n"},
        {"an alias off site is relaying: not for a stranger",
         "MAIL FROM:<a@example.org>\r\nRCPT TO:<friend@example.com>\r\n" + kText, kStranger,
         "250 OK\r\n500 NG example.com\r\n", ""},
        {"an alias off site from a trusted client",
         "MAIL FROM:<a@example.org>\r\nRCPT TO:<friend@example.com>\r\n" + kText, kTrusted,
         "250 OK\r\n250 OK\r\n354 OK\r\n250 Message received OK\r\n221 OK\r\n",
         "Return-path: a@example.org\r\nRecipient: pal@far.example\r\n"},
        {"a null sender is no local sender: it relays nothing",
         "MAIL FROM:<>\r\nRCPT TO:<x@far.example>\r\n", kTrusted,
         "250 OK\r\n500 NG example.com\r\n", ""},
        {"an alias sender in a second domain relays from a trusted client",
         "MAIL FROM:<team@family.example>\r\nRCPT TO:<x@far.example>\r\n" + kText, kTrusted,
         "250 OK\r\n250 OK\r\n354 OK\r\n250 Message received OK\r\n221 OK\r\n",
         "Return-path: team@family.example\r\nRecipient: x@far.example\r\n"},
        {"a sender in a second domain must exist", "MAIL FROM:<nobody@family.example>\r\n",
         kStranger, "501 NG\r\n", ""},
        {"too large an alias is refused whole, and the session goes on",
         "MAIL FROM:<a@example.org>\r\nRCPT TO:<big@example.com>\r\nRCPT TO:<bob@example.com>\r\n" +
             kText,
         kTrusted, "250 OK\r\n552 NG\r\n250 OK\r\n354 OK\r\n250 Message received OK\r\n221 OK\r\n",
         "Return-path: a@example.org\r\nRecipient: bob@example.com\r\n"},
        {"an alias that no longer fits the envelope waits for another message",
         "MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.com>\r\n"
         "RCPT TO:<full@example.com>\r\n" +
             kText,
         kTrusted, "250 OK\r\n250 OK\r\n452 NG\r\n354 OK\r\n250 Message received OK\r\n221 OK\r\n",
         "Return-path: a@example.org\r\nRecipient: bob@example.com\r\n"},
        {"unknown local part still ends the session",
         "MAIL FROM:<a@example.org>\r\nRCPT TO:<nobody@example.com>\r\n", kStranger,
         "250 OK\r\n501 NG\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto out = Talk({c.script}, c.peer);
        EXPECT_EQ(out.replies, kGreeting + c.replies);
        EXPECT_EQ(Envelope(), c.envelope);
        // Empties the spool after each case, because Envelope takes the first one it finds and
        // could otherwise return that of an earlier case.
        for (const std::string& name : SpoolNames()) {
            std::filesystem::remove(spool + "/" + name);
        }
    }
}

}  // namespace
