// Answers that do not fit a datagram, against name servers of the test's own
// on 127.0.0.2 (inside a private network namespace): UDP with EDNS(0), the
// retry without it, and the TCP fallback with its faults; then relaying to
// domains whose answers need TCP.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "delivery/remote.h"
#include "dns_fixtures.h"
#include "net/dnsresolver.h"
#include "remote_fakes.h"
#include "remote_world.h"

namespace {

using dnsfixture::Bytes;

// What the TCP side writes for one query: these bytes (length prefix and
// all), the first `bytewise` of them one at a time 2 ms apart, then a close,
// or (hold) nothing more while the connection stays open until the server
// stops.
struct TcpReply {
    // The length prefix is part of these bytes and not added by the server, so a case can make it
    // lie. Left empty, and without hold, the connection closes before a single byte.
    Bytes bytes;
    bool hold = false;
    // With 3, the two length bytes and the first byte of the message arrive apart and the rest in
    // one go. SIZE_MAX is more than a message can have, so the whole reply trickles.
    size_t bytewise = 0;
};

// A name server's TCP side on ip:53: one framed query per connection.
class TcpNameServer {
  public:
    using Respond = std::function<TcpReply(const Bytes& query)>;

    // If the address cannot be bound, no thread starts and the destructor has nothing to join. The
    // thread is started last, in the body, when the members it uses are already initialised.
    TcpNameServer(const std::string& ip, Respond respond) : respond(std::move(respond)) {
        fd = fake::BoundSocket(SOCK_STREAM, ip, 53);
        if (fd >= 0) {
            ::listen(fd, 4);
            thread = std::thread([this] { Run(); });
        }
    }
    // The thread is joined before the listening socket is closed, since Run keeps polling that
    // descriptor until it sees stop. A reply on hold watches stop too, so it doesn't block the
    // join.
    ~TcpNameServer() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::vector<Bytes> Queries() {
        // Returns a copy made under the lock, because the server's thread may still be appending.
        std::lock_guard<std::mutex> guard(lock);
        return queries;
    }

