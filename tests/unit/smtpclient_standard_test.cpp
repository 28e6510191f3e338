// The standard outbound client end to end in-process: one transaction for
// the recipients of a domain, what goes on the wire, how each outcome is
// classed, exchanger addresses (A and AAAA) from the name server that gave
// the MX records, IPv6, and deliveries from several threads at once. Name
// servers and exchangers of the test's own on 127.0.0.x and ::1 (inside a
// private network namespace).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/settings.h"
#include "delivery/remote.h"
#include "dns_fixtures.h"
#include "remote_fakes.h"

namespace {

using dnsfixture::Bytes;
using Outcome = RemoteOutcome;

// Record type numbers as DNS puts them on the wire, used both to read the type out of a query and
// to pick the addresses that answer it.
constexpr uint16_t kA = 1;
constexpr uint16_t kMx = 15;
constexpr uint16_t kAaaa = 28;

// Default limits for Deliver. The DNS limit is the lowest because the cases with a silent name
// server have to wait it out; the case without a greeting waits for greetingMs.
RemoteTimeouts ShortTimeouts() {
    RemoteTimeouts t;
    t.dnsMs = 300;
    t.connectMs = 2000;
    t.greetingMs = 1000;
    t.replyMs = 2000;
    t.tlsHandshakeMs = 2000;
    t.quitMs = 2000;
    return t;
}

// What the test's name server knows. Every MX query gets `mx` (or the null
// MX, or `mxRcode`, or nothing when `mxSilent`); A and AAAA queries get the
// addresses in `hosts` of their family (none: an empty answer), NXDOMAIN
// for a name it does not hold, nothing at all when `hostsSilent`.
struct Zone {
    // Sent in the order listed here, not by preference, so a test can list 20 before 10 and see
    // whether the client sorts them.
    std::vector<std::pair<uint16_t, std::string>> mx;
    bool nullMx = false;
    // Goes into the answer's header. It does not hold back the records of `mx`, so the cases that
    // set it leave `mx` empty.
    uint8_t mxRcode = 0;
    bool mxSilent = false;
    // Address texts by exchanger name, both families mixed. A name present with no address of the
    // family asked for gives an empty answer, which a client can tell from NXDOMAIN.
    std::map<std::string, std::vector<std::string>> hosts;
    bool additional = false;  // the MX answer carries the exchangers' addresses
    bool hostsSilent = false;
};

// The queries a name server got: (name, type).
struct QueryLog {
    // Keeps the responder's appends and the test body's Take apart, as both touch `queries`.
    std::mutex lock;
    std::vector<std::pair<std::string, uint16_t>> queries;
    // Leaves the list empty, so a second call returns only what arrived after the first.
    std::vector<std::pair<std::string, uint16_t>> Take() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(queries, {});
    }
};

Bytes AddressRecords(const Bytes& owner, const std::string& name, const Zone& zone, uint16_t type,
                     uint16_t& count) {
    Bytes out;
    auto found = zone.hosts.find(name);
    if (found == zone.hosts.end()) {
        return out;
    }
    for (const std::string& text : found->second) {
        std::optional<platform::IpAddress> a = platform::IpAddress::Parse(text);
        // Text that does not parse is passed over in the same way as an address of the other
        // family.
        if (!a || (a->v6 ? kAaaa : kA) != type) {
            continue;
        }
        // Both families keep their address at the start of the same array: an AAAA record takes 16
        // bytes of it, an A record the first 4.
        Bytes rdata(a->bytes.begin(), a->bytes.begin() + (a->v6 ? 16 : 4));
        Bytes r = dnsfixture::Record(owner, type, rdata);
        out.insert(out.end(), r.begin(), r.end());
        ++count;
    }
    return out;
}

