// DNS look-ups (MX, and A and AAAA for the exchangers): the name servers of
// the host, one query to one server at a time, and the records of the
// answer and additional sections.
//
// Each query goes over UDP with an EDNS(0) OPT record (RFC 6891) that offers
// kEdnsPayloadSize bytes; a server that answers it with FORMERR, NOTIMP or
// BADVERS is asked once more without it. An answer with TC set is asked for
// again over TCP (RFC 7766) from the same server; when that fails, the
// truncated answer stays the answer. The OPT record of an answer is read
// for the extended RCODE and never shown as a record.
//
// Thread safety: a CDnsResolver belongs to one thread; FindNameServers only
// reads the host's configuration and may run anywhere.
// Errors: Lookup and LookupMx give false for no answer; a domain that cannot be asked
// for (an empty label, a label over 63 bytes, a name over 255) is refused
// before anything is sent. An answer counts only when it comes from port 53
// of the server asked and carries the query's random ID and question
// (RFC 5452); any other datagram is passed over while the wait lasts.
// Every wait of one Lookup (UDP, the retry without OPT, TCP's connect, send
// and reads) comes out of one receive time-out.
// Limits: every length and compression pointer of the answer is checked
// against the bytes received; pointers must lead backwards, so they cannot
// loop; names over 127 characters and the reserved label types are refused.
// A malformed answer gives no records at all; so does one with two OPT
// records or an OPT record not owned by the root. A TCP answer is taken up
// to kMaxTcpAnswer bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// At most this many name servers are asked.
constexpr int kMaxNameServers = 2;

// The host's name servers (dotted quads) into slots, in order; how many.
int FindNameServers(std::vector<std::string>& slots);

struct DnsRecord {
    std::string ownerName;
    uint16_t type = 0;
    uint32_t ttl = 0;
    uint16_t rdataLength = 0;
    uint16_t preference = 0;  // MX records only
    // By type: the raw data of A, AAAA and ANY; the name that NS, CNAME, PTR
    // and MX carry; unchanged for other types.
    std::string name;
};

class CDnsResolver {
  public:
    static constexpr uint16_t kTypeA = 1;
    static constexpr uint16_t kTypeNs = 2;
    static constexpr uint16_t kTypeCname = 5;
    static constexpr uint16_t kTypePtr = 12;
    static constexpr uint16_t kTypeMx = 15;
    static constexpr uint16_t kTypeAaaa = 28;
    static constexpr uint16_t kTypeOpt = 41;
    static constexpr uint16_t kTypeAny = 255;
    static constexpr uint16_t kDnsPort = 53;
    // The UDP payload the OPT record offers: DNS Flag Day 2020's figure,
    // which fits the IPv6 minimum MTU of 1280 less the IP and UDP headers,
    // so the answer is never fragmented (fragments get lost or forged).
    static constexpr uint16_t kEdnsPayloadSize = 1232;
    // The largest datagram taken over UDP: what the OPT record offers.
    static constexpr size_t kMessageSize = kEdnsPayloadSize;
    // The largest answer taken over TCP (its length field allows 65535):
    // several times what dozens of exchangers with their addresses take,
    // while the records, read from the start for each index, cost tens of
    // milliseconds at most (the thousand smallest MX records that fit take
    // about 20 ms; at 64 KiB it would be 16 times that).
    static constexpr size_t kMaxTcpAnswer = 16 * 1024;
    // The name outputs of the records hold 127 characters and a NUL.
    static constexpr size_t kMaxNameText = 127;
    // RFC 1035 3.1: labels of 63 bytes, names of 255.
    static constexpr size_t kMaxLabel = 63;
    static constexpr size_t kMaxQname = 255;
    static constexpr size_t kHeaderSize = 12;
    static constexpr int kDefaultReceiveTimeoutMs = 30000;

    CDnsResolver();
    virtual ~CDnsResolver() = default;
    CDnsResolver(const CDnsResolver&) = delete;
    CDnsResolver& operator=(const CDnsResolver&) = delete;

    // One query of `type` for `name` to port 53 of `server`: true when an
    // answer to it arrived within the receive time-out (over UDP, or over TCP
    // when the UDP answer was truncated).
    bool Lookup(const std::string& server, const std::string& name, uint16_t type);
    bool LookupMx(const std::string& server, const std::string& domain) {
        return Lookup(server, domain, kTypeMx);
    }

    // ANCOUNT of the answer; 0 when there is none or it is malformed.
    uint16_t GetAnswerCount() const;
    // Record `index` (from 0) of the answer section; false past the end.
    bool GetAnswerRecord(int index, DnsRecord& record) const;
    // The records of the additional section (after the answer and authority
    // sections), in order; none when a record before or in it is malformed.
    std::vector<DnsRecord> AdditionalRecords() const;
    // RCODE and TC of the answer (0 and false when there is none); the RCODE
    // with the upper bits its OPT record carries (16 BADVERS, ...).
    int GetResponseCode() const;
    bool IsTruncated() const;
    bool IsMalformed() const { return malformed; }

    // Builds the query of `type` (MX unless told) for `domain` with a fresh
    // random ID: its length, or nothing when the domain is refused. Query
    // and QueryLength are its header and question, which an answer repeats.
    std::optional<int> BuildQuery(std::string_view domain, uint16_t type = kTypeMx);
    const uint8_t* Query() const { return query.data(); }
    int QueryLength() const { return queryLength; }
    // The query as it goes out: with an OPT record offering kEdnsPayloadSize
    // (ARCOUNT 1) when `edns`, else as built.
    std::vector<uint8_t> QueryToSend(bool edns) const;

    // The record at `position` of the answer: the position of the next
    // record, or nothing when it does not fit the received bytes.
    std::optional<int> ParseRecord(int position, DnsRecord& record) const;
    // The name at `position`, labels joined by dots: the position just after
    // it (after its first pointer when it has one), or nothing with out empty.
    std::optional<int> DecodeName(int position, std::string& out) const;

    // Takes `bytes` as the answer when it answers the query last built (its
    // ID and question), as LookupMx does with each datagram from the server
    // asked: false leaving the resolver as it was.
    bool TakeAnswer(const uint8_t* bytes, size_t length);

    void SetReceiveTimeout(int timeoutMs) { receiveTimeoutMs = timeoutMs; }

  private:
    bool AnswersQuery(const uint8_t* bytes, size_t length) const;
    bool ValidateAnswerSection() const;
    // Finds the OPT record of the additional section: false when there are
    // two, or one not owned by the root.
    bool ReadOpt();
    // One exchange over UDP within the deadline: true when an answer was
    // taken.
    bool AskOverUdp(const std::string& server, const std::vector<uint8_t>& wire, int64_t deadline);
    // The same query over TCP: true when its answer was taken, else the
    // resolver is left as it was.
    bool AskOverTcp(const std::string& server, const std::vector<uint8_t>& wire, int64_t deadline);

    std::vector<uint8_t> query;
    std::vector<uint8_t> answer;
    int answerLength = -1;
    int queryLength = 0;
    bool malformed = false;
    // The upper eight bits of the RCODE, from the answer's OPT record.
    int extendedRcode = 0;
    int receiveTimeoutMs = kDefaultReceiveTimeoutMs;
};