  private:
    void Run() {
        while (!stop) {
            // Waits in slices of 20 ms rather than blocking in accept, so that stop is noticed
            // even if no client comes. Connections are served one after the other on this thread.
            if (!fake::Readable(fd, 20)) {
                continue;
            }
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                Serve(c);
                ::close(c);
            }
        }
    }
    // TCP may deliver fewer bytes than asked for, so this reads on until n have come. A time-out,
    // a close by the client and an error all give false.
    bool ReadAll(int c, uint8_t* to, size_t n) {
        for (size_t got = 0; got < n;) {
            if (!fake::Readable(c, fake::kSafetyMs)) {
                return false;
            }
            ssize_t r = ::recv(c, to + got, n - got, 0);
            if (r <= 0) {
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void Serve(int c) {
        uint8_t prefix[2];
        if (!ReadAll(c, prefix, 2)) {
            return;
        }
        // The length is big-endian: the bytes 0x00 0x28 announce a query of 40 bytes. The prefix
        // is not stored, so a recorded query can be compared directly with one that came over UDP.
        Bytes query(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
        if (!ReadAll(c, query.data(), query.size())) {
            return;
        }
        {
            // Recorded before the reply goes out, so a test whose lookup has finished on that
            // reply finds the query in Queries. The lock is released before respond runs and
            // before the slow sends.
            std::lock_guard<std::mutex> guard(lock);
            queries.push_back(query);
        }
        TcpReply reply = respond(query);
        for (size_t at = 0; at < reply.bytes.size();) {
            const bool piece = at < reply.bytewise;
            size_t n = piece ? 1 : reply.bytes.size() - at;
            // MSG_NOSIGNAL turns a write to a client that has gone into an error. Without it
            // SIGPIPE would end the whole test program, and several cases make the client give up
            // early.
            if (::send(c, reply.bytes.data() + at, n, MSG_NOSIGNAL) <= 0) {
                return;
            }
            at += n;
            if (piece) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        while (reply.hold && !stop) {
            fake::Readable(c, 20);  // until the client goes or the test ends
        }
    }

    Respond respond;
    int fd = -1;
    // Set by the destructor's thread and read by the server's, hence atomic.
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<Bytes> queries;
    std::thread thread;
};

// The two-byte big-endian length that DNS over TCP puts before each message. The sixty-exchanger
// answer for example.net is 1616 bytes long, so it gets 0x06 0x50.
Bytes Framed(const Bytes& message) {
    return dnsfixture::Cat({dnsfixture::U16(static_cast<uint16_t>(message.size())), message});
}

int QuestionEnd(const Bytes& q) {
    return dnsfixture::QuestionEnd(q.data(), static_cast<int>(q.size()));
}

// A query with its OPT record: ARCOUNT 1 and the 11 bytes after the question.
bool HasOpt(const Bytes& q) {
    // For example.net the question ends at 12 + 13 + 4 = 29, so a query with OPT has 40 bytes and
    // one without has 29. The size is tested first.
    return q.size() == static_cast<size_t>(QuestionEnd(q)) + 11 && q[11] == 1;
}

uint16_t TypeOf(const Bytes& q) {
    // QTYPE and QCLASS are the last four bytes of the question, so the type sits four and three
    // bytes before its end: 25 and 26 for example.net, holding 0 and 15 for MX.
    int end = QuestionEnd(q);
    return static_cast<uint16_t>(q[static_cast<size_t>(end) - 4] << 8 |
                                 q[static_cast<size_t>(end) - 3]);
}

Bytes AnswerTo(const Bytes& q, uint16_t ancount, const Bytes& records, uint8_t rcode = 0,
               bool truncated = false) {
    return dnsfixture::Answer(q.data(), static_cast<int>(q.size()), ancount, records, rcode,
                              truncated);
}

// MX records for the question's name: (preference, exchanger) in order.
Bytes MxRecords(const std::vector<std::pair<uint16_t, std::string>>& list) {
    // Keeps the order of the list, which the callers rely on to put the best exchanger last. The
    // answer count in the header is theirs to pass and has to match the list.
    Bytes out;
    for (const auto& [preference, name] : list) {
        out = dnsfixture::Cat({out, dnsfixture::Mx(preference, dnsfixture::Name(name))});
    }
    return out;
}

// Sixty exchangers on 127.0.1.x, preference 10 and up, then (last, as some
// servers order them) 127.0.0.4 with preference 1: about 1.5 KiB, over what
// UDP carries.
std::vector<std::pair<uint16_t, std::string>> SixtyExchangers() {
    std::vector<std::pair<uint16_t, std::string>> list;
    for (int i = 1; i <= 60; ++i) {
        // The preferences run from 11 to 70, so the last entry with 1 is the best of the 61. All
        // the names are written as addresses; the relay cases with this list expect one UDP query
        // in total, so none for an exchanger's address.
        list.emplace_back(static_cast<uint16_t>(10 + i), "127.0.1." + std::to_string(i));
    }
    list.emplace_back(1, "127.0.0.4");
    return list;
}

// The whole answer with the sixty exchangers and the server's OPT record.
Bytes WholeSixty(const Bytes& q) {
    // AnswerTo leaves ARCOUNT at zero, so it is set to 1 again for the OPT record appended behind
    // the answers. All in all 29 bytes of header and question, 1576 of MX records and 11 of OPT.
    Bytes records = MxRecords(SixtyExchangers());
    return dnsfixture::Cat(
        {dnsfixture::WithCounts(AnswerTo(q, 61, records), 0, 1), dnsfixture::Opt()});
}

// The UDP side of the name server, keeping each query.
struct UdpSide {
    std::function<Bytes(const Bytes&)> answer;  // empty: no answer
    std::mutex lock;
    std::vector<Bytes> queries;

    // The function returned refers to this object, which therefore has to outlive the name server
    // using it. The tests declare it first, so it is destroyed last.
    fake::NameServer::Respond Respond() {
        return [this](const Bytes& q) {
            {
                std::lock_guard<std::mutex> guard(lock);
                queries.push_back(q);
            }
            Bytes a = answer(q);
            // An empty answer becomes an empty list of replies: the server stays silent and the
            // client's wait runs out.
            return a.empty() ? std::vector<fake::Reply>{} : std::vector<fake::Reply>{{a}};
        };
    }
    std::vector<Bytes> Queries() {
        std::lock_guard<std::mutex> guard(lock);
        return queries;
    }
};

using UdpAnswer = std::function<Bytes(const Bytes&)>;
using TcpRespond = std::optional<TcpNameServer::Respond>;

}  // namespace

TEST(DnsLarge, LookupOverUdpThenTcp) {
    REQUIRE_NETNS();
    // Sets TC and carries no record, so an answer count above zero can only have come over TCP.
    const UdpAnswer truncated = [](const Bytes& q) { return AnswerTo(q, 0, {}, 0, true); };
    const auto whole = [](const Bytes& q) { return TcpReply{Framed(WholeSixty(q))}; };
    // Refuses a query with OPT with the given code and leaves one without to `plain`. It captures
    // by copy, because the function returned outlives the parameters.
    const auto refuseEdns = [](uint8_t rcode, UdpAnswer plain) -> UdpAnswer {
        return [=](const Bytes& q) { return HasOpt(q) ? AnswerTo(q, 0, {}, rcode) : plain(q); };
    };
    const UdpAnswer oneMx = [](const Bytes& q) {
        return AnswerTo(q, 1, MxRecords({{10, "mx.example.net"}}));
    };
    struct Case {
        const char* label;
        UdpAnswer udp;
        TcpRespond tcp;  // none: nothing listens on TCP
        // These are the resolver's state after the lookup. Where TCP fails, truncated stays true
        // with no answers: the UDP answer is kept as it was.
        bool truncated;
        int answers;
        int rcode = 0;
        bool malformed = false;
        int udpQueries = 1;
        int tcpAsks = -1;  // which UDP query the TCP query repeats; -1 none
    } cases[] = {
        {"TC over UDP, the whole answer over TCP", truncated, whole, false, 61, 0, false, 1, 0},
        {"over TCP in pieces, the length split", truncated,
         [](const Bytes& q) {
             return TcpReply{Framed(WholeSixty(q)), false, 3};
         },
         false, 61, 0, false, 1, 0},
        {"TCP cut short of its length, then closed", truncated,
         [](const Bytes& q) {
             // The prefix still promises 1616 bytes, but only 998 of the message follow before the
             // close.
             Bytes b = Framed(WholeSixty(q));
             b.resize(1000);  // of about 1.5 KiB
             return TcpReply{b};
         },
         true, 0, 0, false, 1, 0},
        {"TCP length past the cap", truncated,
         [](const Bytes& q) {
             // Announces 65535 bytes, whatever really follows.
             return TcpReply{dnsfixture::Cat({{0xFF, 0xFF}, WholeSixty(q)})};
         },
         true, 0, 0, false, 1, 0},
        {"TCP length shorter than a header", truncated,
         [](const Bytes&) {
             // Four bytes are announced and sent, so the framing is consistent, but a DNS header
             // alone takes 12.
             return TcpReply{{0, 4, 1, 2, 3, 4}};
         },
         true, 0, 0, false, 1, 0},
        {"TCP closed before a byte", truncated, [](const Bytes&) { return TcpReply{}; }, true, 0, 0,
         false, 1, 0},
        {"TCP answer with another ID", truncated,
         [](const Bytes& q) {
             Bytes a = WholeSixty(q);
             // Flipping bits by XOR changes the ID for whatever value the query had, where a fixed
             // value might happen to match.
             a[0] ^= 0x5A;
             return TcpReply{Framed(a)};
         },
         true, 0, 0, false, 1, 0},
        {"TCP answer whose count promises a record more: malformed, as over UDP", truncated,
         [](const Bytes& q) {
             Bytes a = WholeSixty(q);
             // The low byte of ANCOUNT. There are 61 MX records and one OPT record, so 62 could
             // still be met by reading the OPT record as an answer; 63 runs past the end. Unlike
             // the framing faults, this one replaces the UDP answer: malformed is set and
             // truncated is not.
             a[7] = 63;  // past the OPT record too
             return TcpReply{Framed(a)};
         },
         false, 0, 0, true, 1, 0},
        {"TCP never answers: the wait ends, the truncated answer stays", truncated,
         [](const Bytes&) {
             return TcpReply{{}, true};
         },
         true, 0, 0, false, 1, 0},
        {"TCP trickles: one time-out for all the reads, not one each", truncated,
         [](const Bytes& q) {
             // 1618 bytes at 2 ms each take over three seconds, against a time-out of one. Each
             // single read gets its byte in time, so only a limit over all of them together ends
             // the wait.
             return TcpReply{Framed(WholeSixty(q)), false, SIZE_MAX};
         },
         true, 0, 0, false, 1, 0},
        {"TCP gives the length and no more", truncated,
         [](const Bytes&) {
             // Promises 1024 bytes and then keeps the connection open, so the wait for the message
             // itself has to end by the time-out, not by a close.
             return TcpReply{{0x04, 0x00}, true};
         },
         true, 0, 0, false, 1, 0},
        {"nothing listens on TCP", truncated, std::nullopt, true, 0, 0, false, 1, -1},
        {"an answer that fits: TCP not asked", oneMx, whole, false, 1, 0, false, 1, -1},
        {"FORMERR to EDNS: answered on the plain retry", refuseEdns(1, oneMx), whole, false, 1, 0,
         false, 2, -1},
        {"NOTIMP to EDNS: likewise", refuseEdns(4, oneMx), whole, false, 1, 0, false, 2, -1},
        {"FORMERR, the plain answer truncated: the plain query over TCP", refuseEdns(1, truncated),
         whole, false, 61, 0, false, 2, 1},
        {"FORMERR and no answer to the retry: the refusal stands",
         refuseEdns(1, [](const Bytes&) { return Bytes{}; }), whole, false, 0, 1, false, 2, -1},
    };
    for (const Case& c : cases) {
        UdpSide udp;
        udp.answer = c.udp;
        fake::NameServer ns("127.0.0.2", udp.Respond());
        std::optional<TcpNameServer> tcp;
        if (c.tcp) {
            // Built in place, since a server with a mutex and a running thread can be neither
            // copied nor moved. Left out, port 53 has no TCP listener and a connection is refused.
            tcp.emplace("127.0.0.2", *c.tcp);
        }
        CDnsResolver resolver;
        resolver.SetReceiveTimeout(1000);
        // The lookup has to succeed in all the cases: a failed TCP attempt or a refused EDNS query
        // still leaves the UDP answer to report.
        ASSERT_TRUE(resolver.LookupMx("127.0.0.2", "example.net")) << c.label;
        EXPECT_EQ(resolver.IsTruncated(), c.truncated) << c.label;
        EXPECT_EQ(resolver.GetAnswerCount(), c.answers) << c.label;
        EXPECT_EQ(resolver.GetResponseCode(), c.rcode) << c.label;
        EXPECT_EQ(resolver.IsMalformed(), c.malformed) << c.label;
        if (c.answers == 61) {
            // The exchanger with preference 1 is the last record of the answer, so it comes out in
            // front only if all 61 were read and then ordered by preference.
            EXPECT_EQ(ExchangersToTry(resolver, "example.net").front(), "127.0.0.4") << c.label;
            EXPECT_TRUE(resolver.AdditionalRecords().empty()) << c.label << ": the OPT record";
        }
        std::vector<Bytes> sent = udp.Queries();
        // Asserted, not just expected, because the queries are read by index below.
        ASSERT_EQ(sent.size(), static_cast<size_t>(c.udpQueries)) << c.label;
        EXPECT_TRUE(HasOpt(sent[0])) << c.label;
        if (sent.size() == 2) {
            EXPECT_FALSE(HasOpt(sent[1])) << c.label << ": the retry goes without OPT";
            // The ID is the first two bytes. A new one keeps a late reply to the refused query
            // from being taken for the answer to the retry.
            EXPECT_NE(sent[0][0] << 8 | sent[0][1], sent[1][0] << 8 | sent[1][1])
                << c.label << ": under a fresh ID";
        }
        std::vector<Bytes> overTcp = tcp ? tcp->Queries() : std::vector<Bytes>{};
        if (c.tcpAsks < 0) {
            EXPECT_TRUE(overTcp.empty()) << c.label;
        } else {
            ASSERT_EQ(overTcp.size(), 1u) << c.label;
            // The same query byte for byte, ID included. After a refusal of EDNS it is the second
            // UDP query that goes over TCP, the one without OPT.
            EXPECT_EQ(overTcp[0], sent[static_cast<size_t>(c.tcpAsks)]) << c.label;
        }
    }
}

namespace {

// The mail root, its resolver configuration naming 127.0.0.2.
class DnsLargeRelay : public RemoteWorld {
  protected:
    void SetUp() override {
        // The base sets up its world first; then the resolver configuration is pointed at the
        // address where both fake servers listen, so that DeliverRemote asks them.
        RemoteWorld::SetUp();
        NameServers("nameserver 127.0.0.2\n");
    }
};

}  // namespace

TEST_F(DnsLargeRelay, DomainsWhoseAnswersNeedTcp) {
    REQUIRE_NETNS();
    const RemoteOutcome sent = RemoteOutcome::kDelivered;
    const RemoteOutcome later = RemoteOutcome::kDeferred;
    // The first twenty exchangers and TC, as a server that fills what fits.
    const UdpAnswer partialSixty = [](const Bytes& q) {
        auto list = SixtyExchangers();
        list.resize(20);
        return AnswerTo(q, 20, MxRecords(list), 0, true);
    };
    const auto wholeSixty = [](const Bytes& q) { return TcpReply{Framed(WholeSixty(q))}; };
    // mx.example.net with its address in the additional section, beside OPT.
    const auto mxWithGlue = [](const Bytes& q) {
        // An A record (type 1) for the exchanger. It is placed behind the OPT record, so a reader
        // that stopped at OPT would miss the address and have to query for it.
        Bytes glue = dnsfixture::Record(dnsfixture::Name("mx.example.net"), 1, {127, 0, 0, 4});
        return dnsfixture::Cat(
            {dnsfixture::WithCounts(AnswerTo(q, 1, MxRecords({{10, "mx.example.net"}})), 0, 2),
             dnsfixture::Opt(), glue});
    };
    // MX mx.example.net without glue; its A answer truncated and empty.
    const UdpAnswer addressCutOff = [](const Bytes& q) {
        if (TypeOf(q) == CDnsResolver::kTypeMx) {
            return AnswerTo(q, 1, MxRecords({{10, "mx.example.net"}}));
        }
        // TC is set for the A query alone; other types get a complete answer without records. An
        // empty answer that was cut off must not be read as "has no address", which is why the
        // case without TCP expects a deferral.
        return AnswerTo(q, 0, {}, 0, TypeOf(q) == CDnsResolver::kTypeA);
    };
    const auto wholeAddress = [](const Bytes& q) {
        Bytes a = dnsfixture::Record(dnsfixture::ToQuestion(), 1, {127, 0, 0, 4});
        return TcpReply{Framed(AnswerTo(q, 1, a))};
    };
    struct Case {
        const char* label;
        UdpAnswer udp;
        TcpRespond tcp;
        RemoteOutcome outcome;
        // Shows whether the exchanger's address was asked for: 1 is the MX query alone, 3 means
        // that two more followed it.
        int udpQueries;
    } cases[] = {
        {"sixty exchangers, the lowest preference past UDP's share: reached over TCP", partialSixty,
         wholeSixty, sent, 1},
        {"sixty exchangers and no TCP: the share UDP brought is tried, then deferred", partialSixty,
         std::nullopt, later, 1},
        {"an MX answer cut off empty and no TCP: deferred",
         [](const Bytes& q) { return AnswerTo(q, 0, {}, 0, true); }, std::nullopt, later, 1},
        {"the MX answer and its glue over TCP: no address query",
         [](const Bytes& q) { return AnswerTo(q, 0, {}, 0, true); },
         [=](const Bytes& q) { return TcpReply{Framed(mxWithGlue(q))}; }, sent, 1},
        {"the glue beside OPT over UDP", mxWithGlue, std::nullopt, sent, 1},
        {"the exchanger's A answer cut off, completed over TCP", addressCutOff, wholeAddress, sent,
         3},
        {"the exchanger's A answer cut off and no TCP: deferred, not refused", addressCutOff,
         std::nullopt, later, 3},
    };
    RemoteTimeouts timeouts;
    timeouts.dnsMs = 1000;
    timeouts.connectMs = 2000;
    timeouts.greetingMs = 2000;
    timeouts.greetingPauseMs = 0;
    timeouts.replyMs = 2000;
    for (const Case& c : cases) {
        UdpSide udp;
        udp.answer = c.udp;
        fake::NameServer ns("127.0.0.2", udp.Respond());
        std::optional<TcpNameServer> tcp;
        if (c.tcp) {
            tcp.emplace("127.0.0.2", *c.tcp);
        }
        fake::Dialogue d;
        // The only working mail server in this test. The dialogue is declared before it, as the
        // server's callback uses it by reference.
        fake::Exchanger mx("127.0.0.4", [&](fake::Connection& conn) { d.Run(conn); });
        std::vector<RecipientOutcome> outcomes =
            DeliverRemote(&context, "a@example.test", {"bob@example.net"}, body, timeouts);
        ASSERT_EQ(outcomes.size(), 1u) << c.label;
        EXPECT_EQ(outcomes[0].outcome, c.outcome) << c.label << ": " << outcomes[0].reply;
        EXPECT_EQ(udp.Queries().size(), static_cast<size_t>(c.udpQueries)) << c.label;
        // The exchanger runs on its own and may still be ending its side when DeliverRemote
        // returns, so its connections are counted only once it is idle.
        ASSERT_TRUE(fake::WaitUntil([&] { return mx.Idle(); })) << c.label;
        // A deferred message must not have reached the exchanger at all, and a delivered one must
        // have used a single connection.
        EXPECT_EQ(mx.Connections(), c.outcome == sent ? 1 : 0) << c.label;
    }
}
