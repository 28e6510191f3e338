/*
 * Sends one DNS query at a time and keeps the matching answer for reading. Lookup has BuildQuery
 * write header and question into `query`, asks over UDP, asks again without EDNS if the server
 * refuses it, and turns to TCP for a truncated answer, all under one deadline. Both transports
 * pass what they receive to TakeAnswer, which matches it against `query`, stores it in `answer`
 * and checks its records. The reading methods then parse `answer` afresh on each call, starting at
 * queryLength, where the echoed question ends, so `query` and `answer` must belong together.
 */
#include "net/dnsresolver.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "net/tcpclientsocket.h"
#include "net/udpsocket.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/event.h"

namespace {

// This mask and the next two apply to byte 2 of the header: the query sets the first, an answer
// must carry the second, and the third sends Lookup to TCP.
constexpr uint8_t kFlagsRecursionDesired = 0x01;
constexpr uint8_t kFlagResponse = 0x80;
constexpr uint8_t kFlagTruncated = 0x02;
constexpr uint8_t kPointerBits = 0xC0;
// The codes on which Lookup repeats the query without EDNS. 16 does not fit the header's four-bit
// code, so it can only show up through the OPT record's extra bits.
constexpr int kRcodeFormErr = 1;
constexpr int kRcodeNotImp = 4;
constexpr int kRcodeBadVers = 16;

// Reads big-endian fields within the received bytes; the first read past
// the end fails this and every later read.
class CDnsCursor {
  public:
    // A start past the end counts as failed at once, which keeps the subtraction in Have from
    // wrapping around.
    CDnsCursor(const uint8_t* data, size_t size, size_t position)
        : data(data), size(size), position(position), failed(position > size) {}

    // Gives 0 once the cursor has failed, so a caller can read several fields in a row and test
    // Failed() once at the end.
    uint16_t U16() {
        if (!Have(2)) {
            return 0;
        }
        uint16_t v = static_cast<uint16_t>((data[position] << 8) | data[position + 1]);
        position += 2;
        return v;
    }
    uint32_t U32() {
        // The high half is read in a statement of its own, because C++ does not fix which operand
        // of | is evaluated first.
        uint32_t high = U16();
        return (high << 16) | U16();
    }
    bool Failed() const { return failed; }
    size_t Position() const { return position; }

  private:
    // Compares against the bytes left instead of adding to the position, so no sum can overflow.
    // `failed` is not reset, even if a smaller read would still fit.
    bool Have(size_t n) {
        if (failed || size - position < n) {
            failed = true;
        }
        return !failed;
    }

    const uint8_t* data;
    size_t size;
    size_t position;
    bool failed;
};

// The source is thread_local, so threads do not share one random_device object.
uint16_t FreshQueryId() {
    // The kernel's randomness: an off-path forger cannot predict the next ID.
    static thread_local std::random_device source;
    return static_cast<uint16_t>(source() & 0xFFFF);
}

}  // namespace

CDnsResolver::CDnsResolver() : query(kMessageSize) {}

// Gives the length of header plus question, or nothing for a name that cannot be encoded. The name
// is checked in full before any member changes. For "a.example" the QNAME takes 1+1+1+7+1 = 11
// bytes, so the query has 12 + 11 + 4 = 27.
std::optional<int> CDnsResolver::BuildQuery(std::string_view domain, uint16_t type) {
    // "example.org." and "example.org" give the same query; without this the final dot would leave
    // an empty last label. The root "." becomes empty here and is refused below.
    if (!domain.empty() && domain.back() == '.') {
        domain.remove_suffix(1);
    }
    // The QNAME: a length byte before each label, a zero byte at the end.
    std::vector<uint8_t> qname;
    size_t start = 0;
    for (;;) {
        size_t dot = domain.find('.', start);
        std::string_view label = domain.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label, as in "a..b" or an empty domain, would put a zero byte in the middle and
        // end the name early. An over-long one could set the top bits of the length byte, which
        // mark a compression pointer.
        if (label.empty() || label.size() > kMaxLabel) {
            return std::nullopt;
        }
        qname.push_back(static_cast<uint8_t>(label.size()));
        qname.insert(qname.end(), label.begin(), label.end());
        // The extra 1 is for the closing zero byte, which is added after the loop.
        if (qname.size() + 1 > kMaxQname) {
            return std::nullopt;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    qname.push_back(0);

    uint16_t id = FreshQueryId();
    const uint8_t header[kHeaderSize] = {static_cast<uint8_t>(id >> 8),
                                         static_cast<uint8_t>(id & 0xFF),
                                         kFlagsRecursionDesired,
                                         0,
                                         0,
                                         1,  // QDCOUNT
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0};
    std::fill(query.begin(), query.end(), 0);
    std::memcpy(query.data(), header, kHeaderSize);
    std::memcpy(query.data() + kHeaderSize, qname.data(), qname.size());
    size_t at = kHeaderSize + qname.size();
    const uint8_t tail[4] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type & 0xFF), 0,
                             1};  // QTYPE, QCLASS IN
    std::memcpy(query.data() + at, tail, sizeof tail);
    queryLength = static_cast<int>(at + sizeof tail);
    // Readers find their records from queryLength, so an answer to the former query must not stay
    // readable once that length changes.
    answerLength = -1;
    malformed = false;
    return queryLength;
}

