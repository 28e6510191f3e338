// A minimal HTTP/1.1 responder: one request per connection, read within a
// size and a time bound, answered with "Connection: close", then the
// connection is closed. Enough for a scraper's GET; no keep-alive, no
// request bodies, no chunked coding.
//
// The responder refuses what it cannot read: a request head over
// kMaxRequestBytes (431), one that is not a request line and header fields
// (400), one for another protocol version than HTTP/1.x (505), an HTTP/1.1
// request without Host (400), and a client that has not sent its whole head
// when the time is up (408). Everything else goes to the handler.
//
// Thread safety: ParseHttpRequest and FormatHttpResponse are pure;
// ServeHttpConnection owns its socket and calls the handler on the calling
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/net.h"

// A scraper's request head is a few hundred bytes; a long Accept or
// User-Agent fits many times over.
constexpr size_t kMaxHttpRequestBytes = 8192;
// A scraper sends its request at once; a client that trickles it is cut off
// well inside a typical scrape time-out (10 s).
constexpr int kHttpRequestMs = 3000;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: "/metrics", "/metrics?x=1"
    std::string accept;  // the Accept field's value; empty when absent
    // The target's path, before any "?".
    std::string_view Path() const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string allow;  // an Allow field for a 405; empty for none
};

enum class HttpParse {
    kComplete,    // `out` holds the request
    kIncomplete,  // the head's blank line has not arrived yet
    kMalformed,
    kWrongVersion,
};

// Reads the request head at the start of `received` (lines end in CR LF or
// a bare LF).
HttpParse ParseHttpRequest(std::string_view received, HttpRequest& out);

// The whole response, with Content-Length and "Connection: close".
std::string FormatHttpResponse(const HttpResponse& response);
// "Not Found" for 404, ...
std::string_view HttpReason(int status);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Reads one request within maxBytes and requestMs (the socket's deadline
// for the whole exchange, the answer included), answers it, through
// `handler` when it could be read, and closes the connection.
void ServeHttpConnection(platform::Socket socket, const HttpHandler& handler,
                         size_t maxBytes = kMaxHttpRequestBytes, int requestMs = kHttpRequestMs);
