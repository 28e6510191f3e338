// Hand-made DNS answers for the resolver tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace dnsfixture {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// "mx1.example.com" as uncompressed labels with the ending zero byte.
inline Bytes Name(const std::string& dotted) {
    Bytes out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) {
            dot = dotted.size();
        }
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// Labels without the ending zero, to be followed by a pointer.
inline Bytes Labels(const std::string& dotted) {
    Bytes out = Name(dotted);
    out.pop_back();
    return out;
}

inline Bytes Pointer(uint16_t offset) {
    return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset & 0xFF)};
}

// The question's name: right after the 12-byte header.
inline Bytes ToQuestion() {
    return Pointer(12);
}

inline Bytes U16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
}

inline Bytes Record(const Bytes& owner, uint16_t type, const Bytes& rdata) {
    return Cat({owner,
                U16(type),
                U16(1),
                {0, 0, 0x0E, 0x10},
                U16(static_cast<uint16_t>(rdata.size())),
                rdata});
}

inline Bytes Mx(uint16_t preference, const Bytes& exchange, const Bytes& owner = ToQuestion()) {
    return Record(owner, 15, Cat({U16(preference), exchange}));
}

// Where the question of `query` ends: after its name (uncompressed, as a
// query writes it), QTYPE and QCLASS; what follows is the query's OPT record.
inline int QuestionEnd(const uint8_t* query, int queryLength) {
    int at = 12;
    while (at < queryLength && query[at] != 0) {
        at += 1 + query[at];
    }
    return std::min(at + 5, queryLength);
}

// An answer to `query` (its ID and question) with `ancount` and the records,
// as a server without EDNS gives it: the query's OPT record is not repeated.
inline Bytes Answer(const uint8_t* query, int queryLength, uint16_t ancount, const Bytes& records,
                    uint8_t rcode = 0, bool truncated = false) {
    Bytes out(query, query + QuestionEnd(query, queryLength));
    out[2] = static_cast<uint8_t>(0x81 | (truncated ? 0x02 : 0));  // QR, RD
    out[3] = static_cast<uint8_t>(0x80 | rcode);                   // RA
    out[6] = static_cast<uint8_t>(ancount >> 8);
    out[7] = static_cast<uint8_t>(ancount & 0xFF);
    out[10] = out[11] = 0;  // ARCOUNT
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

// An OPT record (owned by the root unless told) offering `payload` bytes,
// with the upper bits of the RCODE.
inline Bytes Opt(uint16_t payload = 1232, uint8_t extendedRcode = 0, const Bytes& owner = {0}) {
    return Cat({owner, U16(41), U16(payload), {extendedRcode, 0, 0, 0}, U16(0)});
}

// `answer` with its NSCOUNT and ARCOUNT set: the records after the answers
// are the caller's to append.
inline Bytes WithCounts(Bytes answer, uint16_t nscount, uint16_t arcount) {
    answer[8] = static_cast<uint8_t>(nscount >> 8);
    answer[9] = static_cast<uint8_t>(nscount & 0xFF);
    answer[10] = static_cast<uint8_t>(arcount >> 8);
    answer[11] = static_cast<uint8_t>(arcount & 0xFF);
    return answer;
}

}  // namespace dnsfixture