// Makes the function that answers each query from the zone. The zone is captured by value, so a
// temporary may be passed in; the log is captured by reference and must outlive the name server,
// which is why each test declares its QueryLog first.
fake::NameServer::Respond Serve(const Zone& zone, QueryLog& log) {
    return [zone, &log](const Bytes& query) {
        std::string name;
        // The question starts after the 12-byte DNS header. Its name is a run of labels, each led
        // by its length, up to a zero byte. For example.net `at` goes from 12 to 20 (1 + 7) to 24
        // (1 + 3), where the zero stands.
        size_t at = 12;
        while (at < query.size() && query[at] != 0) {
            if (!name.empty()) {
                name += '.';
            }
            name.append(reinterpret_cast<const char*>(&query[at + 1]), query[at]);
            at += 1 + query[at];
        }
        // `at` rests on the zero that ends the name, so the type is in the two bytes after it,
        // high byte first: 25 and 26 for example.net.
        uint16_t type = static_cast<uint16_t>((query[at + 1] << 8) | query[at + 2]);
        {
            // Logged before any decision to stay silent, so a query that gets no answer still
            // shows up in Take.
            std::lock_guard<std::mutex> guard(log.lock);
            log.queries.emplace_back(name, type);
        }
        uint16_t ancount = 0;
        uint16_t arcount = 0;
        uint8_t rcode = 0;
        // Answer and additional records are collected apart because a DNS message holds all
        // answers before the first additional record, while the loop below produces both for each
        // exchanger in turn.
        Bytes records;
        Bytes additional;
        if (type == kMx) {
            // An empty list means no reply is sent at all, so the client has to run into its DNS
            // timeout.
            if (zone.mxSilent) {
                return std::vector<fake::Reply>{};
            }
            rcode = zone.mxRcode;
            if (zone.nullMx) {
                // The null MX is one record with preference 0 and the root as its exchanger; the
                // root name is a single zero byte in wire form.
                records = dnsfixture::Mx(0, Bytes{0});
                ancount = 1;
            }
            for (const auto& [preference, exchanger] : zone.mx) {
                Bytes r = dnsfixture::Mx(preference, dnsfixture::Name(exchanger));
                records.insert(records.end(), r.begin(), r.end());
                ++ancount;
                if (zone.additional) {
                    for (uint16_t t : {kA, kAaaa}) {
                        // The owner is the exchanger's full name, since the question in this
                        // message names the mail domain. The count goes to arcount, which keeps
                        // these records out of the answer count.
                        Bytes a = AddressRecords(dnsfixture::Name(exchanger), exchanger, zone, t,
                                                 arcount);
                        additional.insert(additional.end(), a.begin(), a.end());
                    }
                }
            }
        } else {
            if (zone.hostsSilent) {
                return std::vector<fake::Reply>{};
            }
            // NXDOMAIN only for a name the zone lacks. If mx.example.net holds just "::1", an A
            // query gets code 0 and no records instead.
            if (zone.hosts.count(name) == 0) {
                rcode = 3;
            }
            // Here the name asked for is itself the owner, so the record can refer back to the
            // question.
            records = AddressRecords(dnsfixture::ToQuestion(), name, zone, type, ancount);
        }
        records.insert(records.end(), additional.begin(), additional.end());
        Bytes answer = dnsfixture::Answer(query.data(), static_cast<int>(query.size()), ancount,
                                          records, rcode);
        // Answer is given only the answer count. The number of additional records is bytes 10 and
        // 11 of the DNS header, high byte first, and is patched in here; without it a client would
        // not look for the records appended above.
        answer[10] = static_cast<uint8_t>(arcount >> 8);
        answer[11] = static_cast<uint8_t>(arcount & 0xFF);
        return std::vector<fake::Reply>{{answer}};
    };
}

