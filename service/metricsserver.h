// CMetricsServer: the metrics endpoint ([config] metrics). A listener on
// the configured address and a thread of its own that serves one request
// at a time (net/httpresponder.h): GET /metrics gets the counters in the
// OpenMetrics text format when the Accept field asks for it, else in
// Prometheus's older text format; another path gets 404, another method
// 405.
//
// Threads: Start runs the serving thread; Stop (and the destructor) ends
// it, waiting at most for the request in hand (kHttpRequestMs). The
// registry is read with relaxed loads; the gauge reader runs on the
// serving thread.
//
// Limits: one connection is served at a time, so a client that stalls
// holds the others off for at most the request time; a scraper retries at
// its next interval. The endpoint has no authentication: bind it to
// loopback, or to an address only the monitoring can reach.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/metrics.h"
#include "core/settings.h"
#include "net/httpresponder.h"
#include "platform/event.h"
#include "platform/net.h"

class CMetricsServer {
  public:
    using GaugeReader = std::function<metrics::CMetrics::Gauges()>;

    // Longest wait of the serving thread for a connection or a stop.
    static constexpr int kAcceptWaitMs = 1000;

    CMetricsServer(const metrics::CMetrics& values, GaugeReader gauges,
                   int requestMs = kHttpRequestMs);
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // Listens on `address` and `port`; false with the last error set.
    bool Open(const platform::IpAddress& address, uint16_t port);
    uint16_t LocalPort() const { return listener.LocalPort(); }
    void Start();
    void Stop();

  private:
    void Serve();

    const metrics::CMetrics& values;
    const GaugeReader gauges;
    const int requestMs;
    platform::TcpListener listener;
    platform::Event stop{platform::Event::Reset::kManual};
    std::thread thread;
};

// The answer to one request that could be read.
HttpResponse AnswerMetricsRequest(const HttpRequest& request, const metrics::CMetrics& values,
                                  const CMetricsServer::GaugeReader& gauges);

// The endpoint of `settings`, serving the process's registry with the spool
// directory's queue length, started; null when [config] metrics is off, or
// when it cannot be served (`log` says why, and the mail service goes on
// without it).
std::unique_ptr<CMetricsServer> StartMetricsServer(
    const MailSettings& settings, const std::string& spoolDirectory,
    const std::function<void(const std::string&, bool)>& log);
