// Answers beyond 512 bytes, as the resolver parses them: the OPT record of
// EDNS(0) in the query and in the answer, and answers of TCP's size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/remote.h"
#include "dns_fixtures.h"
#include "net/dnsresolver.h"

using namespace dnsfixture;

namespace {

// The tests use this copy both as the start of an expected query and as the question that an
// answer is built on.
Bytes QueryOf(const CDnsResolver& r) {
    return Bytes(r.Query(), r.Query() + r.QueryLength());
}

// `count` MX records for the question's name, each exchanger in its own
// label under example.net ("mx0.example.net" first, written out once).
Bytes ManyMx(int count) {
    // The index doubles as the preference, so mx0 is the most preferred. With a 2-byte owner a
    // record takes 31, 32 or 33 bytes for an index of one, two or three digits, so 400 of them
    // come to 13090 bytes.
    Bytes out;
    for (int i = 0; i < count; ++i) {
        out = Cat(
            {out, Mx(static_cast<uint16_t>(i), Name("mx" + std::to_string(i) + ".example.net"))});
    }
    return out;
}

}  // namespace

TEST(DnsEdns, TheQueryOffersItsPayloadInOneOptRecord) {
    CDnsResolver r;
    ASSERT_EQ(r.BuildQuery("example.com"), 29);
    const Bytes plain = QueryOf(r);
    EXPECT_EQ(r.QueryToSend(false), plain);
    Bytes expected = plain;
    // Counts are big-endian, so byte 11 is the low half of this one. It has to agree with the
    // single record of 11 bytes appended below, where 0x04D0 is 1232, carried in the record's
    // class field.
    expected[11] = 1;  // ARCOUNT
    // The root, OPT, 1232 bytes, extended RCODE 0, version 0, no flags, no data.
    expected = Cat({expected, {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(r.QueryToSend(true), expected);
    EXPECT_EQ(CDnsResolver::kEdnsPayloadSize, 1232);
}

TEST(DnsEdns, TheAnswersOptRecordIsReadNotListed) {
    CDnsResolver resolver;
    ASSERT_GT(resolver.BuildQuery("example.com"), 0);
    const Bytes query = QueryOf(resolver);
    const Bytes mx = Mx(10, Name("mx.example.com"));
    const Bytes glue = Record(Name("mx.example.com"), 1, {192, 0, 2, 25});
    struct Case {
        const char* label;
        Bytes answer;
        bool malformed;
        // The full code is the OPT record's upper bits times 16 plus the header's four bits: 1 and
        // 0 give 16, 2 and 3 give 35. It stays 0 where the OPT with upper bits sits in the answer
        // section or has an owner name.
        int rcode;
        size_t additional;  // records shown
    } cases[] = {
        {"OPT after the glue: only the glue shows",
         Cat({WithCounts(Answer(query.data(), static_cast<int>(query.size()), 1, mx), 0, 2), glue,
              Opt()}),
         false, 0, 1},
        {"OPT before the glue",
         Cat({WithCounts(Answer(query.data(), static_cast<int>(query.size()), 1, mx), 0, 2), Opt(),
              glue}),
         false, 0, 1},
        {"OPT alone",
         Cat({WithCounts(Answer(query.data(), static_cast<int>(query.size()), 1, mx), 0, 1),
              Opt()}),
         false, 0, 0},
        {"no OPT (a server without EDNS)",
         Answer(query.data(), static_cast<int>(query.size()), 1, mx), false, 0, 0},
        {"the upper bits make BADVERS of RCODE 0",
         Cat({WithCounts(Answer(query.data(), static_cast<int>(query.size()), 0, {}), 0, 1),
              Opt(1232, 1)}),
         false, 16, 0},
        {"the upper bits beside NXDOMAIN",
         Cat({WithCounts(Answer(query.data(), static_cast<int>(query.size()), 0, {}, 3), 0, 1),
              Opt(512, 2)}),
         false, 35, 0},
        {"NXDOMAIN with OPT",
         Cat({WithCounts(Answer(query.data(), static_cast<int>(query.size()), 0, {}, 3), 0, 1),
              Opt()}),
         false, 3, 0},
        {"an OPT in the answer section is no OPT of the message",
         Answer(query.data(), static_cast<int>(query.size()), 2, Cat({mx, Opt(1232, 1)})), false, 0,
         0},
        {"two OPT records",
         Cat({WithCounts(Answer(query.data(), static_cast<int>(query.size()), 1, mx), 0, 3), Opt(),
              glue, Opt()}),
         true, 0, 0},
        {"an OPT record owned by a name",
         Cat({WithCounts(Answer(query.data(), static_cast<int>(query.size()), 1, mx), 0, 1),
              Opt(1232, 1, Name("example.com"))}),
         true, 0, 0},
    };
    // One resolver takes all the answers in turn, so a code or record left over from an earlier
    // row would show up in a later one.
    for (const Case& c : cases) {
        // Taking and parsing are judged apart: a message whose ID and question match is taken even
        // when its records are broken, and IsMalformed() tells the rest.
        ASSERT_TRUE(resolver.TakeAnswer(c.answer.data(), c.answer.size())) << c.label;
        EXPECT_EQ(resolver.IsMalformed(), c.malformed) << c.label;
        EXPECT_EQ(resolver.GetResponseCode(), c.rcode) << c.label;
        std::vector<DnsRecord> additional = resolver.AdditionalRecords();
        EXPECT_EQ(additional.size(), c.additional) << c.label;
        for (const DnsRecord& r : additional) {
            EXPECT_NE(r.type, CDnsResolver::kTypeOpt) << c.label;
        }
        if (!c.malformed && c.rcode == 0) {
            EXPECT_EQ(ExchangersToTry(resolver, "example.com"),
                      std::vector<std::string>{"mx.example.com"})
                << c.label;
        } else if (c.malformed) {
            // The valid MX in the answer section is dropped too, although the fault lies in the
            // additional section.
            EXPECT_EQ(resolver.GetAnswerCount(), 0) << c.label;
        }
    }
}

TEST(DnsEdns, AnAnswerOfTcpSizeIsTakenUpToItsCap) {
    CDnsResolver resolver;
    ASSERT_GT(resolver.BuildQuery("example.com"), 0);
    const Bytes query = QueryOf(resolver);
    // 400 exchangers: about 13 KiB, ten times what UDP carries.
    const Bytes big = Answer(query.data(), static_cast<int>(query.size()), 400, ManyMx(400));
    ASSERT_GT(big.size(), 10 * CDnsResolver::kMessageSize);
    ASSERT_LE(big.size(), CDnsResolver::kMaxTcpAnswer);
    ASSERT_TRUE(resolver.TakeAnswer(big.data(), big.size()));
    EXPECT_FALSE(resolver.IsMalformed());
    ASSERT_EQ(resolver.GetAnswerCount(), 400);
    DnsRecord last;
    // Reading the last record shows that parsing went through to the end of the message and did
    // not stop at a UDP-sized limit.
    ASSERT_TRUE(resolver.GetAnswerRecord(399, last));
    EXPECT_EQ(last.name, "mx399.example.net");
    EXPECT_EQ(ExchangersToTry(resolver, "example.com").front(), "mx0.example.net");

    // One byte over the cap is not an answer; the one before stays.
    Bytes over = Answer(query.data(), static_cast<int>(query.size()), 1, Mx(1, Name("x.example")));
    // resize() pads with zero bytes, so the header and question still fit the query and the length
    // is what gets the message refused.
    over.resize(CDnsResolver::kMaxTcpAnswer + 1);
    EXPECT_FALSE(resolver.TakeAnswer(over.data(), over.size()));
    // The refused message announced one record, so 400 shows that a refusal leaves the earlier
    // result untouched.
    EXPECT_EQ(resolver.GetAnswerCount(), 400);
}
