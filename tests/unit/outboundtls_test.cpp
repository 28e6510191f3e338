// What the event log hears about TLS with each exchanger: a line when an
// exchanger's use of TLS changes, nothing while it stays the same.
#include "delivery/outboundtls.h"

#include <gtest/gtest.h>

namespace {

using Use = OutboundTls::Use;

// Every outcome carries a version, a cipher, the code 454 and a failure text, whatever its use.
// The exact lines below therefore also show that each use quotes just the fields that belong to
// it: a kUsed line mentions no 454.
OutboundTls Outcome(Use use) {
    OutboundTls t;
    t.use = use;
    t.version = "TLSv1.3";
    t.cipher = "TLS_AES_256_GCM_SHA384";
    t.refusalCode = 454;
    t.failure = "handshake: wrong version number";
    return t;
}

}  // namespace

// One notes object lives through the whole table, so the order of the rows matters: what is
// expected of a row depends on the last use noted for that exchanger. The upper-case row expects
// silence because names are matched without regard to case.
TEST(OutboundTlsNotes, ALineOnEachChangeOfAnExchangersTls) {
    COutboundTlsNotes notes;
    struct Step {
        const char* exchanger;
        Use use;
        const char* line;  // nullptr: nothing said
        bool isError;
    } steps[] = {
        {"mx.example.net", Use::kUsed,
         "Relaying to mx.example.net uses TLS (TLSv1.3, TLS_AES_256_GCM_SHA384)", false},
        {"mx.example.net", Use::kUsed, nullptr, false},
        {"MX.Example.NET", Use::kUsed, nullptr, false},
        {"mx.example.org", Use::kNotOffered,
         "Relaying to mx.example.org is in the clear: it offers no STARTTLS", false},
        {"mx.example.net", Use::kFellBack,
         "Relaying to mx.example.net is in the clear: TLS failed (handshake: wrong version "
         "number), so the connection was made again without it",
         true},
        {"mx.example.net", Use::kFellBack, nullptr, false},
        {"mx.example.net", Use::kRefused,
         "Relaying to mx.example.net is in the clear: it answered STARTTLS with 454", false},
        {"mx.example.org", Use::kNotOffered, nullptr, false},
    };
    for (const Step& s : steps) {
        std::optional<COutboundTlsNotes::Line> line = notes.Note(s.exchanger, Outcome(s.use));
        if (s.line == nullptr) {
            // The message reads line->text only when the expectation fails, which is when the
            // optional holds a line.
            EXPECT_FALSE(line) << s.exchanger << ": " << line->text;
            continue;
        }
        // An ASSERT, since the next two checks dereference the optional.
        ASSERT_TRUE(line) << s.line;
        EXPECT_EQ(line->text, s.line);
        EXPECT_EQ(line->isError, s.isError) << s.line;
    }
}

TEST(OutboundTlsNotes, PastItsBoundTheTableStartsOver) {
    COutboundTlsNotes notes;
    // Fills the table exactly to its bound; each name is new, so each must give a line.
    for (size_t i = 0; i < COutboundTlsNotes::kMaxExchangers; ++i) {
        ASSERT_TRUE(notes.Note("mx" + std::to_string(i), Outcome(Use::kUsed)));
    }
    EXPECT_FALSE(notes.Note("mx0", Outcome(Use::kUsed))) << "all still remembered";
    // One name past the bound empties the table, so mx0 counts as new again below.
    EXPECT_TRUE(notes.Note("one.more", Outcome(Use::kUsed)));
    EXPECT_TRUE(notes.Note("mx0", Outcome(Use::kUsed))) << "forgotten, so said again";
}
