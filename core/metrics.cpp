/*
 * Turns running totals of the mail service's work and timings into the text that Prometheus
 * scrapes. Constant tables hold the names, help texts, labels and bucket bounds; labels and
 * histograms are indexed by enumeration value, so table and enumeration must keep the same order.
 * Observe adds a duration to a histogram's atomics without a lock, ObserveDeliveryOf feeds it from
 * a file's age, and Render walks the tables and loads the same atomics. A scrape under load is
 * therefore no single instant: later lines may include events that earlier ones missed.
 */
#include "core/metrics.h"

#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/fileattr.h"

namespace metrics {

namespace {

// A counter family: its samples are the slots first..last, in order.
struct CounterFamily {
    std::string_view name;  // without "_total"
    std::string_view help;
    Counter first;
    Counter last;
};

// Each range is inclusive and must be contiguous in the enumeration, since Render steps from first
// to last by number. A counter outside every range is never printed.
constexpr CounterFamily kCounterFamilies[] = {
    {"harbor_connections", "Connections served, by listener.", Counter::kConnectionSmtp,
     Counter::kConnectionPop3s},
    {"harbor_messages_accepted", "Messages queued (answered 250), by listener.",
     Counter::kAcceptedSmtp, Counter::kAcceptedSmtps},
    {"harbor_messages_refused", "Clients, senders, recipients or texts refused, by reason.",
     Counter::kRefusedDenied, Counter::kRefusedStorage},
    {"harbor_deliveries", "Recipients delivered, deferred or failed.", Counter::kDeliveredLocal,
     Counter::kDeliveryFailed},
    {"harbor_logins", "Password checks, by service and result.", Counter::kLoginPop3Good,
     Counter::kLoginSubmissionBad},
    {"harbor_tls_handshakes", "TLS handshakes, from clients (in) and to exchangers (out).",
     Counter::kTlsInGood, Counter::kTlsOutFailed},
};

// Each counter's labels, in the order of the enumeration.
constexpr std::string_view kCounterLabels[kCounterCount] = {
    R"(port="smtp")",
    R"(port="submission")",
    R"(port="smtps")",
    R"(port="pop3")",
    R"(port="pop3s")",
    R"(port="smtp")",
    R"(port="submission")",
    R"(port="smtps")",
    R"(reason="denied")",
    R"(reason="sender")",
    R"(reason="recipient")",
    R"(reason="relay")",
    R"(reason="size")",
    R"(reason="loop")",
    R"(reason="storage")",
    R"(outcome="local")",
    R"(outcome="remote")",
    R"(outcome="deferred")",
    R"(outcome="failed")",
    R"(service="pop3",result="good")",
    R"(service="pop3",result="bad")",
    R"(service="submission",result="good")",
    R"(service="submission",result="bad")",
    R"(direction="in",result="good")",
    R"(direction="in",result="failed")",
    R"(direction="out",result="good")",
    R"(direction="out",result="failed")",
};

// Bucket bounds in microseconds. Intake is a sync or two of the disk:
// milliseconds, or seconds on a disk that struggles. Delivery runs from
// milliseconds (a local mailbox) to days (a deferred recipient).
struct Bounds {
    // Inclusive upper bounds, ascending, of which only the first `n` are used. Bucket `n` takes
    // whatever exceeds the last one.
    std::array<int64_t, kMaxBounds> us;
    size_t n;
};
constexpr Bounds kIntakeBounds = {{1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000,
                                   1000000, 2500000, 5000000, 10000000},
                                  13};
constexpr Bounds kDeliveryBounds = {
    {10000, 50000, 100000, 500000, 1000000, 5000000, 10000000, 30000000, 60000000, 300000000,
     1800000000, 3600000000, 21600000000, 86400000000},
    14};

// One labelled series. Series of one family share a name and must be adjacent, the first carrying
// the help text: an empty `help` tells Render that the metadata is already out, so HELP and TYPE
// appear once per family.
struct HistogramInfo {
    std::string_view name;
    std::string_view help;
    std::string_view label;  // empty for none
    const Bounds* bounds;
};

constexpr HistogramInfo kHistograms[kHistogramCount] = {
    {"harbor_intake_seconds", "From the end of a message's text to its 250.", "", &kIntakeBounds},
    {"harbor_delivery_seconds",
     "From queueing to the mailbox file (local) or the exchanger's 250 (remote).",
     R"(destination="local")", &kDeliveryBounds},
    {"harbor_delivery_seconds", "", R"(destination="remote")", &kDeliveryBounds},
};

static_assert(std::size(kCounterLabels) == kCounterCount);
static_assert(kIntakeBounds.n <= kMaxBounds && kDeliveryBounds.n <= kMaxBounds);

CMetrics globalMetrics;

// Seconds with as many decimals as needed: "0.0025", "1.0", "86400.0".
void AppendSeconds(std::string& out, uint64_t us) {
    out += std::to_string(us / 1000000);
    out += '.';
    // Adding 1000000 keeps the leading zeros: 2500 us gives "1002500", without its first digit
    // "002500", trimmed to "0025". The loop stops at one digit, so a whole second ends in ".0".
    std::string fraction = std::to_string(1000000 + us % 1000000).substr(1);
    while (fraction.size() > 1 && fraction.back() == '0') {
        fraction.pop_back();
    }
    out += fraction;
}

// Labels and names go out as they are, without escaping, so callers pass label text already quoted
// and free of raw line breaks.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  std::string_view labels, uint64_t value) {
    out += name;
    out += suffix;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

void AppendMetadata(std::string& out, std::string_view name, std::string_view type,
                    std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

// A negative duration, as when the clock was set back, counts as 0 and so cannot wrap the unsigned
// sum. Bounds are inclusive: an intake of 2500 us passes 1000, stops at 2500 and lands in bucket
// 1; 10000001 us passes all 13 and lands in bucket 13. Just that one bucket grows; Render does the
// accumulating.
void CMetrics::Observe(Histogram histogram, int64_t microseconds) {
    const size_t h = static_cast<size_t>(histogram);
    const Bounds& bounds = *kHistograms[h].bounds;
    const int64_t us = microseconds < 0 ? 0 : microseconds;
    size_t bucket = 0;
    while (bucket < bounds.n && us > bounds.us[bucket]) {
        ++bucket;
    }
    HistogramValues& values = histograms[h];
    values.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    values.sumUs.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
}

// Buckets are stored separately, not cumulatively, so their plain sum is the number of
// observations.
uint64_t CMetrics::ObservationCount(Histogram histogram) const {
    uint64_t total = 0;
    for (const auto& bucket : histograms[static_cast<size_t>(histogram)].buckets) {
        total += bucket.load(std::memory_order_relaxed);
    }
    return total;
}

// Must be asked for the same format as Render, since the two texts differ in counter metadata and
// ending.
const char* CMetrics::ContentType(Format format) {
    return format == Format::kOpenMetrics
               ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
               : "text/plain; version=0.0.4; charset=utf-8";
}

std::string CMetrics::Render(Format format, const Gauges& gauges) const {
    const bool openMetrics = format == Format::kOpenMetrics;
    std::string out;
    out.reserve(8192);
    for (const CounterFamily& family : kCounterFamilies) {
        // OpenMetrics names the family without the suffix its samples
        // carry; the older format names the samples themselves.
        std::string total = std::string(family.name) + "_total";
        AppendMetadata(out, openMetrics ? family.name : std::string_view(total), "counter",
                       family.help);
        for (size_t i = static_cast<size_t>(family.first); i <= static_cast<size_t>(family.last);
             ++i) {
            AppendSample(out, total, "", kCounterLabels[i],
                         counters[i].load(std::memory_order_relaxed));
        }
    }
    AppendMetadata(out, "harbor_queue_messages", "gauge", "Messages waiting in the spool.");
    AppendSample(out, "harbor_queue_messages", "", "", gauges.queuedMessages);

    for (size_t h = 0; h < kHistogramCount; ++h) {
        const HistogramInfo& info = kHistograms[h];
        if (!info.help.empty()) {
            AppendMetadata(out, info.name, "histogram", info.help);
        }
        const HistogramValues& values = histograms[h];
        std::string labels(info.label);
        // The bucket's bound is one more label, after the series' own if it has any.
        const std::string prefix = labels.empty() ? "le=\"" : labels + ",le=\"";
        // The format wants each bucket to count everything up to its bound, so stored counts 2, 1,
        // 0 are printed as 2, 3, 3.
        uint64_t cumulative = 0;
        // Runs one past the last bound, to the overflow bucket printed as "+Inf".
        for (size_t b = 0; b <= info.bounds->n; ++b) {
            cumulative += values.buckets[b].load(std::memory_order_relaxed);
            std::string le = prefix;
            if (b < info.bounds->n) {
                AppendSeconds(le, static_cast<uint64_t>(info.bounds->us[b]));
            } else {
                le += "+Inf";
            }
            le += '"';
            AppendSample(out, info.name, "_bucket", le, cumulative);
        }
        out += info.name;
        out += "_sum";
        if (!labels.empty()) {
            out += '{' + labels + '}';
        }
        out += ' ';
        AppendSeconds(out, values.sumUs.load(std::memory_order_relaxed));
        out += '\n';
        // Reuses the running total instead of calling ObservationCount, so the count equals the
        // "+Inf" bucket even when Observe runs meanwhile.
        AppendSample(out, info.name, "_count", labels, cumulative);
    }
    if (openMetrics) {
        // OpenMetrics requires this terminator, by which a reader tells a whole answer from a
        // truncated one.
        out += "# EOF\n";
    }
    return out;
}

CMetrics& Global() {
    return globalMetrics;
}

// Takes the body file's modification time as the moment of queueing, brought from nanoseconds to
// microseconds. The file must still exist under this path: when its version cannot be read,
// nothing is observed.
void ObserveDeliveryOf(Histogram histogram, const std::string& bodyPath) {
    std::optional<platform::FileVersion> version = platform::GetFileVersion(bodyPath);
    if (version) {
        Global().Observe(histogram, platform::RealTimeUs() - version->modifiedNs / 1000);
    }
}

}  // namespace metrics