// The OPT record goes into the copy and not into `query`, so queryLength marks the end of the
// question with or without EDNS. It adds 11 bytes: a 27-byte query goes out as 38.
std::vector<uint8_t> CDnsResolver::QueryToSend(bool edns) const {
    std::vector<uint8_t> wire(query.begin(), query.begin() + std::max(queryLength, 0));
    if (edns && queryLength > 0) {
        wire[11] = 1;  // ARCOUNT
        auto put16 = [&wire](uint16_t v) {
            wire.push_back(static_cast<uint8_t>(v >> 8));
            wire.push_back(static_cast<uint8_t>(v & 0xFF));
        };
        wire.push_back(0);  // owned by the root
        put16(kTypeOpt);
        put16(kEdnsPayloadSize);  // in place of CLASS
        put16(0);                 // in place of TTL: extended RCODE 0, version 0,
        put16(0);                 // no DNSSEC
        put16(0);                 // RDLENGTH: no options
    }
    return wire;
}

// True means a matching answer arrived, even one with an error code or malformed records;
// GetResponseCode and GetAnswerCount tell more. False means an unusable name or no answer in time.
bool CDnsResolver::Lookup(const std::string& server, const std::string& domain, uint16_t type) {
    // Dropped here as well as in BuildQuery, which leaves the old answer alone when it refuses a
    // name.
    answerLength = -1;
    malformed = false;
    if (!BuildQuery(domain, type)) {
        return false;
    }
    // One deadline covers the UDP query, the plain repeat and TCP, so the retries cannot add up to
    // several time-outs.
    const int64_t deadline = platform::MonotonicMs() + std::max(receiveTimeoutMs, 0);
    std::vector<uint8_t> wire = QueryToSend(/*edns=*/true);
    if (!AskOverUdp(server, wire, deadline)) {
        return false;
    }
    const int rcode = GetResponseCode();
    if (rcode == kRcodeFormErr || rcode == kRcodeNotImp || rcode == kRcodeBadVers) {
        // A server from before EDNS: the plain query, as a query of its own
        // with an ID of its own. When that gets no answer, the refusal stays
        // the answer.
        const uint16_t refused = static_cast<uint16_t>(query[0] << 8 | query[1]);
        uint16_t id = FreshQueryId();
        // With the same ID, a late copy of the refusal would pass as the answer to the repeated
        // query.
        while (id == refused) {
            id = FreshQueryId();
        }
        query[0] = static_cast<uint8_t>(id >> 8);
        query[1] = static_cast<uint8_t>(id & 0xFF);
        wire = QueryToSend(/*edns=*/false);
        AskOverUdp(server, wire, deadline);
    }
    // `wire` is the form sent last, so a server that refused EDNS is not offered it again. If TCP
    // fails, the truncated answer stays in place and the result is still true; IsTruncated tells
    // the caller.
    if (IsTruncated()) {
        AskOverTcp(server, wire, deadline);
    }
    return true;
}

bool CDnsResolver::AskOverUdp(const std::string& server, const std::vector<uint8_t>& wire,
                              int64_t deadline) {
    // The server must be an IPv4 address in text form. It is parsed here too, because each reply's
    // sender is compared with it.
    std::optional<platform::Ipv4Address> asked = platform::Ipv4Address::Parse(server, kDnsPort);
    CUdpSocket udp;
    if (!asked ||
        udp.SendTo(reinterpret_cast<const char*>(wire.data()), wire.size(), server, kDnsPort) < 0) {
        return false;
    }
    std::vector<uint8_t> datagram(kMessageSize);
    bool result = false;
    // A stray datagram does not end the wait, nor does it extend it: each round waits only for
    // what is left until the deadline.
    for (;;) {
        int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) {
            break;
        }
        platform::Ipv4Address from;
        long n = udp.Receive(reinterpret_cast<char*>(datagram.data()), datagram.size(), &from,
                             static_cast<int>(left));
        if (n < 0) {
            // An over-long datagram is passed over like any other stray one.
            if (platform::GetLastError() == platform::kWsaeMsgSize) {
                continue;
            }
            break;
        }
        // Replies count only from the address and port asked. TakeAnswer then checks ID and
        // question, and a mismatch there also just goes on waiting.
        if (from.address != asked->address || from.port != kDnsPort) {
            continue;
        }
        if (TakeAnswer(datagram.data(), static_cast<size_t>(n))) {
            result = true;
            break;
        }
    }
    udp.Close();
    return result;
}