// A mail root with its outlog directory, a body file as the spool holds it
// and a resolver configuration naming the test's name server.
class StandardClient : public ::testing::Test {
  protected:
    // Runs before each test, so each one has its own mail root and log. The environment variable
    // set at the end belongs to the whole process, and TearDown takes it away again.
    void SetUp() override {
        // mkdtemp overwrites the X's with the name it chose, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/harbor-standard-XXXXXX";
        root = mkdtemp(pattern);
        std::filesystem::create_directory(root + "/outlog");
        site->domainName = "example.test";
        site->mailRoot = root;
        site->spoolDirectory = root;
        // Not port 25: the exchangers on loopback are not this instance.
        settings->smtpPort = 2525;
        site->settings = settings;
        body = root + "/B0000000042.MSG";
        // The temporary stream is closed at the end of the statement, so the whole file is written
        // before a delivery reads it.
        std::ofstream(body, std::ios::binary) << "Subject: hi\r\n\r\nhello\r\n.dot\r\n.\r\n";
        std::string resolv = root + "/resolv.conf";
        std::ofstream(resolv) << "nameserver 127.0.0.2\n";
        ::setenv("HARBOR_RESOLV_CONF", resolv.c_str(), 1);
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
        ::unsetenv("HARBOR_RESOLV_CONF");
    }
    // Every line of the outbound log, in order.
    std::vector<std::string> OutboundLog() {
        // Lines keep their order within one file. The directory iterator promises no order among
        // files.
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/outlog")) {
            std::ifstream in(entry.path(), std::ios::binary);
            // getline drops the line feed but keeps the carriage return, which is why the expected
            // log lines in the tests end in "\r".
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // For tests that loop over cases: each case counts log lines from zero. Only the files go; the
    // directory stays for the next delivery.
    void ClearOutboundLog() {
        for (const auto& entry : std::filesystem::directory_iterator(root + "/outlog")) {
            std::filesystem::remove(entry.path());
        }
    }
    // Sends the fixture's body from a fixed sender. The tests rely on the outcomes standing in the
    // order of `recipients`. It changes no member of the fixture itself, and the threaded test
    // calls it from several threads at once with the same context.
    std::vector<RecipientOutcome> Deliver(const std::vector<std::string>& recipients,
                                          const RemoteTimeouts& timeouts = ShortTimeouts()) {
        return DeliverRemote(&context, "a@example.test", recipients, body, timeouts);
    }

    std::string root;
    std::string body;
    // SetUp hands this same object to the site, so a test can change ipv6 or smtpPort here between
    // deliveries and the next one sees it.
    std::shared_ptr<MailSettings> settings = std::make_shared<MailSettings>();
    std::shared_ptr<SiteContext> site = std::make_shared<SiteContext>();
    // Members are initialised in the order they are declared, so `site` has to stay above this
    // line.
    SpoolWatcherContext context{site};
};

// The stored body as it must go out: the ".dot" line stuffed, the stored
// end line ending the data.
const std::string kWireBody = "Subject: hi\r\n\r\nhello\r\n..dot\r\n.\r\n";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// Four recipients get four different RCPT replies in a single session. The test then compares the
// bytes received, the outcome of each recipient and the log line of each recipient.
TEST_F(StandardClient, TheWireHoldsOneTransactionForTheDomainThenQuitAndNothingElse) {
    REQUIRE_NETNS();
    QueryLog queries;
    fake::NameServer ns("127.0.0.2", Serve({.mx = {{10, "127.0.0.4"}}}, queries));
    // A raw exchanger: every byte the client sent, as it came.
    std::mutex lock;
    // Filled by the exchanger's handler and read by the test body, in both places under `lock`.
    std::string wire;
    fake::Exchanger mx("127.0.0.4", [&](fake::Connection& c) {
        c.Send("220 mx ready\r\n");
        // One reply for each recipient in turn: accepted, refused for good over two lines, refused
        // for now, and 251, which counts as accepted just like 250.
        const char* rcpt[] = {"250 ok\r\n", "550-5.1.1 no such user\r\n550 5.1.1 try another\r\n",
                              "451 4.7.1 greylisted\r\n", "251 forwarded\r\n"};
        size_t rcpts = 0;
        // ReadLine keeps the line ending, so the comparisons below include "\r\n", and an empty
        // result ends the session.
        for (std::string line; !(line = c.ReadLine()).empty();) {
            {
                std::lock_guard<std::mutex> guard(lock);
                wire += line;
            }
            if (line.rfind("EHLO", 0) == 0) {
                c.Send("250-mx\r\n250 8BITMIME\r\n");
            } else if (line.rfind("RCPT", 0) == 0) {
                // The index stops at 3: a fifth RCPT would get the 251 again instead of reading
                // past the array, and the surplus command would show in `wire`.
                c.Send(rcpt[std::min<size_t>(rcpts++, 3)]);
            } else if (line == "DATA\r\n") {
                c.Send("354 go\r\n");
                std::string data;
                // Message lines are read apart from commands, or a body line could be taken for
                // one. Only a lone dot ends them; the stuffed "..dot" does not match.
                for (std::string l; !(l = c.ReadLine()).empty();) {
                    data += l;
                    if (l == ".\r\n") {
                        break;
                    }
                }
                std::lock_guard<std::mutex> guard(lock);
                wire += data;
                c.Send("250 2.0.0 queued as 42\r\n");
            } else if (line == "QUIT\r\n") {
                c.Send("221 bye\r\n");
                // Whatever follows QUIT is added to `wire` as well, so a single stray byte after
                // it makes the comparison fail.
                std::string rest = c.ReadToClose();
                std::lock_guard<std::mutex> guard(lock);
                wire += rest;
                return;
            } else {
                c.Send("250 ok\r\n");
            }
        }
    });
    // The last domain differs from the others only in case. It must join the same transaction and
    // still keep its spelling in RCPT and in the log.
    std::vector<RecipientOutcome> outcomes =
        Deliver({"r1@example.net", "r2@example.net", "r3@example.net", "r4@EXAMPLE.net"});
    // Deliver may return while the handler is still reading to the close. `wire` is complete only
    // once the exchanger is idle; the count also proves that one connection served all four.
    ASSERT_TRUE(fake::WaitUntil([&] { return mx.Connections() == 1 && mx.Idle(); }));
    {
        std::lock_guard<std::mutex> guard(lock);
        // All four RCPT commands are expected although the second and third are turned down; the
        // two accepted recipients are enough for DATA to follow.
        EXPECT_EQ(wire, "EHLO " + platform::GetHostName() +
                            "\r\n"
                            "MAIL From: <a@example.test>\r\n"
                            "RCPT TO: <r1@example.net>\r\n"
                            "RCPT TO: <r2@example.net>\r\n"
                            "RCPT TO: <r3@example.net>\r\n"
                            "RCPT TO: <r4@EXAMPLE.net>\r\n"
                            "DATA\r\n" +
                            kWireBody + "QUIT\r\n");
    }
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].outcome, Outcome::kDelivered);
    // An accepted recipient reports the reply to the end of data, not the "250 ok" its RCPT got.
    EXPECT_EQ(outcomes[0].reply, "250 2.0.0 queued as 42");
    EXPECT_EQ(outcomes[1].outcome, Outcome::kRefused);
    // The lines of a reply are joined with a space, so that it fits on one line of the log.
    EXPECT_EQ(outcomes[1].reply, "550-5.1.1 no such user 550 5.1.1 try another");
    EXPECT_EQ(outcomes[2].outcome, Outcome::kDeferred);
    EXPECT_EQ(outcomes[2].reply, "451 4.7.1 greylisted");
    EXPECT_EQ(outcomes[3].outcome, Outcome::kDelivered);
    // One MX query; the exchanger's name is an address already.
    EXPECT_EQ(queries.Take().size(), 1u);

    std::vector<std::string> log = OutboundLog();
    ASSERT_EQ(log.size(), 4u);
    const std::string head = "<" + root + "/B0000000042.msg@example.test> ";
    // The exchanger's address comes first, then its name from the MX record. They are equal here
    // because the record holds an address.
    const std::string from = "] 127.0.0.4 127.0.0.4 from a@example.test to ";
    struct Line {
        std::string verb;
        std::string tail;
    } expected[] = {
        {"sent on[", "r1@example.net\r"},
        {"refused on[", "r2@example.net (550-5.1.1 no such user 550 5.1.1 try another)\r"},
        {"deferred on[", "r3@example.net (451 4.7.1 greylisted)\r"},
        {"sent on[", "r4@EXAMPLE.net\r"},
    };
    // Only the start and the end of a line are compared, as the text between "on[" and "]" is not
    // known beforehand. The size check comes first because the subtraction in substr would wrap on
    // a shorter line.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].rfind(head + expected[i].verb, 0), 0u) << log[i];
        const std::string tail = from + expected[i].tail;
        ASSERT_GT(log[i].size(), tail.size()) << log[i];
        EXPECT_EQ(log[i].substr(log[i].size() - tail.size()), tail) << log[i];
    }
}

