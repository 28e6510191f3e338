// The DNS answer parser on arbitrary bytes, after the header and question of
// a real query (so the fuzzer spends its time on the records), or as a
// whole datagram. Checks what the caller relies on: a taken answer parses
// within its bytes, names fit their 127 characters, a malformed answer has
// no records, and only MX exchangers come out (or the domain itself).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/remote.h"
#include "net/dnsresolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    CDnsResolver resolver;
    if (!resolver.BuildQuery("example.com")) {
        abort();
    }
    std::vector<uint8_t> answer;
    if ((data[0] & 1) == 0) {
        // Header flags and ANCOUNT from the input, the question as asked.
        answer.assign(resolver.Query(), resolver.Query() + resolver.QueryLength());
        answer[2] = static_cast<uint8_t>(0x80 | (data[0] & 0x7E));
        answer[3] = data[1];
        answer[7] = size > 2 ? data[2] : 0;
        if (size > 3) {
            answer.insert(answer.end(), data + 3, data + size);
        }
    } else {
        answer.assign(data + 1, data + size);
        if (answer.size() >= 2) {
            answer[0] = resolver.Query()[0];
            answer[1] = resolver.Query()[1];
        }
    }
    if (answer.size() > CDnsResolver::kMessageSize) {
        return 0;
    }
    if (!resolver.TakeAnswer(answer.data(), answer.size())) {
        return 0;
    }
    uint16_t count = resolver.GetAnswerCount();
    if (resolver.IsMalformed() && count != 0) {
        abort();
    }
    DnsRecord record;
    for (int i = 0; i < count; ++i) {
        if (!resolver.GetAnswerRecord(i, record) ||
            record.name.size() > CDnsResolver::kMaxNameText ||
            record.ownerName.size() > CDnsResolver::kMaxNameText) {
            abort();
        }
    }
    if (resolver.GetAnswerRecord(count, record)) {
        abort();
    }
    std::vector<std::string> exchangers = ExchangersToTry(resolver, "example.com");
    if (exchangers.size() > count + 1u) {
        abort();
    }
    return 0;
}