namespace {

// Reads exactly `size` bytes before the deadline: false on a time-out, an
// error or a close before they are all there.
bool ReceiveExactly(CTcpClientSocket& tcp, uint8_t* buffer, size_t size, int64_t deadline) {
    size_t got = 0;
    // TCP may deliver a message in any number of pieces, so the loop collects them, with the time
    // left worked out anew for each. A size of 0 succeeds without reading.
    while (got < size) {
        int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) {
            return false;
        }
        long n =
            tcp.Receive(reinterpret_cast<char*>(buffer) + got, size - got, static_cast<int>(left));
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool CDnsResolver::AskOverTcp(const std::string& server, const std::vector<uint8_t>& wire,
                              int64_t deadline) {
    int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0) {
        return false;
    }
    CTcpClientSocket tcp;
    tcp.Create();
    if (!tcp.Connect(server, kDnsPort, static_cast<int>(left))) {
        return false;
    }
    // RFC 1035 4.2.2: each message after its length in two bytes.
    std::vector<uint8_t> framed{static_cast<uint8_t>(wire.size() >> 8),
                                static_cast<uint8_t>(wire.size() & 0xFF)};
    // Prefix and message go out from one buffer; a 38-byte query starts with 0x00 0x26.
    framed.insert(framed.end(), wire.begin(), wire.end());
    // Connecting has used up part of the time, so the send gets only the rest.
    left = deadline - platform::MonotonicMs();
    if (left <= 0) {
        return false;
    }
    tcp.SetSendTimeout(static_cast<int>(left));
    if (tcp.Send(reinterpret_cast<const char*>(framed.data()), framed.size()) < 0) {
        return false;
    }
    uint8_t prefix[2];
    bool taken = false;
    if (ReceiveExactly(tcp, prefix, sizeof prefix, deadline)) {
        // Prefix bytes 0x02 0x10 give 528. The length is the server's claim, so it is held against
        // the limit before memory is allocated for it.
        const size_t length = static_cast<size_t>(prefix[0] << 8 | prefix[1]);
        if (length <= kMaxTcpAnswer) {
            std::vector<uint8_t> message(length);
            // A zero length gets through the read but not through TakeAnswer, which needs at least
            // the question. Until TakeAnswer accepts the message, the UDP answer stays untouched.
            taken = ReceiveExactly(tcp, message.data(), length, deadline) &&
                    TakeAnswer(message.data(), length);
        }
    }
    tcp.Close();
    return taken;
}

bool CDnsResolver::AnswersQuery(const uint8_t* bytes, size_t length) const {
    size_t questionEnd = static_cast<size_t>(queryLength);
    // Comes before any byte is read: queryLength covers the whole header, so this test makes the
    // fixed indexes below and the comparison loop stay within `bytes`.
    if (queryLength <= 0 || length < questionEnd || length > kMaxTcpAnswer) {
        return false;
    }
    // The response bit keeps an echo of the query itself from counting as its answer.
    if (bytes[0] != query[0] || bytes[1] != query[1] || (bytes[2] & kFlagResponse) == 0) {
        return false;
    }
    if (bytes[4] != 0 || bytes[5] != 1) {  // QDCOUNT 1
        return false;
    }
    // The question comes back as it was sent; a first name in a message has
    // nothing before it to point to, so it cannot be compressed.
    for (size_t i = kHeaderSize; i < questionEnd; ++i) {
        // DNS names compare without regard to case, so a server may return the question in other
        // capitals.
        if (platform::AsciiLower(static_cast<char>(bytes[i])) !=
            platform::AsciiLower(static_cast<char>(query[i]))) {
            return false;
        }
    }
    return true;
}

// True means the message answers the query, not that it is well formed. A malformed one is kept
// and ends the wait, with `malformed` hiding its records from the readers.
bool CDnsResolver::TakeAnswer(const uint8_t* bytes, size_t length) {
    if (!AnswersQuery(bytes, length)) {
        return false;
    }
    answer.assign(bytes, bytes + length);
    answerLength = static_cast<int>(length);
    // Reset first, since ReadOpt sets it only when there is an OPT record, and the value from an
    // earlier answer must not remain.
    extendedRcode = 0;
    malformed = !ValidateAnswerSection() || !ReadOpt();
    // A duplicate OPT record is found after the first has set the extended code, so that value is
    // taken back and the header's four bits stand alone.
    if (malformed) {
        extendedRcode = 0;
    }
    return true;
}

bool CDnsResolver::ReadOpt() {
    auto count = [&](int at) { return static_cast<uint16_t>((answer[at] << 8) | answer[at + 1]); };
    // Records have no fixed size, so the additional section can be reached only by parsing all
    // those before it.
    const int before = count(6) + count(8);  // ANCOUNT, NSCOUNT
    const int additional = count(10);        // ARCOUNT
    std::optional<int> position = queryLength;
    DnsRecord record;
    bool seen = false;
    for (int i = 0; i < before + additional && position; ++i) {
        int start = *position;
        position = ParseRecord(start, record);
        // An OPT type outside the additional section is passed over, and a failed parse ends the
        // loop through the empty position.
        if (!position || i < before || record.type != kTypeOpt) {
            continue;
        }
        // RFC 6891 6.1.1: one OPT record, owned by the root.
        if (seen || answer[static_cast<size_t>(start)] != 0) {
            return false;
        }
        seen = true;
        // The top byte of the TTL field holds the upper bits of the response code: 0x01000000
        // gives 1, which GetResponseCode joins with a header code of 0 to make 16.
        extendedRcode = static_cast<int>(record.ttl >> 24);
    }
    // A section after the answers that does not parse loses only its own
    // records (see AdditionalRecords), not the answer.
    return true;
}

// The count in the header is only a claim; each record it promises must parse. A count of 0
// passes, since the position still holds its start value.
bool CDnsResolver::ValidateAnswerSection() const {
    uint16_t count = static_cast<uint16_t>((answer[6] << 8) | answer[7]);
    std::optional<int> position = queryLength;
    DnsRecord record;
    for (uint16_t i = 0; i < count && position; ++i) {
        position = ParseRecord(*position, record);
    }
    return position.has_value();
}

// Gives 0 for a malformed answer, which also makes GetAnswerRecord refuse every index.
uint16_t CDnsResolver::GetAnswerCount() const {
    if (answerLength < static_cast<int>(kHeaderSize) || malformed) {
        return 0;
    }
    return static_cast<uint16_t>((answer[6] << 8) | answer[7]);
}

// Works for a malformed answer too. It is also 0 when there is no answer, so 0 alone does not
// prove success.
int CDnsResolver::GetResponseCode() const {
    return answerLength < static_cast<int>(kHeaderSize) ? 0
                                                        : (extendedRcode << 4 | (answer[3] & 0x0F));
}

// Does not look at `malformed`: a message cut off within a record is malformed and still has to
// send Lookup to TCP.
bool CDnsResolver::IsTruncated() const {
    return answerLength >= static_cast<int>(kHeaderSize) && (answer[2] & kFlagTruncated) != 0;
}

std::vector<DnsRecord> CDnsResolver::AdditionalRecords() const {
    std::vector<DnsRecord> records;
    if (answerLength < static_cast<int>(kHeaderSize) || malformed) {
        return records;
    }
    auto count = [&](int at) { return static_cast<uint16_t>((answer[at] << 8) | answer[at + 1]); };
    const int skipped = count(6) + count(8);  // ANCOUNT, NSCOUNT
    const int additional = count(10);         // ARCOUNT
    std::optional<int> position = queryLength;
    DnsRecord record;
    for (int i = 0; i < skipped + additional && position; ++i) {
        position = ParseRecord(*position, record);
        // The OPT record speaks of the message, not of any name.
        if (position && i >= skipped && record.type != kTypeOpt) {
            records.push_back(record);
        }
    }
    // All or nothing: records already collected are dropped too if a later one does not parse.
    if (!position) {
        records.clear();
    }
    return records;
}

bool CDnsResolver::GetAnswerRecord(int index, DnsRecord& record) const {
    if (index < 0 || index >= GetAnswerCount()) {
        return false;
    }
    std::optional<int> position = queryLength;
    // Walks from the first record, as each one's start is known only from the end of the one
    // before. `record` is overwritten at each step and ends up holding the one asked for.
    for (int i = 0; i <= index && position; ++i) {
        position = ParseRecord(*position, record);
    }
    return position.has_value();
}

// Gives the position just after the record, which is where the next one starts. With the question
// ending at 27, a two-byte owner pointer leads to 29, ten bytes of fixed fields to 39, and four
// bytes of address to 43.
std::optional<int> CDnsResolver::ParseRecord(int position, DnsRecord& record) const {
    std::optional<int> afterOwner = DecodeName(position, record.ownerName);
    if (!afterOwner) {
        return std::nullopt;
    }
    size_t size = static_cast<size_t>(answerLength);
    CDnsCursor cursor(answer.data(), size, static_cast<size_t>(*afterOwner));
    uint16_t type = cursor.U16();
    cursor.U16();  // CLASS
    uint32_t ttl = cursor.U32();
    uint16_t rdataLength = cursor.U16();
    // The stated length must fit in what is left of the message; later steps rely on this when
    // they use `end`.
    if (cursor.Failed() || size - cursor.Position() < rdataLength) {
        return std::nullopt;
    }
    int rdata = static_cast<int>(cursor.Position());
    int end = rdata + rdataLength;
    record.type = type;
    record.ttl = ttl;
    record.rdataLength = rdataLength;
    switch (type) {
        case kTypeA:
        case kTypeAaaa:
        case kTypeAny:
            if (rdataLength > kMaxNameText) {
                return std::nullopt;
            }
            // Addresses are stored as raw bytes, not as text, and may contain zero bytes, hence
            // the explicit length.
            record.name.assign(reinterpret_cast<const char*>(answer.data()) + rdata, rdataLength);
            break;
        case kTypeNs:
        case kTypeCname:
        case kTypePtr:
            // The name must fill the stated RDATA exactly.
            if (DecodeName(rdata, record.name) != end) {
                return std::nullopt;
            }
            break;
        case kTypeMx: {
            // This cursor stops at `end`, so the preference cannot be read from beyond the
            // record's own data. RDATA of 00 0A C0 0C gives preference 10 and a name found at
            // offset 12.
            CDnsCursor rd(answer.data(), static_cast<size_t>(end), static_cast<size_t>(rdata));
            uint16_t preference = rd.U16();
            if (rd.Failed() || DecodeName(rdata + 2, record.name) != end) {
                return std::nullopt;
            }
            record.preference = preference;
            break;
        }
        // Other types are stepped over by their length, with just the common fields filled in.
        default:
            break;
    }
    return end;
}

// Gives the position after the name as it stands at `position`, wherever its pointers lead. `out`
// is filled only on success and is empty otherwise; the root name succeeds with an empty text.
std::optional<int> CDnsResolver::DecodeName(int position, std::string& out) const {
    out.clear();
    if (answerLength < 0 || position < 0 || position >= answerLength) {
        return std::nullopt;
    }
    const size_t size = static_cast<size_t>(answerLength);
    size_t at = static_cast<size_t>(position);
    // Each pointer must lead before the start of the labels it ends, so the
    // starts only decrease and no chain of pointers can loop.
    size_t segmentStart = at;
    // Set at the first pointer and then kept: the record goes on right after those two bytes, not
    // where the last jump ended.
    int after = -1;
    std::string text;
    for (;;) {
        if (at >= size) {
            return std::nullopt;
        }
        uint8_t length = answer[at];
        if ((length & kPointerBits) == kPointerBits) {
            if (size - at < 2) {
                return std::nullopt;
            }
            // The lower six bits and the next byte form an offset from the start of the message:
            // C0 0C gives 12.
            size_t target = (static_cast<size_t>(length & ~kPointerBits) << 8) | answer[at + 1];
            if (target >= segmentStart) {
                return std::nullopt;
            }
            if (after < 0) {
                after = static_cast<int>(at + 2);
            }
            // The new segment lowers the limit: after a jump to 12, the next pointer must lead
            // below 12. A pointer to its own segment's start is refused as well.
            at = segmentStart = target;
            continue;
        }
        if ((length & kPointerBits) != 0) {
            return std::nullopt;  // 0x40 and 0x80: reserved label types
        }
        if (length == 0) {
            out = std::move(text);
            return after < 0 ? static_cast<int>(at + 1) : after;
        }
        // `at` is below `size` here, so the subtraction cannot wrap.
        if (size - at - 1 < length) {
            return std::nullopt;
        }
        // Dots go between labels only, so the text has no final dot.
        if (!text.empty()) {
            text += '.';
        }
        text.append(reinterpret_cast<const char*>(answer.data()) + at + 1, length);
        // Checked after each label, so a name pieced together through many pointers cannot grow
        // without bound.
        if (text.size() > kMaxNameText) {
            return std::nullopt;
        }
        at += 1 + static_cast<size_t>(length);
    }
}