// Each case changes one thing, either a reply in the dialogue or the zone, and sends to one
// recipient. The outcome, part of its reply, the number of connections and the log line must then
// all agree.
TEST_F(StandardClient, EachStepAndEachNameServerAnswerIsClassed) {
    REQUIRE_NETNS();
    const Outcome sent = Outcome::kDelivered;
    const Outcome later = Outcome::kDeferred;
    const Outcome never = Outcome::kRefused;
    const Zone mx4{.mx = {{10, "127.0.0.4"}}};
    struct Case {
        const char* label;
        Zone zone;
        std::function<void(fake::Dialogue&)> setUp;
        Outcome outcome;
        std::string reply;  // a part of it
        int connections;
    } cases[] = {
        {"accepted", mx4, [](fake::Dialogue&) {}, sent, "250 queued", 1},
        {"4xx greeting", mx4, [](fake::Dialogue& d) { d.greeting = {"421 4.3.2 busy\r\n"}; }, later,
         "421 4.3.2 busy", 1},
        {"5xx greeting", mx4, [](fake::Dialogue& d) { d.greeting = {"554 5.7.1 go away\r\n"}; },
         never, "554 5.7.1 go away", 1},
        {"4xx to EHLO", mx4, [](fake::Dialogue& d) { d.ehlo = "451 not now\r\n"; }, later,
         "451 not now", 1},
        {"5xx to EHLO and to HELO", mx4,
         [](fake::Dialogue& d) {
             // A 5xx to EHLO makes the client try HELO, so both have to fail here. The reply
             // reported is the later one, "550 no", and not "502 what".
             d.ehlo = "502 what\r\n";
             d.helo = "550 no\r\n";
         },
         never, "550 no", 1},
        {"4xx to MAIL", mx4, [](fake::Dialogue& d) { d.mail = "451 4.3.0 later\r\n"; }, later,
         "451 4.3.0 later", 1},
        {"5xx to MAIL", mx4, [](fake::Dialogue& d) { d.mail = "553 5.7.1 not you\r\n"; }, never,
         "553 5.7.1 not you", 1},
        {"4xx to RCPT", mx4, [](fake::Dialogue& d) { d.rcpt = "450 4.2.0 greylisted\r\n"; }, later,
         "450 4.2.0 greylisted", 1},
        {"5xx to RCPT", mx4, [](fake::Dialogue& d) { d.rcpt = "550 5.1.1 unknown\r\n"; }, never,
         "550 5.1.1 unknown", 1},
        {"4xx to DATA", mx4, [](fake::Dialogue& d) { d.data = "451 4.3.0 no room\r\n"; }, later,
         "451 4.3.0 no room", 1},
        {"5xx to DATA", mx4, [](fake::Dialogue& d) { d.data = "554 5.5.1 no\r\n"; }, never,
         "554 5.5.1 no", 1},
        {"4xx to the end of data", mx4,
         [](fake::Dialogue& d) { d.endOfData = "452 4.3.1 full\r\n"; }, later, "452 4.3.1 full", 1},
        {"5xx to the end of data", mx4,
         [](fake::Dialogue& d) { d.endOfData = "554 5.7.1 spam\r\n"; }, never, "554 5.7.1 spam", 1},
        {"no greeting", mx4, [](fake::Dialogue& d) { d.greeting = {}; }, later,
         "no greeting from 127.0.0.4", 1},
        {"connection refused",
         {.mx = {{10, "127.0.0.9"}}},
         [](fake::Dialogue&) {},
         later,
         "connection to 127.0.0.9 refused",
         0},
        {"NXDOMAIN",
         {.mxRcode = 3},
         [](fake::Dialogue&) {},
         never,
         "domain example.net does not exist",
         0},
        {"SERVFAIL",
         {.mxRcode = 2},
         [](fake::Dialogue&) {},
         later,
         "the name servers failed to answer for example.net",
         0},
        {"no answer",
         {.mxSilent = true},
         [](fake::Dialogue&) {},
         later,
         "no answer from any name server",
         0},
        {"null MX",
         {.nullMx = true},
         [](fake::Dialogue&) {},
         never,
         "domain example.net accepts no mail (null MX)",
         0},
    };
    for (const Case& c : cases) {
        QueryLog queries;
        fake::NameServer ns("127.0.0.2", Serve(c.zone, queries));
        fake::Dialogue d;
        // The dialogue is changed before the exchanger that uses it starts, so no handler can see
        // it half set.
        c.setUp(d);
        fake::Exchanger mx("127.0.0.4", [&](fake::Connection& conn) { d.Run(conn); });
        std::vector<RecipientOutcome> outcomes = Deliver({"bob@example.net"});
        ASSERT_EQ(outcomes.size(), 1u) << c.label;
        EXPECT_EQ(outcomes[0].outcome, c.outcome) << c.label << ": " << outcomes[0].reply;
        EXPECT_TRUE(Contains(outcomes[0].reply, c.reply)) << c.label << ": " << outcomes[0].reply;
        // The exchanger must be done before its dialogue is examined and both are destroyed at the
        // end of the pass.
        ASSERT_TRUE(fake::WaitUntil([&] { return mx.Connections() == c.connections && mx.Idle(); }))
            << c.label;
        std::vector<std::string> log = OutboundLog();
        ASSERT_EQ(log.size(), 1u) << c.label;
        const char* verb = c.outcome == sent    ? "> sent on["
                           : c.outcome == later ? "> deferred on["
                                                : "> refused on[";
        EXPECT_TRUE(Contains(log[0], verb)) << c.label << ": " << log[0];
        // A failure carries the full reply in parentheses at the end of its log line; a delivered
        // message has no such part.
        if (c.outcome != sent) {
            EXPECT_TRUE(Contains(log[0], "(" + outcomes[0].reply + ")\r")) << c.label;
        }
        // Whoever answered, the session ends with QUIT or a dropped line.
        std::lock_guard<std::mutex> guard(d.lock);
        EXPECT_EQ(d.afterQuit, "") << c.label;
        ClearOutboundLog();
    }
}

