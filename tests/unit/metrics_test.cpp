// The metrics registry's exposition against golden samples, and the
// endpoint's HTTP responder against what it must refuse.
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/settings.h"
#include "platform/event.h"
#include "platform/net.h"
#include "service/metricsserver.h"

namespace {

using metrics::CMetrics;
using metrics::Counter;
using metrics::Histogram;

// A file that cannot be opened gives an empty string rather than an error, which is why the golden
// comparison first asserts that the text is not empty.
std::string ReadGolden(const std::string& name) {
    std::ifstream in(std::string(HARBOR_SOURCE_DIR) + "/tests/unit/golden/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A registry with a few of everything, observations on and around the
// bucket bounds included.
void Fill(CMetrics& m) {
    // Both golden files hold these numbers, and the endpoint's scrape is compared with one of them
    // too, so a change here means changing both files.
    m.Count(Counter::kConnectionSmtp, 3);
    m.Count(Counter::kConnectionPop3s);
    m.Count(Counter::kAcceptedSubmission, 2);
    m.Count(Counter::kRefusedRecipient);
    m.Count(Counter::kDeliveredLocal, 2);
    m.Count(Counter::kDeliveryDeferred);
    m.Count(Counter::kLoginPop3Bad, 4);
    m.Count(Counter::kTlsOutFailed);
    m.Observe(Histogram::kIntake, 1000);      // on the first bound: le="0.001"
    m.Observe(Histogram::kIntake, 1001);      // just past it: le="0.0025"
    m.Observe(Histogram::kIntake, -7);        // a clock set back counts as 0
    m.Observe(Histogram::kIntake, 20000000);  // past every bound: +Inf only
    // A whole day in microseconds, a value that does not fit in 32 bits.
    m.Observe(Histogram::kDeliveryRemote, 86400000000);
    m.Observe(Histogram::kDeliveryLocal, 42);
}

TEST(Metrics, ExpositionMatchesTheGoldenSamples) {
    CMetrics m;
    Fill(m);
    CMetrics::Gauges gauges;
    // Gauges are handed to Render with each call instead of being counted in the registry, so the
    // caller supplies their current values.
    gauges.queuedMessages = 5;
    struct Case {
        CMetrics::Format format;
        const char* golden;
    };
    for (const Case& c : {Case{CMetrics::Format::kOpenMetrics, "metrics.openmetrics.txt"},
                          Case{CMetrics::Format::kPrometheusText, "metrics.prometheus.txt"}}) {
        SCOPED_TRACE(c.golden);
        std::string golden = ReadGolden(c.golden);
        ASSERT_FALSE(golden.empty());
        EXPECT_EQ(m.Render(c.format, gauges), golden);
    }
    // All four intake observations count, including the negative one and the one past the last
    // bound.
    EXPECT_EQ(m.ObservationCount(Histogram::kIntake), 4u);
    EXPECT_EQ(m.Value(Counter::kConnectionSmtp), 3u);
}

// --- the HTTP responder ---------------------------------------------------

// What a client got: the whole answer up to the server's close.
struct Answer {
    std::string text;
    // Stays false when reading ended in a time-out or an error, so a server that answers but keeps
    // the connection open is told apart.
    bool closed = false;  // the server closed after it
};

// Kept short so the slow client's case is quick; the real bound is
// kHttpRequestMs.
constexpr int kTestRequestMs = 300;
// Has to be well above kTestRequestMs, or the client would give up before the slow request is
// answered.
constexpr int kClientWaitMs = 5000;

// Sends the request and reads until the connection ends. The client does not shut down its sending
// side, so an unfinished request looks to the server like a client that is still busy.
Answer Exchange(uint16_t port, const std::string& request) {
    Answer answer;
    platform::Socket socket =
        platform::ConnectTcp(*platform::Ipv4Address::Parse("127.0.0.1", port), kClientWaitMs);
    EXPECT_TRUE(socket.Valid());
    EXPECT_TRUE(socket.SendAll(request, kClientWaitMs));
    // Each Receive has a time-out of its own, which a trickle of bytes could renew again and
    // again; the deadline bounds the whole answer.
    socket.SetDeadline(platform::MonotonicMs() + kClientWaitMs);
    char buffer[4096];
    for (;;) {
        long n = socket.Receive(buffer, sizeof buffer, kClientWaitMs);
        if (n <= 0) {
            answer.closed = n == platform::kReceiveClosed;
            break;
        }
        answer.text.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

// The server is built before SetUp fills the registry, so a scrape shows these counts only because
// the server reads the registry when asked. Since values is declared first, it is also destroyed
// last and outlives the server that uses it.
class MetricsEndpoint : public ::testing::Test {
  protected:
    void SetUp() override {
        Fill(values);
        // Port 0 lets the system pick a free port, which the tests read back with LocalPort.
        // Opening comes before Start, and a failed open skips the test body.
        ASSERT_TRUE(server.Open(*platform::IpAddress::Parse("127.0.0.1"), 0));
        server.Start();
    }
    CMetrics values;
    CMetricsServer server{values,
                          [] {
                              // The same 5 as in the golden samples, so that a scraped body can be
                              // compared with them whole.
                              CMetrics::Gauges g;
                              g.queuedMessages = 5;
                              return g;
                          },
                          kTestRequestMs};
};

TEST_F(MetricsEndpoint, AnswersScrapesAndRefusesTheRest) {
    const std::string host = "Host: 127.0.0.1\r\n";
    struct Case {
        const char* label;
        std::string request;
        const char* statusLine;
        const char* expectHeader;  // a header line the answer must hold, or ""
    };
    // The over-long heads put kMaxHttpRequestBytes letters behind a request line and a field name,
    // so they exceed the limit in either case. The one that never ends must be refused for its
    // size, with 431, and not be left to run into the 408 of the slow client.
    const Case cases[] = {
        {"plain scrape", "GET /metrics HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK",
         "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
        {"OpenMetrics asked for",
         "GET /metrics HTTP/1.1\r\n" + host +
             "Accept: application/openmetrics-text;version=1.0.0,text/plain;q=0.5\r\n\r\n",
         "HTTP/1.1 200 OK", "Content-Type: application/openmetrics-text; version=1.0.0"},
        {"query string, bare LF, HTTP/1.0 without Host", "GET /metrics?x=1 HTTP/1.0\n\n",
         "HTTP/1.1 200 OK", "Connection: close"},
        {"wrong method", "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
        {"wrong path", "GET /metrics/ HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", ""},
        {"root", "GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", ""},
        {"HTTP/1.1 without Host", "GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"no request line", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"a field without a colon", "GET /metrics HTTP/1.1\r\n" + host + "junk\r\n\r\n",
         "HTTP/1.1 400 Bad Request", ""},
        {"another protocol version", "GET /metrics HTTP/2.0\r\n" + host + "\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported", ""},
        {"over-long head, never ended",
         "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(kMaxHttpRequestBytes, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
        {"over-long head, ended",
         "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(kMaxHttpRequestBytes, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
        // Sends part of its request and waits: cut off at the request time.
        {"slow client", "GET /metr", "HTTP/1.1 408 Request Timeout", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Answer answer = Exchange(server.LocalPort(), c.request);
        EXPECT_TRUE(answer.closed);
        EXPECT_EQ(answer.text.substr(0, answer.text.find("\r\n")), c.statusLine);
        // Refusals must announce the close as well as successful scrapes. Searching with the CR LF
        // on both sides matches a whole header line, not part of another.
        EXPECT_NE(answer.text.find("\r\nConnection: close\r\n"), std::string::npos);
        if (*c.expectHeader != '\0') {
            EXPECT_NE(answer.text.find(std::string("\r\n") + c.expectHeader), std::string::npos)
                << answer.text.substr(0, 300);
        }
        // The length given is the body sent.
        size_t bodyStart = answer.text.find("\r\n\r\n");
        size_t length = answer.text.find("Content-Length: ");
        // Both positions enter the arithmetic below, so the test stops if either is missing.
        ASSERT_NE(bodyStart, std::string::npos);
        ASSERT_NE(length, std::string::npos);
        // 16 is the length of the text "Content-Length: ", and stoul stops at the CR after the
        // digits. The body begins 4 bytes past bodyStart: with the blank line found at 150 in an
        // answer of 654 bytes, the header must say 500.
        EXPECT_EQ(std::stoul(answer.text.substr(length + 16)), answer.text.size() - bodyStart - 4);
    }
}

TEST_F(MetricsEndpoint, ScrapeBodyIsTheRegistryWithTheGauges) {
    Answer answer = Exchange(server.LocalPort(),
                             "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: "
                             "application/openmetrics-text\r\n\r\n");
    size_t bodyStart = answer.text.find("\r\n\r\n");
    ASSERT_NE(bodyStart, std::string::npos);
    // The whole body is compared, so the Accept header has to select OpenMetrics here; the default
    // plain text format has a golden file of its own.
    EXPECT_EQ(answer.text.substr(bodyStart + 4), ReadGolden("metrics.openmetrics.txt"));
}

}  // namespace

namespace {

// Ports run from 1 to 65535. 65536 is in the table because it would wrap to 0 in 16 bits, and 91x0
// because the digits before the letter must not be taken for a port.
TEST(MetricsSetting, AddressAndPortOrNothing) {
    struct Case {
        const char* value;
        const char* address;  // nullptr: not served
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:9100", "127.0.0.1", 9100},
        {"[::1]:9100", "::1", 9100},
        {"0.0.0.0:65535", "0.0.0.0", 65535},
        {"localhost:9100", nullptr, 0},  // no names: nothing to resolve at start
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"::1:9100", nullptr, 0},  // IPv6 needs its brackets
        {"[127.0.0.1]:9100", nullptr, 0},
        {"127.0.0.1:91x0", nullptr, 0},
    };
    const std::string path = ::testing::TempDir() + "metrics_setting.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before it is loaded. Each case overwrites the one before.
        std::ofstream(path) << "[config]\nmetrics=" << c.value << "\n";
        MailSettings settings = LoadMailSettings(path);
        // The setting keeps its text even when it is refused; port 0 is what marks the endpoint as
        // not served.
        EXPECT_EQ(settings.metrics, c.value);
        EXPECT_EQ(settings.metricsPort, c.port);
        // For a refused value the address is left unchecked, so code should go by the port.
        if (c.address != nullptr) {
            EXPECT_EQ(settings.metricsAddress, *platform::IpAddress::Parse(c.address));
        }
    }
}

}  // namespace
