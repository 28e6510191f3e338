/*
 * Hands out one TLS client context for the whole process and turns connection outcomes into
 * event-log lines. Note compares an outcome with the last one stored under the exchanger's name
 * and, when a line is due, has Describe word it. The context and the table of outcomes do not
 * depend on each other.
 */
#include "delivery/outboundtls.h"

#include "platform/ascii.h"

CTlsClientContext* OutboundTlsContext() {
    // Made on first use, never freed: the connections of a detached spool
    // watcher may still hold it while the process ends.
    static CTlsClientContext* const context = [] {
        auto* made = new CTlsClientContext();
        // A failed first call stays null for the rest of the run, as the static is set only once.
        if (!made->Valid()) {
            delete made;
            return static_cast<CTlsClientContext*>(nullptr);
        }
        return made;
    }();
    return context;
}

std::string COutboundTlsNotes::Describe(const std::string& exchanger, const OutboundTls& outcome) {
    const std::string head = "Relaying to " + exchanger;
    switch (outcome.use) {
        case OutboundTls::Use::kUsed:
            return head + " uses TLS (" + outcome.version + ", " + outcome.cipher + ")";
        case OutboundTls::Use::kNotOffered:
            return head + " is in the clear: it offers no STARTTLS";
        case OutboundTls::Use::kRefused:
            return head + " is in the clear: it answered STARTTLS with " +
                   std::to_string(outcome.refusalCode);
        case OutboundTls::Use::kFellBack:
            return head + " is in the clear: TLS failed (" + outcome.failure +
                   "), so the connection was made again without it";
    }
    return head;
}

std::optional<COutboundTlsNotes::Line> COutboundTlsNotes::Note(const std::string& exchanger,
                                                               const OutboundTls& outcome) {
    std::string key(exchanger);
    for (char& c : key) {
        c = platform::AsciiLower(c);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = last.find(key);
        // Only the kind of use counts: a new version or cipher alone gives no line.
        if (found != last.end() && found->second == outcome.use) {
            return std::nullopt;
        }
        // A name already in the table is updated in place even when the table is full.
        if (found == last.end() && last.size() >= kMaxExchangers) {
            last.clear();
        }
        last[key] = outcome.use;
    }
    return Line{Describe(exchanger, outcome), outcome.use == OutboundTls::Use::kFellBack};
}