// The client must go by preference and move on after a failed connection, a refused greeting, or a
// refusal of both EHLO and HELO. Once the session gets as far as RCPT, that exchanger's reply is
// final, even a temporary one.
TEST_F(StandardClient, TheNextExchangerIsTriedOnlyWhileNoneHasGreeted) {
    REQUIRE_NETNS();
    struct Case {
        const char* label;
        std::function<void(fake::Dialogue&)> first;  // the preference 10 one on 127.0.0.3
        bool firstListens;
        Outcome outcome;
        int secondConnections;
    } cases[] = {
        {"a refused connection", [](fake::Dialogue&) {}, false, Outcome::kDelivered, 1},
        {"a 4xx greeting", [](fake::Dialogue& d) { d.greeting = {"421 busy\r\n"}; }, true,
         Outcome::kDelivered, 1},
        {"a 5xx greeting", [](fake::Dialogue& d) { d.greeting = {"554 no service\r\n"}; }, true,
         Outcome::kDelivered, 1},
        {"EHLO and HELO refused", [](fake::Dialogue& d) { d.ehlo = d.helo = "550 no\r\n"; }, true,
         Outcome::kDelivered, 1},
        {"a greylisting RCPT: the first that greeted decides",
         [](fake::Dialogue& d) { d.rcpt = "451 4.7.1 greylisted\r\n"; }, true, Outcome::kDeferred,
         0},
        {"a refused RCPT: the first that greeted decides",
         [](fake::Dialogue& d) { d.rcpt = "550 unknown\r\n"; }, true, Outcome::kRefused, 0},
    };
    for (const Case& c : cases) {
        QueryLog queries;
        fake::NameServer ns("127.0.0.2",
                            Serve({.mx = {{20, "127.0.0.4"}, {10, "127.0.0.3"}}}, queries));
        fake::Dialogue d3;
        fake::Dialogue d4;
        c.first(d3);
        // Optional, because the case of the refused connection needs this exchanger not to exist
        // at all.
        std::optional<fake::Exchanger> mx3;
        if (c.firstListens) {
            mx3.emplace("127.0.0.3", [&](fake::Connection& conn) { d3.Run(conn); });
        }
        fake::Exchanger mx4("127.0.0.4", [&](fake::Connection& conn) { d4.Run(conn); });
        std::vector<RecipientOutcome> outcomes = Deliver({"bob@example.net"});
        EXPECT_EQ(outcomes.at(0).outcome, c.outcome) << c.label << ": " << outcomes[0].reply;
        // Where the first exchanger listens it must have been visited exactly once, which shows
        // that the outcome did not come from skipping it.
        ASSERT_TRUE(fake::WaitUntil([&] {
            return mx4.Connections() == c.secondConnections && mx4.Idle() &&
                   (!mx3 || (mx3->Connections() == 1 && mx3->Idle()));
        })) << c.label;
        ClearOutboundLog();
    }
    // Every exchanger refusing with 5xx at the greeting: refused. One of
    // them refusing for now: deferred.
    for (bool secondBusy : {false, true}) {
        QueryLog queries;
        fake::NameServer ns("127.0.0.2",
                            Serve({.mx = {{10, "127.0.0.3"}, {20, "127.0.0.4"}}}, queries));
        fake::Dialogue d3;
        fake::Dialogue d4;
        d3.greeting = {"554 no\r\n"};
        // The temporary refusal comes from the last exchanger, after a permanent one from the
        // first. The outcome must still be deferred, so one 5xx does not settle the delivery while
        // another exchanger may take it later.
        d4.greeting = {secondBusy ? "421 busy\r\n" : "554 no\r\n"};
        fake::Exchanger mx3("127.0.0.3", [&](fake::Connection& conn) { d3.Run(conn); });
        fake::Exchanger mx4("127.0.0.4", [&](fake::Connection& conn) { d4.Run(conn); });
        std::vector<RecipientOutcome> outcomes = Deliver({"bob@example.net"});
        EXPECT_EQ(outcomes.at(0).outcome, secondBusy ? Outcome::kDeferred : Outcome::kRefused)
            << outcomes[0].reply;
        ASSERT_TRUE(fake::WaitUntil([&] { return mx4.Connections() == 1 && mx4.Idle(); }));
        ClearOutboundLog();
    }
}

