/*
 * Serves the process's counters over HTTP from one background thread. StartMetricsServer builds
 * the server from the settings, opens its listener and only then starts the thread, whose loop
 * accepts a connection, has it answered through AnswerMetricsRequest and goes back to waiting. The
 * owner ends that thread through the stop event, which also cuts its waits short; the listener is
 * closed after the join, because the loop uses it until then.
 */
#include "service/metricsserver.h"

#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

constexpr std::string_view kMetricsPath = "/metrics";

// Prometheus asks for OpenMetrics first in its Accept list, with the older
// format as a fallback; curl and browsers ask for anything.
bool WantsOpenMetrics(std::string_view accept) {
    constexpr std::string_view kType = "application/openmetrics-text";
    // Adding on the left keeps the unsigned sizes from wrapping: for a 3-character field 0 + 28 <=
    // 3 fails at once, while 3 - 28 would be a huge bound.
    for (size_t i = 0; i + kType.size() <= accept.size(); ++i) {
        if (platform::EqualsIgnoreCase(accept.substr(i, kType.size()), kType)) {
            return true;
        }
    }
    return false;
}

std::string ErrorReason(uint32_t code) {
    std::string text = platform::ErrorText(code).value_or("error " + std::to_string(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

HttpResponse AnswerMetricsRequest(const HttpRequest& request, const metrics::CMetrics& values,
                                  const CMetricsServer::GaugeReader& gauges) {
    HttpResponse response;
    // The path is tested before the method, so a POST to /other gets 404 and a POST to /metrics
    // gets 405.
    if (request.Path() != kMetricsPath) {
        response.status = 404;
        response.body = "Not Found: the metrics are at /metrics\n";
        return response;
    }
    if (request.method != "GET") {
        response.status = 405;
        response.allow = "GET";
        response.body = "Method Not Allowed\n";
        return response;
    }
    const auto format = WantsOpenMetrics(request.accept)
                            ? metrics::CMetrics::Format::kOpenMetrics
                            : metrics::CMetrics::Format::kPrometheusText;
    response.contentType = metrics::CMetrics::ContentType(format);
    // Calling an empty std::function throws, so a missing reader gives default gauges instead.
    // Requests refused above never reach the reader and cost no directory listing.
    response.body = values.Render(format, gauges ? gauges() : metrics::CMetrics::Gauges{});
    return response;
}

CMetricsServer::CMetricsServer(const metrics::CMetrics& values, GaugeReader gauges, int requestMs)
    : values(values), gauges(std::move(gauges)), requestMs(requestMs) {}

CMetricsServer::~CMetricsServer() {
    Stop();
}

bool CMetricsServer::Open(const platform::IpAddress& address, uint16_t port) {
    return listener.Open(std::vector<platform::IpAddress>{address}, port);
}

// Call once, after Open: assigning to a std::thread that is still joinable ends the process.
void CMetricsServer::Start() {
    thread = std::thread(&CMetricsServer::Serve, this);
}

void CMetricsServer::Stop() {
    // The event is manual-reset and stays set, so the loop sees it both in its wait and in its
    // condition. A second call, or one without Start, finds no joinable thread and skips the join.
    stop.Set();
    if (thread.joinable()) {
        thread.join();
    }
    listener.Close();
}

void CMetricsServer::Serve() {
    const HttpHandler handler = [this](const HttpRequest& request) {
        return AnswerMetricsRequest(request, values, gauges);
    };
    while (!stop.IsSet()) {
        platform::WaitResult ready = platform::WaitForAny({&listener, &stop}, kAcceptWaitMs);
        // Index 1 is the stop event, by its place in the list above. It is tested before the
        // listener, so a stop wins over a connection that is waiting.
        if (ready.IsSignalled(1)) {
            break;
        }
        if (ready.status == platform::WaitResult::Status::kFailed) {
            // Not a busy loop when the wait itself fails.
            stop.Wait(kAcceptWaitMs);
            continue;
        }
        platform::AcceptStatus status;
        platform::Socket socket = listener.Accept(nullptr, &status);
        if (socket.Valid()) {
            ServeHttpConnection(std::move(socket), handler, kMaxHttpRequestBytes, requestMs);
        } else if (status == platform::AcceptStatus::kOutOfResources) {
            // A tenth of the accept wait, 100 ms; waiting on the event instead of sleeping lets
            // Stop interrupt it.
            stop.Wait(kAcceptWaitMs / 10);
        }
    }
}

std::unique_ptr<CMetricsServer> StartMetricsServer(
    const MailSettings& settings, const std::string& spoolDirectory,
    const std::function<void(const std::string&, bool)>& log) {
    if (settings.metrics.empty()) {
        return nullptr;
    }
    if (settings.metricsPort == 0) {
        log("Metrics are not served: [config] metrics=\"" + settings.metrics +
                "\" is no address:port such as 127.0.0.1:9100",
            true);
        return nullptr;
    }
    // What waits in the spool is counted when asked: a listing per scrape
    // costs nothing on the mail path.
    auto queued = [spoolDirectory]() {
        // This runs on the serving thread after StartMetricsServer has returned, hence the
        // captured copy of the path. Three *.rcp files give a queue length of 3.
        metrics::CMetrics::Gauges gauges;
        gauges.queuedMessages = platform::ListDirectory(spoolDirectory, "*.rcp").size();
        return gauges;
    };
    auto server = std::make_unique<CMetricsServer>(metrics::Global(), queued);
    if (!server->Open(settings.metricsAddress, settings.metricsPort)) {
        log("Metrics are not served: listening on " + settings.metrics +
                " failed: " + ErrorReason(platform::GetLastError()),
            true);
        return nullptr;
    }
    server->Start();
    log("Metrics are served at http://" + settings.metrics + "/metrics", false);
    return server;
}
