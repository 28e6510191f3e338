/*
 * Checks MX lookups byte by byte: the query that BuildQuery() writes, and what the resolver makes
 * of answers put together by hand. An answer test first builds a query, because TakeAnswer()
 * compares the ID and question with it, then bases the answer on those bytes and adds records.
 * TakeAnswer() says whether the message answers the query at all; IsMalformed() then tells whether
 * its records could be read, and a malformed message counts as having none. ExchangersToTry()
 * turns the result into the ordered list of hosts for delivery.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "delivery/remote.h"
#include "dns_fixtures.h"
#include "net/dnsresolver.h"

using namespace dnsfixture;

namespace {

std::vector<uint8_t> QueryBytes(const CDnsResolver& r) {
    return std::vector<uint8_t>(r.Query(), r.Query() + r.QueryLength());
}

}  // namespace

TEST(DnsQuery, ExampleComGivesTheQnameAndTwentyNineBytes) {
    for (const char* domain : {"example.com", "example.com."}) {
        CDnsResolver r;
        ASSERT_EQ(r.BuildQuery(domain), 29) << domain;
        std::vector<uint8_t> q = QueryBytes(r);
        // The first two bytes are the ID, which differs between queries. The other 27 are fixed:
        // 10 of header, 13 of name, and 4 for type 15 (MX) and class 1 (IN).
        std::vector<uint8_t> rest(q.begin() + 2, q.end());
        std::vector<uint8_t> expected =
            Cat({{0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, Name("example.com"), {0, 15, 0, 1}});
        EXPECT_EQ(rest, expected) << domain;
    }
}

TEST(DnsQuery, EachQueryHasAFreshId) {
    std::set<int> ids;
    for (int i = 0; i < 16; ++i) {
        CDnsResolver r;
        ASSERT_GT(r.BuildQuery("example.com"), 0);
        ids.insert(r.Query()[0] << 8 | r.Query()[1]);
    }
    // Random 16-bit IDs may repeat within 16 draws, so asking for 16 distinct values would fail
    // now and then; a second value is enough to rule out a constant.
    EXPECT_GT(ids.size(), 1u);
}

TEST(DnsQuery, BadLabelsAreRefused) {
    // A length byte has six bits for the length, so 63 is the longest label. In the table, three
    // such labels and one of 61 take 3 * 64 + 62 + 1 = 255 bytes, exactly the limit.
    const std::string label63(63, 'a');
    struct Case {
        std::string domain;
        bool refused;
    } cases[] = {
        {"", true},
        {".", true},
        {"a..b", true},
        {".example.com", true},
        {"example.com..", true},
        {std::string(64, 'a') + ".com", true},
        {label63 + ".com", false},
        // 4 labels of 63 give a QNAME of 257 bytes, over RFC 1035's 255.
        {label63 + "." + label63 + "." + label63 + "." + label63, true},
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), false},
        {"localhost", false},
    };
    for (const Case& c : cases) {
        CDnsResolver r;
        EXPECT_EQ(!r.BuildQuery(c.domain), c.refused) << c.domain;
    }
}

// What `name` holds depends on the type: the exchange for MX, the target for CNAME, the four raw
// address bytes for A. The preference is compared for MX records only.
struct Expected {
    uint16_t type;
    uint16_t preference;
    std::string name;
};

Bytes Prefix(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

TEST(DnsAnswer, HandMadeAnswers) {
    CDnsResolver resolver;
    ASSERT_EQ(resolver.BuildQuery("example.com"), 29);
    const std::vector<uint8_t> query = QueryBytes(resolver);
    // Offsets in the answer: the question's name at 12, the first record at
    // 29, its RDATA at 41 (after a 2-byte owner), an MX exchange at 43.
    const std::string label60(60, 'x');
    // The pointer rows rest on these offsets. Pointer(41) is the CNAME's target in the first
    // record, 29 + 2 + 10. Pointer(43) leads an exchange back to its own first label, and
    // Pointer(29) makes an owner name point at itself; a decoder that simply followed either would
    // never stop.
    struct Case {
        const char* label;
        uint16_t ancount;
        // A decoded name may have 127 characters: 63 + 1 + 63 fits, while 60 + 1 + 60 + 1 + 6 =
        // 128 makes the message malformed.
        Bytes records;
        std::vector<Expected> expected;  // empty and malformed: no records
        // In order of trial: lowest preference first, ties as in the answer. Without an MX the
        // domain itself stands in, but not after a name error or a truncated or malformed answer,
        // where the list is empty.
        std::vector<std::string> exchangers;
        bool malformed = false;
        uint8_t rcode = 0;
        bool truncated = false;
    } cases[] = {
        {"MX with a compressed exchange name, then the next record",
         2,
         Cat({Mx(20, Cat({Labels("mx2"), ToQuestion()})), Mx(10, Name("mx1.example.net"))}),
         {{15, 20, "mx2.example.com"}, {15, 10, "mx1.example.net"}},
         {"mx1.example.net", "mx2.example.com"}},
        {"equal preferences keep the answer's order",
         3,
         Cat({Mx(5, Name("b.example")), Mx(5, Name("a.example")), Mx(1, Name("c.example"))}),
         {{15, 5, "b.example"}, {15, 5, "a.example"}, {15, 1, "c.example"}},
         {"c.example", "b.example", "a.example"}},
        {"CNAME first: its target is record 0, only the MX is used",
         2,
         Cat({Record(ToQuestion(), 5, Name("mail.example.org")),
              Mx(10, Name("mx.example.org"), Pointer(41))}),
         {{5, 0, "mail.example.org"}, {15, 10, "mx.example.org"}},
         {"mx.example.org"}},
        {"a name of 127 characters fits",
         1,
         Mx(1, Name(std::string(63, 'a') + "." + std::string(63, 'b'))),
         {{15, 1, std::string(63, 'a') + "." + std::string(63, 'b')}},
         {std::string(63, 'a') + "." + std::string(63, 'b')}},
        {"ANCOUNT 0: the domain itself", 0, {}, {}, {"example.com"}},
        {"an A record only: the domain itself",
         1,
         Record(ToQuestion(), 1, {192, 0, 2, 25}),
         {{1, 0, std::string("\xC0\x00\x02\x19", 4)}},
         {"example.com"}},
        {"a name error: nothing to try", 0, {}, {}, {}, false, 3},
        {"truncated without MX: nothing to try", 0, {}, {}, {}, false, 0, true},
        {"cut off inside a record", 1, Prefix(Mx(10, Name("mx1.example.net")), 10), {}, {}, true},
        {"ANCOUNT beyond the records", 2, Mx(10, Name("mx1.example.net")), {}, {}, true},
        {"RDLENGTH past the end",
         1,
         Cat({ToQuestion(), U16(15), U16(1), {0, 0, 0, 0}, U16(200), U16(10)}),
         {},
         {},
         true},
        {"RDLENGTH longer than the exchange name",
         1,
         Record(ToQuestion(), 15, Cat({U16(10), Name("mx.example"), {0, 0}})),
         {},
         {},
         true},
        {"pointer loop in the exchange name",
         1,
         Mx(10, Cat({Labels("mx"), Pointer(43)})),
         {},
         {},
         true},
        {"owner name pointing at itself", 1, Mx(10, Name("mx.example"), Pointer(29)), {}, {}, true},
        {"pointer past the end", 1, Mx(10, Cat({Labels("mx"), Pointer(0x3FFF)})), {}, {}, true},
        {"pointer forwards into the next record",
         2,
         Cat({Mx(10, Pointer(61)), Mx(20, Name("mx.example"))}),
         {},
         {},
         true},
        {"length byte 0x40", 1, Mx(10, {0x40, 'a', 0}), {}, {}, true},
        {"length byte 0x80", 1, Mx(10, {0x80, 'a', 0}), {}, {}, true},
        {"label past the end", 1, Mx(10, {10, 'a', 'b'}), {}, {}, true},
        {"name over 127 characters",
         1,
         Mx(10, Name(label60 + "." + label60 + "." + "abcdef")),
         {},
         {},
         true},
    };
    for (const Case& c : cases) {
        Bytes answer = Answer(query.data(), static_cast<int>(query.size()), c.ancount, c.records,
                              c.rcode, c.truncated);
        ASSERT_TRUE(resolver.TakeAnswer(answer.data(), answer.size())) << c.label;
        EXPECT_EQ(resolver.IsMalformed(), c.malformed) << c.label;
        // With ANCOUNT 2 and one complete MX, even the readable record is not counted.
        EXPECT_EQ(resolver.GetAnswerCount(), c.malformed ? 0 : c.ancount) << c.label;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            DnsRecord record;
            ASSERT_TRUE(resolver.GetAnswerRecord(static_cast<int>(i), record)) << c.label;
            EXPECT_EQ(record.type, c.expected[i].type) << c.label << " #" << i;
            EXPECT_EQ(record.name, c.expected[i].name) << c.label << " #" << i;
            if (record.type == CDnsResolver::kTypeMx) {
                EXPECT_EQ(record.preference, c.expected[i].preference) << c.label << " #" << i;
            }
        }
        DnsRecord past;
        EXPECT_FALSE(resolver.GetAnswerRecord(static_cast<int>(c.expected.size()), past))
            << c.label;
        EXPECT_EQ(ExchangersToTry(resolver, "example.com"), c.exchangers) << c.label;
    }
}

TEST(DnsAnswer, OnlyAnAnswerToTheQueryAsAskedIsTaken) {
    CDnsResolver resolver;
    ASSERT_GT(resolver.BuildQuery("example.com"), 0);
    const Bytes query = QueryBytes(resolver);
    const Bytes good =
        Answer(query.data(), static_cast<int>(query.size()), 1, Mx(10, Name("mx.example.com")));
    CDnsResolver other;
    ASSERT_GT(other.BuildQuery("example.org"), 0);
    struct Case {
        const char* label;
        Bytes answer;
        bool taken;
    } cases[] = {
        {"as asked", good, true},
        {"the question in other case",
         [&] {
             Bytes b = good;
             // Byte 12 is the label's length, so 13 is its first letter.
             b[13] = 'E';
             return b;
         }(),
         true},
        {"another ID",
         [&] {
             Bytes b = good;
             b[1] ^= 0x5A;
             return b;
         }(),
         false},
        {"another question",
         Answer(other.Query(), other.QueryLength(), 1, Mx(10, Name("mx.example.com"))), false},
        {"another question type",
         [&] {
             Bytes b = good;
             // This is the low byte of the question's type, after 12 bytes of header and 13 of
             // name: MX (15) becomes A (1).
             b[26] = 1;
             return b;
         }(),
         false},
        {"not a response (QR clear)",
         [&] {
             Bytes b = good;
             b[2] &= 0x7F;
             return b;
         }(),
         false},
        {"no question",
         [&] {
             Bytes b = good;
             b[5] = 0;
             return b;
         }(),
         false},
        {"shorter than the question", Prefix(good, 20), false},
        {"only a header", Prefix(good, 12), false},
    };
    for (const Case& c : cases) {
        CDnsResolver r;
        ASSERT_GT(r.BuildQuery("example.com"), 0);
        // The same query bytes, so the ID matches unless the case changed it.
        Bytes answer = c.answer;
        // XOR with both IDs swaps the old one for the new: an unchanged byte equals the one in
        // `query`, which cancels out and leaves that of `r`. In the row with another ID the 0x5A
        // remains, so that ID still differs.
        answer[0] = answer[0] ^ query[0] ^ r.Query()[0];
        answer[1] = answer[1] ^ query[1] ^ r.Query()[1];
        EXPECT_EQ(r.TakeAnswer(answer.data(), answer.size()), c.taken) << c.label;
        EXPECT_EQ(r.GetAnswerCount(), c.taken ? 1 : 0) << c.label;
    }
}

TEST(DnsAnswer, DecodeNameStopsAfterTheFirstPointer) {
    CDnsResolver resolver;
    ASSERT_GT(resolver.BuildQuery("example.com"), 0);
    const Bytes query = QueryBytes(resolver);
    Bytes answer = Answer(query.data(), static_cast<int>(query.size()), 1,
                          Mx(7, Cat({Labels("mx"), ToQuestion()})));
    ASSERT_TRUE(resolver.TakeAnswer(answer.data(), answer.size()));
    std::string name;
    EXPECT_EQ(resolver.DecodeName(12, name), 25);
    EXPECT_EQ(name, "example.com");
    // The result is the offset behind the name as it stands in the record: 3 bytes of label and 2
    // of pointer. Following the pointer to 12 adds text but must not move this position, or the
    // next field would be read from the question.
    EXPECT_EQ(resolver.DecodeName(43, name), 43 + 3 + 2);
    EXPECT_EQ(name, "mx.example.com");
    // An offset must lie inside the message, and its size is already one too far.
    EXPECT_EQ(resolver.DecodeName(static_cast<int>(answer.size()), name), std::nullopt);
    EXPECT_EQ(resolver.DecodeName(-1, name), std::nullopt);
    DnsRecord record;
    // Owner 2, fixed fields 10, preference 2 and exchange 5 make 19 bytes, so the only record ends
    // at 48, where the message ends.
    EXPECT_EQ(resolver.ParseRecord(29, record), static_cast<int>(answer.size()));
}
