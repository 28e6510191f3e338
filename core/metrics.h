// What the service has done since it started, as counters and latency
// histograms for the metrics endpoint ([config] metrics), rendered in the
// OpenMetrics text format or Prometheus's older text format.
//
// The set is fixed and named here once: every counter and histogram is a
// slot of a static table, so counting is one relaxed atomic add, with no
// allocation, no lock and no look-up by name. The counts are taken whether
// or not the endpoint is on; nothing reads them but Render.
//
// Thread safety: Count and Observe may be called from any thread at once;
// Render reads each value atomically, so a scrape sees every value as of
// some moment during it, not one instant for all of them (a histogram's
// sum may lag its buckets by an observation in flight).
//
// Limits: counters wrap at 2^64; a histogram's sum is kept in whole
// microseconds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace metrics {

// One slot per sample. The comment names the family and the label that
// Render writes for it; the table in metrics.cpp follows this order.
enum class Counter : uint8_t {
    // harbor_connections_total{port}: connections taken by each listener
    // and served (not those refused at the caps).
    kConnectionSmtp,
    kConnectionSubmission,
    kConnectionSmtps,
    kConnectionPop3,
    kConnectionPop3s,
    // harbor_messages_accepted_total{port}: texts queued (the 250).
    kAcceptedSmtp,
    kAcceptedSubmission,
    kAcceptedSmtps,
    // harbor_messages_refused_total{reason}: a client turned away by a deny
    // list, a refused sender, an unknown local recipient, relaying refused,
    // a text over the size limit, a mail loop, a text that could not be
    // stored.
    kRefusedDenied,
    kRefusedSender,
    kRefusedRecipient,
    kRefusedRelay,
    kRefusedSize,
    kRefusedLoop,
    kRefusedStorage,
    // harbor_deliveries_total{outcome}: per recipient, into a mailbox, to an
    // exchanger, put off for a later try, failed for good.
    kDeliveredLocal,
    kDeliveredRemote,
    kDeliveryDeferred,
    kDeliveryFailed,
    // harbor_logins_total{service,result}: password checks.
    kLoginPop3Good,
    kLoginPop3Bad,
    kLoginSubmissionGood,
    kLoginSubmissionBad,
    // harbor_tls_handshakes_total{direction,result}: in from clients, out
    // to exchangers.
    kTlsInGood,
    kTlsInFailed,
    kTlsOutGood,
    kTlsOutFailed,
    kCount
};

enum class Histogram : uint8_t {
    // harbor_intake_seconds: from the end of a message's text to its 250.
    kIntake,
    // harbor_delivery_seconds{destination}: from queueing to the mailbox
    // file, or to the exchanger's 250.
    kDeliveryLocal,
    kDeliveryRemote,
    kCount
};

constexpr size_t kCounterCount = static_cast<size_t>(Counter::kCount);
constexpr size_t kHistogramCount = static_cast<size_t>(Histogram::kCount);
// Upper bounds of a histogram's buckets, +Inf not counted.
constexpr size_t kMaxBounds = 16;

// The values themselves. One global instance serves the process (Global);
// tests make their own.
class CMetrics {
  public:
    enum class Format {
        kOpenMetrics,     // application/openmetrics-text; version=1.0.0
        kPrometheusText,  // text/plain; version=0.0.4
    };
    // What is read at the time of a scrape rather than counted.
    struct Gauges {
        uint64_t queuedMessages = 0;  // harbor_queue_messages
    };

    constexpr CMetrics() = default;
    CMetrics(const CMetrics&) = delete;
    CMetrics& operator=(const CMetrics&) = delete;

    void Count(Counter counter, uint64_t n = 1) {
        counters[static_cast<size_t>(counter)].fetch_add(n, std::memory_order_relaxed);
    }
    // A duration in microseconds; a negative one (a clock set back) counts
    // as 0.
    void Observe(Histogram histogram, int64_t microseconds);

    uint64_t Value(Counter counter) const {
        return counters[static_cast<size_t>(counter)].load(std::memory_order_relaxed);
    }
    // Observations so far.
    uint64_t ObservationCount(Histogram histogram) const;

    // The whole exposition, ending "# EOF\n" in the OpenMetrics format.
    std::string Render(Format format, const Gauges& gauges) const;
    // The Content-Type header's value for `format`.
    static const char* ContentType(Format format);

  private:
    struct HistogramValues {
        // Per bucket, not cumulative; the one past the bounds is +Inf. The
        // count is their total, so a scrape's _count always equals its
        // +Inf bucket.
        std::array<std::atomic<uint64_t>, kMaxBounds + 1> buckets{};
        std::atomic<uint64_t> sumUs{0};
    };
    std::array<std::atomic<uint64_t>, kCounterCount> counters{};
    std::array<HistogramValues, kHistogramCount> histograms{};
};

// The process's values, the ones the endpoint serves.
CMetrics& Global();

inline void Count(Counter counter) {
    Global().Count(counter);
}
inline void Observe(Histogram histogram, int64_t microseconds) {
    Global().Observe(histogram, microseconds);
}
// A delivery's latency from its queueing, which is when its body file was
// last written (the end of the text); nothing when the file is gone.
void ObserveDeliveryOf(Histogram histogram, const std::string& bodyPath);

}  // namespace metrics
