// DeliverRemote end to end in-process: a name server and exchangers of the
// test's own on 127.0.0.x (inside a private network namespace). Exchanger
// names are dotted quads, so the host look-up needs no hosts file.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "delivery/remote.h"
#include "dns_fixtures.h"
#include "remote_fakes.h"
#include "remote_world.h"

namespace {

using dnsfixture::Bytes;

// Some cases leave a query or a handshake unanswered on purpose, so these bounds decide how long
// such a case takes. They stay well under the fakes' own 10000 ms net, so it is the delivery that
// gives up first and not the fake server.
RemoteTimeouts ShortTimeouts() {
    RemoteTimeouts t;
    t.dnsMs = 300;
    t.connectMs = 2000;
    t.greetingMs = 2000;
    t.greetingPauseMs = 0;
    t.replyMs = 2000;
    t.tlsHandshakeMs = 2000;
    return t;
}

// The mail root, and its outbound log.
class RemoteNetns : public RemoteWorld {
  protected:
    // Every line of the outbound log, whichever daily files hold them.
    std::string OutboundLog() {
        // The directory is read in no particular order, so if a run spans two daily files their
        // lines may not join in order of time. The cases that compare the start or end of the log
        // count on it holding a single line.
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/outlog")) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }
    // Lets a loop of cases check each delivery's line alone: without it the first CR LF would no
    // longer be the last two bytes from the second case on.
    void ClearOutboundLog() {
        for (const auto& entry : std::filesystem::directory_iterator(root + "/outlog")) {
            std::filesystem::remove(entry.path());
        }
    }
};

// Answers every MX query with these records.
fake::NameServer::Respond AnswerWith(uint16_t ancount, Bytes records, uint8_t rcode = 0) {
    // The records are captured by copy because the handler runs later, on the name server's
    // thread, after the arguments here are gone. `ancount` goes into the answer as given and is
    // not derived from `records`, so a case can announce 2 records and supply 1 to make a
    // malformed answer.
    return [=](const Bytes& query) {
        return std::vector<fake::Reply>{{dnsfixture::Answer(
            query.data(), static_cast<int>(query.size()), ancount, records, rcode)}};
    };
}

// The records are laid end to end in the order listed, without sorting by preference, so a case
// can put the worse exchanger first. An empty list gives no bytes.
Bytes MxRecords(std::initializer_list<std::pair<uint16_t, const char*>> list) {
    Bytes out;
    for (const auto& [preference, name] : list) {
        Bytes r = dnsfixture::Mx(preference, dnsfixture::Name(name));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// 1 when the one recipient was delivered, else 0.
int Delivered(SpoolWatcherContext* context, const std::string& recipient, const std::string& body,
              const RemoteTimeouts& timeouts) {
    // Deferred and refused both count as 0 here, as does an outcome list of the wrong length; a
    // case that must tell them apart calls DeliverRemote itself.
    std::vector<RecipientOutcome> outcomes =
        DeliverRemote(context, "a@example.test", {recipient}, body, timeouts);
    return outcomes.size() == 1 && outcomes[0].outcome == RemoteOutcome::kDelivered ? 1 : 0;
}

}  // namespace

TEST_F(RemoteNetns, TheLowestPreferenceReceivesItAndTheLogHoldsItsLine) {
    // This has to come before any fake server is made: it ends the test on failure, so nothing
    // tries to bind ports 53 and 25 outside the namespace.
    REQUIRE_NETNS();
    NameServers("nameserver 127.0.0.2\n");
    fake::NameServer ns("127.0.0.2",
                        AnswerWith(2, MxRecords({{20, "127.0.0.3"}, {10, "127.0.0.4"}})));
    // The dialogues are declared before the exchangers that refer to them, so on leaving the test
    // each exchanger joins its thread while its dialogue still exists.
    fake::Dialogue d3, d4;
    fake::Exchanger mx3("127.0.0.3", [&](fake::Connection& c) { d3.Run(c); });
    fake::Exchanger mx4("127.0.0.4", [&](fake::Connection& c) { d4.Run(c); });
    EXPECT_EQ(Delivered(&context, "bob@example.net", body, ShortTimeouts()), 1);
    // The script runs on the exchanger's thread and may end after the delivery returns. The
    // exchanger sets its busy flag before it counts the connection, so a count of 1 while idle
    // means the dialogue is over and its records can be read without the lock.
    ASSERT_TRUE(fake::WaitUntil([&] { return mx4.Connections() == 1 && mx4.Idle(); }));
    EXPECT_EQ(mx3.Connections(), 0);
    // Index 0 is the client's greeting command, so MAIL is at 1 and RCPT at 2; at() throws if the
    // dialogue stopped short.
    EXPECT_EQ(d4.commands.at(1), "MAIL From: <a@example.test>\r\n");
    EXPECT_EQ(d4.commands.at(2), "RCPT TO: <bob@example.net>\r\n");
    std::string log = OutboundLog();
    // The text between the brackets is left uncompared, so the line is checked from both ends:
    // this head and the tail below.
    const std::string head = "<" + body + "@example.test> sent on[";
    ASSERT_EQ(log.compare(0, head.size(), head), 0) << log;
    const std::string tail = "] 127.0.0.4 127.0.0.4 from a@example.test to bob@example.net\r\n";
    // Guards the subtraction in the next check, which would wrap around on a log shorter than the
    // tail.
    ASSERT_GT(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
    // The first CR LF being the last two bytes proves there is one line: in a log of 90 bytes it
    // must be found at 88, and a second line would put the first one earlier.
    EXPECT_EQ(log.find("\r\n"), log.size() - 2) << "one line";
}

TEST_F(RemoteNetns, AStrayAnswerIsPassedOverAndTheNextServerAsked) {
    REQUIRE_NETNS();
    using Respond = fake::NameServer::Respond;
    const Bytes records = MxRecords({{10, "127.0.0.4"}});
    // A correct answer to the query, which the cases below spoil in one respect each. They hold it
    // by reference, which works because the servers are destroyed inside the loop, before this
    // local is.
    auto answer = [&](const Bytes& query) {
        return dnsfixture::Answer(query.data(), static_cast<int>(query.size()), 1, records);
    };
    struct Case {
        const char* label;
        Respond first;
        int delivered;  // by the first server's answer, or else by the second's
        // Both servers give the same records, so a delivery alone does not show whose answer was
        // used. This count does: 1 means the first server's reply was passed over, 0 that its good
        // answer was still accepted.
        int secondQueries;
    } cases[] = {
        {"from another port",
         [&](const Bytes& q) {
             // A port other than 53 makes the fake send from a separate socket bound to 5353, so
             // the content is right and the source port alone is wrong.
             return std::vector<fake::Reply>{{answer(q), 5353}};
         },
         1, 1},
        {"with another ID",
         [&](const Bytes& q) {
             Bytes a = answer(q);
             // The query ID is the first two bytes of a DNS message; this inverts the high one, so
             // it cannot match.
             a[0] ^= 0xFF;
             return std::vector<fake::Reply>{{a}};
         },
         1, 1},
        {"with another question",
         [&](const Bytes& q) {
             Bytes a = answer(q);
             // The DNS header takes bytes 0 to 11 and byte 12 is the length of the first label, so
             // the name starts at 13: example.net becomes zxample.net while the ID stays right.
             a[13] = 'z';  // the first letter of the name asked
             return std::vector<fake::Reply>{{a}};
         },
         1, 1},
        {"no answer at all", [&](const Bytes&) { return std::vector<fake::Reply>{}; }, 1, 1},
        {"a stray datagram, then the answer",
         [&](const Bytes& q) {
             Bytes stray = answer(q);
             stray[1] ^= 0x01;
             // The stray one differs in the low byte of the ID and goes out first. The client must
             // keep waiting on the same server after dropping it, so the second server gets no
             // query.
             return std::vector<fake::Reply>{{stray}, {answer(q)}};
         },
         1, 0},
    };
    NameServers("nameserver 127.0.0.2\nnameserver 127.0.0.5\n");
    for (const Case& c : cases) {
        // New servers for each case start the counts at zero. Those of the previous case have been
        // joined and closed by then, which frees the ports they were bound to.
        fake::NameServer first("127.0.0.2", c.first);
        fake::NameServer second("127.0.0.5", AnswerWith(1, records));
        fake::Dialogue d;
        fake::Exchanger mx("127.0.0.4", [&](fake::Connection& conn) { d.Run(conn); });
        EXPECT_EQ(Delivered(&context, "bob@example.net", body, ShortTimeouts()), c.delivered)
            << c.label;
        // The first server is asked once even when its reply is useless: the client moves on and
        // does not repeat the query.
        EXPECT_EQ(first.Queries(), 1) << c.label;
        EXPECT_EQ(second.Queries(), c.secondQueries) << c.label;
        EXPECT_TRUE(fake::WaitUntil([&] { return mx.Connections() == 1 && mx.Idle(); })) << c.label;
    }
}

TEST_F(RemoteNetns, OutcomesWithoutATransaction) {
    REQUIRE_NETNS();
    const RemoteOutcome sent = RemoteOutcome::kDelivered;
    const RemoteOutcome later = RemoteOutcome::kDeferred;
    const RemoteOutcome never = RemoteOutcome::kRefused;
    // What separates refused from deferred is whether a later try could end differently. A name
    // error (code 3) or an exchanger name that does not resolve is final; silence, a malformed
    // answer or a refused connection is not. The malformed case announces 2 records but carries 1.
    struct Case {
        const char* label;
        std::string resolv;
        fake::NameServer::Respond respond;
        std::string recipient;
        RemoteOutcome outcome;
        int connections;  // at the exchanger on 127.0.0.4
    } cases[] = {
        {"no MX: the domain's own address", "nameserver 127.0.0.2\n", AnswerWith(0, {}),
         "bob@127.0.0.4", sent, 1},
        {"only a CNAME: the domain's own address", "nameserver 127.0.0.2\n",
         AnswerWith(
             1, dnsfixture::Record(dnsfixture::ToQuestion(), 5, dnsfixture::Name("alias.example"))),
         "bob@127.0.0.4", sent, 1},
        {"a name error: refused, nothing tried", "nameserver 127.0.0.2\n", AnswerWith(0, {}, 3),
         "bob@127.0.0.4", never, 0},
        {"no name server: deferred", "search example\n", AnswerWith(0, {}), "bob@127.0.0.4", later,
         0},
        {"no answer: deferred", "nameserver 127.0.0.2\n",
         [](const Bytes&) { return std::vector<fake::Reply>{}; }, "bob@127.0.0.4", later, 0},
        {"an exchanger without an address: refused", "nameserver 127.0.0.2\n",
         AnswerWith(1, MxRecords({{10, "mx.invalid"}})), "bob@example.net", never, 0},
        {"a malformed answer: deferred", "nameserver 127.0.0.2\n",
         AnswerWith(2, MxRecords({{10, "127.0.0.4"}})), "bob@example.net", later, 0},
        {"every exchanger refusing the connection: deferred", "nameserver 127.0.0.2\n",
         AnswerWith(2, MxRecords({{10, "127.0.0.7"}, {20, "127.0.0.8"}})), "bob@example.net", later,
         0},
        {"no @ in the recipient: refused", "nameserver 127.0.0.2\n", AnswerWith(0, {}), "bob",
         never, 0},
    };
    for (const Case& c : cases) {
        NameServers(c.resolv);
        fake::NameServer ns("127.0.0.2", c.respond);
        fake::Dialogue d;
        fake::Exchanger mx("127.0.0.4", [&](fake::Connection& conn) { d.Run(conn); });
        std::vector<RecipientOutcome> outcomes =
            DeliverRemote(&context, "a@example.test", {c.recipient}, body, ShortTimeouts());
        ASSERT_EQ(outcomes.size(), 1u) << c.label;
        EXPECT_EQ(outcomes[0].outcome, c.outcome) << c.label << ": " << outcomes[0].reply;
        // An expected count of 0 holds at once; for 1 this waits until the exchanger's thread has
        // finished the dialogue.
        EXPECT_TRUE(fake::WaitUntil([&] { return mx.Connections() == c.connections && mx.Idle(); }))
            << c.label;
        // One line for the attempt, whatever its outcome.
        const std::string log = OutboundLog();
        const char* verb = c.outcome == sent    ? "> sent on["
                           : c.outcome == later ? "> deferred on["
                                                : "> refused on[";
        EXPECT_NE(log.find(verb), std::string::npos) << c.label << ": " << log;
        EXPECT_EQ(log.find("\r\n"), log.size() - 2) << c.label << ": one line: " << log;
        ClearOutboundLog();
    }
}

TEST_F(RemoteNetns, ARefusedRecipientGetsNoSecondExchangerButALogLine) {
    REQUIRE_NETNS();
    NameServers("nameserver 127.0.0.2\n");
    fake::NameServer ns("127.0.0.2",
                        AnswerWith(2, MxRecords({{10, "127.0.0.3"}, {20, "127.0.0.4"}})));
    fake::Dialogue d3, d4;
    // The refusal is a 5xx to RCPT, given by the exchanger of best preference. It is final for the
    // recipient, so the one at preference 20 must not be tried.
    d3.rcpt = "550 no such user\r\n";
    fake::Exchanger mx3("127.0.0.3", [&](fake::Connection& c) { d3.Run(c); });
    fake::Exchanger mx4("127.0.0.4", [&](fake::Connection& c) { d4.Run(c); });
    EXPECT_EQ(Delivered(&context, "bob@example.net", body, ShortTimeouts()), 0);
    ASSERT_TRUE(fake::WaitUntil([&] { return mx3.Connections() == 1 && mx3.Idle(); }));
    EXPECT_EQ(mx4.Connections(), 0);
    // The search leaves out the verb and the start of the line: what matters here is that the line
    // names the exchanger that refused.
    EXPECT_NE(OutboundLog().find(" 127.0.0.3 127.0.0.3 from a@example.test to bob@example.net"),
              std::string::npos);
}

TEST_F(RemoteNetns, AMissingBodyFailsBeforeAnyConnection) {
    REQUIRE_NETNS();
    NameServers("nameserver 127.0.0.2\n");
    fake::NameServer ns("127.0.0.2", AnswerWith(1, MxRecords({{10, "127.0.0.4"}})));
    fake::Exchanger mx("127.0.0.4", [](fake::Connection&) {});
    // The suffix makes a body name for which there is no file. The query count of 0 below shows
    // that the failure comes before the name look-up, not merely before the connection.
    EXPECT_EQ(Delivered(&context, "bob@example.net", body + ".gone", ShortTimeouts()), 0);
    EXPECT_EQ(ns.Queries(), 0);
    EXPECT_EQ(mx.Connections(), 0);
}

namespace {

// The event log of the deliveries below.
std::mutex gEventsLock;
// Each entry is the text and whether it was reported as an error. It is global because the
// callback is a plain function with no access to the test's locals.
std::vector<std::pair<std::string, bool>> gEvents;

void CaptureEvent(const std::string& text, bool isError) {
    std::lock_guard<std::mutex> guard(gEventsLock);
    gEvents.emplace_back(text, isError);
}

std::vector<std::pair<std::string, bool>> TakeEvents() {
    std::lock_guard<std::mutex> guard(gEventsLock);
    // Reading and emptying happen under one lock, so an event cannot arrive between the two and be
    // lost.
    return std::exchange(gEvents, {});
}

}  // namespace

TEST_F(RemoteNetns, TlsWithAnExchangerIsToldWhenItChangesAndTheLogLineStaysAsItWas) {
    REQUIRE_NETNS();
    NameServers("nameserver 127.0.0.2\n");
    fake::NameServer ns("127.0.0.2", AnswerWith(1, MxRecords({{10, "127.0.0.4"}})));
    context.logEvent = &CaptureEvent;
    // Drops whatever was captured earlier, so the first case sees its own events alone.
    TakeEvents();
    // Only the start of the line is compared; what follows the protocol version, or the failure's
    // reason in the next one, is left open.
    const std::string tlsLine = "Relaying to 127.0.0.4 uses TLS (TLSv1.3, ";
    const std::string fellBack = "Relaying to 127.0.0.4 is in the clear: TLS failed (handshake: ";
    struct Case {
        const char* label;
        std::optional<std::string> insteadOfHandshake;
        std::string event;  // the start of the one line expected; "" for none
        bool isError;
        // A broken handshake costs a second connection: the first is given up after STARTTLS, and
        // the mail then goes in the clear over a new one.
        int connections;
    } cases[] = {
        {"the first delivery over TLS", std::nullopt, tlsLine, false, 1},
        {"the second one: nothing new", std::nullopt, "", false, 1},
        {"its TLS broken: in the clear, and said", "not TLS\r\n", fellBack, true, 2},
        {"broken again: said once", "not TLS\r\n", "", false, 2},
        {"mended", std::nullopt, tlsLine, false, 1},
    };
    for (const Case& c : cases) {
        fake::Dialogue d;
        // The default reply offers no STARTTLS, so this one has to. The hyphen in "250-mx" marks a
        // line with more to follow, the space in the next the last one.
        d.ehlo = "250-mx\r\n250 STARTTLS\r\n";
        d.insteadOfHandshake = c.insteadOfHandshake;
        fake::Exchanger mx("127.0.0.4", [&](fake::Connection& conn) { d.Run(conn); });
        EXPECT_EQ(Delivered(&context, "bob@example.net", body, ShortTimeouts()), 1) << c.label;
        ASSERT_TRUE(fake::WaitUntil([&] { return mx.Connections() == c.connections && mx.Idle(); }))
            << c.label;
        // The dialogue keeps the data with its closing "." line. The same text is expected in the
        // clear and over TLS, so a fallback must resend the whole message.
        EXPECT_EQ(d.mailData, "Subject: hi\r\n\r\nhello\r\n.\r\n") << c.label;
        std::vector<std::pair<std::string, bool>> events = TakeEvents();
        if (c.event.empty()) {
            // events.front() is evaluated just when the check fails, and then the list is not
            // empty.
            EXPECT_TRUE(events.empty()) << c.label << ": " << events.front().first;
        } else {
            ASSERT_EQ(events.size(), 1u) << c.label;
            EXPECT_EQ(events[0].first.compare(0, c.event.size(), c.event), 0)
                << c.label << ": " << events[0].first;
            EXPECT_EQ(events[0].second, c.isError) << c.label;
        }
        // The outbound log line is the one it always was, TLS or not.
        std::string log = OutboundLog();
        const std::string tail = "] 127.0.0.4 127.0.0.4 from a@example.test to bob@example.net\r\n";
        ASSERT_GT(log.size(), tail.size()) << c.label;
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << c.label;
        EXPECT_EQ(log.find("\r\n"), log.size() - 2) << c.label << ": one line";
        ClearOutboundLog();
    }
}
