// The DNS answer parser on arbitrary answers to a fixed MX query.
//
// Input: the answer from its flags on. The harness gives it the query's ID
// and question, as a real answer would have them, so TakeAnswer takes it;
// everything after the question (counts, records, names, pointers) is the
// fuzzer's. Then DecodeName and ParseRecord at every position, each record
// by GetAnswerRecord, and the exchangers remote delivery would try. Checks:
// what comes back lies within the received bytes, names keep to 127
// characters, and a record the count promises can be read.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "delivery/remote.h"
#include "fuzz_util.h"
#include "net/dnsresolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CDnsResolver resolver;
    static const int queryLength = resolver.BuildQuery("mx.example.com").value_or(0);
    const uint8_t* query = resolver.Query();

    std::vector<uint8_t> answer(query, query + queryLength);
    answer[2] = 0x81;  // a response, recursion desired
    // The fuzzer's bytes: flags and counts over the header's last ten bytes,
    // the rest after the question.
    size_t headerBytes = std::min<size_t>(size, 10);
    for (size_t i = 0; i < headerBytes; ++i) {
        if (i == 2 || i == 3) {
            continue;  // QDCOUNT stays 1
        }
        answer[2 + i] = data[i];
    }
    answer[2] |= 0x80;
    answer.insert(answer.end(), data + headerBytes, data + size);
    if (answer.size() > CDnsResolver::kMessageSize) {
        answer.resize(CDnsResolver::kMessageSize);
    }
    if (!resolver.TakeAnswer(answer.data(), answer.size())) {
        fuzzutil::Fail("an answer to the query was not taken");
    }
    const int length = static_cast<int>(answer.size());

    std::string name;
    DnsRecord record;
    for (int position = -1; position <= length; ++position) {
        std::optional<int> after = resolver.DecodeName(position, name);
        if (after && (*after <= position || *after > length)) {
            fuzzutil::Fail("DecodeName went outside the answer");
        }
        if (name.size() > CDnsResolver::kMaxNameText) {
            fuzzutil::Fail("a name over 127 characters");
        }
        std::optional<int> next = resolver.ParseRecord(position, record);
        if (next && (*next <= position || *next > length)) {
            fuzzutil::Fail("ParseRecord went outside the answer");
        }
        if (next &&
            (record.ownerName.size() > CDnsResolver::kMaxNameText || record.name.size() > 65535)) {
            fuzzutil::Fail("a record name over its bound");
        }
    }
    uint16_t count = resolver.GetAnswerCount();
    if (count > 0 && resolver.IsMalformed()) {
        fuzzutil::Fail("records counted in a malformed answer");
    }
    for (int i = 0; i < count; ++i) {
        if (!resolver.GetAnswerRecord(i, record)) {
            fuzzutil::Fail("a record of a well-formed answer cannot be read");
        }
        if (record.type == CDnsResolver::kTypeMx &&
            record.name.size() > CDnsResolver::kMaxNameText) {
            fuzzutil::Fail("an exchanger name over 127 characters");
        }
    }
    if (resolver.GetAnswerRecord(count, record) || resolver.GetAnswerRecord(-1, record)) {
        fuzzutil::Fail("a record beyond the count");
    }
    // What remote delivery makes of it: names it may look up.
    for (const std::string& exchanger : ExchangersToTry(resolver, "mx.example.com")) {
        if (exchanger.size() > CDnsResolver::kMaxNameText) {
            fuzzutil::Fail("an exchanger to try that no record could name");
        }
    }
    return 0;
}