// Each case fixes the exact queries the name server must see, in order, and which of two
// exchangers, one for each family, gets the connection.
TEST_F(StandardClient, ExchangerAddressesComeFromTheMxNameServer) {
    REQUIRE_NETNS();
    const std::pair<std::string, uint16_t> mxQuery{"example.net", kMx};
    const std::pair<std::string, uint16_t> aQuery{"mx.example.net", kA};
    const std::pair<std::string, uint16_t> aaaaQuery{"mx.example.net", kAaaa};
    const std::vector<std::pair<uint16_t, std::string>> mx = {{10, "mx.example.net"}};
    struct Case {
        const char* label;
        Zone zone;
        bool ipv6;
        Outcome outcome;
        std::string where;  // the exchanger address that got it, or a part of the reply
        std::vector<std::pair<std::string, uint16_t>> queries;
        // Sets the instance's own SMTP port to 25, which makes an exchanger on ::1 count as this
        // instance. The other cases use 2525, so that loopback addresses can stand for remote
        // hosts.
        bool ownPort25 = false;  // this instance takes SMTP on port 25
    } cases[] = {
        {"A and AAAA asked of the same server",
         {.mx = mx, .hosts = {{"mx.example.net", {"127.0.0.4"}}}},
         true,
         Outcome::kDelivered,
         "127.0.0.4",
         {mxQuery, aQuery, aaaaQuery}},
        {"the additional section spares the queries",
         {.mx = mx, .hosts = {{"mx.example.net", {"127.0.0.4"}}}, .additional = true},
         true,
         Outcome::kDelivered,
         "127.0.0.4",
         {mxQuery}},
        {"an IPv6-only exchanger on ::1",
         {.mx = mx, .hosts = {{"mx.example.net", {"::1"}}}},
         true,
         Outcome::kDelivered,
         "::1",
         {mxQuery, aQuery, aaaaQuery}},
        {"IPv4 first",
         {.mx = mx, .hosts = {{"mx.example.net", {"::1", "127.0.0.4"}}}},
         true,
         Outcome::kDelivered,
         "127.0.0.4",
         {mxQuery, aQuery, aaaaQuery}},
        {"ipv6=no: no AAAA asked, none used",
         {.mx = mx, .hosts = {{"mx.example.net", {"::1"}}}},
         false,
         Outcome::kRefused,
         "no address for mx.example.net",
         {mxQuery, aQuery}},
        {"ipv6=no passes over AAAA in the additional section",
         {.mx = mx, .hosts = {{"mx.example.net", {"::1"}}}, .additional = true},
         false,
         Outcome::kRefused,
         "no address for mx.example.net",
         {mxQuery, aQuery}},
        {"an exchanger that does not exist",
         {.mx = mx},
         true,
         Outcome::kRefused,
         "no address for mx.example.net",
         {mxQuery, aQuery, aaaaQuery}},
        {"no answer for the exchanger's address",
         {.mx = mx, .hostsSilent = true},
         true,
         Outcome::kDeferred,
         "no answer from any name server for the address of mx.example.net",
         {mxQuery, aQuery, aaaaQuery}},
        {.label = "an IPv6 mail loop",
         .zone = {.mx = mx, .hosts = {{"mx.example.net", {"::1"}}}},
         .ipv6 = true,
         .outcome = Outcome::kRefused,
         .where = "mail loops back to myself",
         .queries = {mxQuery, aQuery, aaaaQuery},
         .ownPort25 = true},
    };
    for (const Case& c : cases) {
        // Both settings are written on every pass, so a case does not inherit them from the one
        // before.
        settings->ipv6 = c.ipv6;
        settings->smtpPort = c.ownPort25 ? 25 : 2525;
        QueryLog queries;
        fake::NameServer ns("127.0.0.2", Serve(c.zone, queries));
        fake::Dialogue d4;
        fake::Dialogue d6;
        // Both exchangers run in each case, so a delivery to the wrong address is caught as a
        // connection on the other one.
        fake::Exchanger mx4("127.0.0.4", [&](fake::Connection& conn) { d4.Run(conn); });
        fake::Exchanger mx6("::1", [&](fake::Connection& conn) { d6.Run(conn); });
        std::vector<RecipientOutcome> outcomes = Deliver({"bob@example.net"});
        EXPECT_EQ(outcomes.at(0).outcome, c.outcome) << c.label << ": " << outcomes[0].reply;
        // Order and number both count: a repeated query fails as much as a missing one. With
        // `hostsSilent` this also shows that AAAA is still asked after the A query went
        // unanswered.
        EXPECT_EQ(queries.Take(), c.queries) << c.label;
        const bool sent = c.outcome == Outcome::kDelivered;
        // `where` is an address only when the case delivers. For "IPv4 first" this gives 1 and 0;
        // for a refused or deferred case both are 0, meaning that no connection may be made.
        const int at4 = sent && c.where == "127.0.0.4" ? 1 : 0;
        const int at6 = sent && c.where == "::1" ? 1 : 0;
        ASSERT_TRUE(fake::WaitUntil([&] {
            return mx4.Connections() == at4 && mx6.Connections() == at6 && mx4.Idle() && mx6.Idle();
        })) << c.label;
        std::vector<std::string> log = OutboundLog();
        ASSERT_EQ(log.size(), 1u) << c.label;
        if (sent) {
            EXPECT_TRUE(Contains(log[0], "] " + c.where + " mx.example.net from ")) << log[0];
        } else {
            EXPECT_TRUE(Contains(outcomes[0].reply, c.where))
                << c.label << ": " << outcomes[0].reply;
        }
        ClearOutboundLog();
    }
}

namespace {

// Guards gEvents, which the delivery threads may append to at the same moment. The list is never
// emptied; the count in the test below holds because no other test here installs CaptureEvent.
std::mutex gEventsLock;
std::vector<std::string> gEvents;

void CaptureEvent(const std::string& text, bool) {
    std::lock_guard<std::mutex> guard(gEventsLock);
    gEvents.push_back(text);
}

}  // namespace

// Six deliveries share one context, one resolver configuration and one log directory. Each must
// succeed, each must leave its own log line, and the event about TLS must appear once.
TEST_F(StandardClient, DeliveriesFromSeveralThreadsAtOnceShareNothingUnsafely) {
    REQUIRE_NETNS();
    QueryLog queries;
    fake::NameServer ns("127.0.0.2", Serve({.mx = {{10, "127.0.0.4"}}}, queries));
    fake::Dialogue d;
    // Offers STARTTLS, because the event checked at the end is about the use of TLS.
    d.ehlo = "250-mx\r\n250 STARTTLS\r\n";
    fake::Exchanger mx("127.0.0.4", [&](fake::Connection& conn) { d.Run(conn); });
    // Set before the first thread starts, so the threads only read it.
    context.logEvent = &CaptureEvent;
    constexpr int kThreads = 6;
    // Sized in advance: each thread writes only its own element and the vector never reallocates,
    // so no lock is needed.
    std::vector<std::vector<RecipientOutcome>> results(kThreads);
    std::vector<std::thread> threads;
    RemoteTimeouts timeouts = ShortTimeouts();
    // The exchanger serves one connection at a time: the others wait.
    timeouts.greetingMs = fake::kSafetyMs;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is copied because the loop goes on changing it. The rest is captured by reference,
        // which holds because the threads are joined before those variables go away.
        threads.emplace_back(
            [&, i] { results[i] = Deliver({"r" + std::to_string(i) + "@example.net"}, timeouts); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(results[i].size(), 1u);
        EXPECT_EQ(results[i][0].outcome, Outcome::kDelivered) << i << ": " << results[i][0].reply;
    }
    // Lines lost or run together by simultaneous writers would give a count below six.
    EXPECT_EQ(OutboundLog().size(), static_cast<size_t>(kThreads));
    std::lock_guard<std::mutex> guard(gEventsLock);
    // The TLS note is said once, whichever delivery came first.
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].rfind("Relaying to 127.0.0.4 uses TLS", 0), 0u) << gEvents[0];
}

// Needs only a settings file, so it does without the fixture and its servers. A missing key and
// values other than "no" leave IPv6 on; "no" turns it off in either case of letters.
TEST(StandardClientSettings, Ipv6IsOnUnlessNo) {
    char pattern[] = "/tmp/harbor-ipv6-XXXXXX";
    std::string dir = mkdtemp(pattern);
    const std::string path = dir + "/config.ini";
    for (const auto& [value, on] :
         std::vector<std::pair<std::string, bool>>{{"", true},
                                                   {"ipv6=no\n", false},
                                                   {"ipv6=NO\n", false},
                                                   {"ipv6=yes\n", true},
                                                   {"ipv6=maybe\n", true}}) {
        // Opening the file truncates it, so each value replaces the last, and the temporary stream
        // closes before LoadMailSettings reads the file.
        std::ofstream(path) << "[config]\n" << value;
        EXPECT_EQ(LoadMailSettings(path).ipv6, on) << value;
    }
    std::filesystem::remove_all(dir);
}
