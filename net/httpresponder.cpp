/*
 * Turns the bytes of one connection into a request and back into one response. ServeHttpConnection
 * gathers what arrives and hands the whole buffer to ParseHttpRequest after each read, until the
 * parser reaches a verdict or a limit ends the wait. Then a refusal or the handler's response goes
 * through FormatHttpResponse to the socket. The parser keeps no state between calls, so it starts
 * from the first byte each time; its views point into that buffer, and what must outlive the call
 * is copied into the HttpRequest.
 */
#include "net/httpresponder.h"

#include <vector>

#include "platform/ascii.h"
#include "platform/event.h"

namespace {

// Blanks around a field value (RFC 9110, 5.5).
std::string_view Trim(std::string_view text) {
    // The empty test comes first in both loops, so a value made of blanks alone ends as an empty
    // view.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A token of RFC 9110's tchar set, the form of a method and a field name.
bool IsToken(std::string_view text) {
    // Without this a field line such as ": value" would pass with an empty name.
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Tells whether a control byte other than tab is present. The cast matters where char is signed:
// bytes from 0x80 up would be negative, hence below 0x20, and UTF-8 text would be refused. A CR
// inside a line is caught too, since the parser strips just the one before the LF.
bool HasControl(std::string_view text) {
    for (char c : text) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Without a "?" find gives npos and substr keeps the whole target. The view points into `target`,
// so it must not outlive the request.
std::string_view HttpRequest::Path() const {
    std::string_view path(target);
    return path.substr(0, path.find('?'));
}

// Splits the head into lines first and looks at their content only once the empty line is there,
// so a bad request line is reported only when the head is complete. `out` is written after the
// request line has passed; a kMalformed from a later field leaves it partly filled. Bytes after
// the empty line are ignored.
HttpParse ParseHttpRequest(std::string_view received, HttpRequest& out) {
    // The head ends at its first empty line.
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        size_t end = received.find('\n', start);
        if (end == std::string_view::npos) {
            return HttpParse::kIncomplete;
        }
        std::string_view line = received.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Moved on before the empty-line test: the `continue` below would otherwise find the same
        // blank line forever.
        start = end + 1;
        if (line.empty()) {
            // Blank lines before the request line are skipped (RFC 9112, 2.2).
            if (lines.empty()) {
                continue;
            }
            break;
        }
        lines.push_back(line);
    }

    // method SP target SP HTTP-version
    std::string_view requestLine = lines.front();
    // Exactly two spaces are accepted. In "GET /metrics HTTP/1.1" `first` is 3 and `second` is 12;
    // a doubled space makes three and is refused.
    size_t first = requestLine.find(' ');
    size_t second = first == std::string_view::npos ? first : requestLine.find(' ', first + 1);
    if (second == std::string_view::npos ||
        requestLine.find(' ', second + 1) != std::string_view::npos) {
        return HttpParse::kMalformed;
    }
    std::string_view method = requestLine.substr(0, first);
    std::string_view target = requestLine.substr(first + 1, second - first - 1);
    std::string_view version = requestLine.substr(second + 1);
    // The size is tested before version[6] is read, so a short version is not indexed past its
    // end. In "HTTP/1.1" the major digit is at 5, the dot at 6 and the minor digit at 7.
    if (!IsToken(method) || target.empty() || HasControl(target) || !version.starts_with("HTTP/") ||
        version.size() != 8 || version[6] != '.') {
        return HttpParse::kMalformed;
    }
    // Comes after the test of the form: "HTTP/2.0" gives kWrongVersion, but "HTTP/2", two
    // characters short, is malformed.
    if (version[5] != '1') {
        return HttpParse::kWrongVersion;
    }
    out.method = method;
    out.target = target;
    // The loop below appends to it, so a reused `out` would keep the list of an earlier request.
    out.accept.clear();
    bool host = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // The first colon splits, so "Host: a:80" keeps "a:80" as its value. A folded line starts
        // with a blank, which is no tchar, and so fails the token test.
        size_t colon = line.find(':');
        // No folded lines (obsolete), no blank before the colon.
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
            HasControl(line)) {
            return HttpParse::kMalformed;
        }
        std::string_view name = line.substr(0, colon);
        std::string_view value = Trim(line.substr(colon + 1));
        if (platform::EqualsIgnoreCase(name, "host")) {
            host = true;
        } else if (platform::EqualsIgnoreCase(name, "accept")) {
            // Several Accept fields are one list (RFC 9110, 5.3).
            out.accept += out.accept.empty() ? "" : ", ";
            out.accept += value;
        }
    }
    // An HTTP/1.1 request without Host is refused (RFC 9112, 3.2).
    if (version[7] == '1' && !host) {
        return HttpParse::kMalformed;
    }
    return HttpParse::kComplete;
}

std::string_view HttpReason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

std::string FormatHttpResponse(const HttpResponse& response) {
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " ";
    text += HttpReason(response.status);
    text += "\r\nContent-Type: " + response.contentType;
    text += "\r\nContent-Length: " + std::to_string(response.body.size());
    if (!response.allow.empty()) {
        text += "\r\nAllow: " + response.allow;
    }
    text += "\r\nConnection: close\r\n\r\n";
    text += response.body;
    return text;
}

void ServeHttpConnection(platform::Socket socket, const HttpHandler& handler, size_t maxBytes,
                         int requestMs) {
    // Each Receive below is given the full requestMs, but this one deadline bounds their sum, so
    // sending a byte at a time gains a client nothing.
    socket.SetDeadline(platform::MonotonicMs() + requestMs);
    std::string received;
    HttpRequest request;
    HttpParse parsed = HttpParse::kIncomplete;
    int refusal = 0;
    char buffer[2048];
    while (parsed == HttpParse::kIncomplete) {
        long n = socket.Receive(buffer, sizeof buffer, requestMs);
        // Told apart from a close or an error because this client can still be answered, even if
        // it has sent nothing.
        if (n == platform::kReceiveTimeout) {
            refusal = 408;
            break;
        }
        if (n <= 0) {
            // Gone before asking: nobody to answer.
            socket.Close();
            return;
        }
        received.append(buffer, static_cast<size_t>(n));
        // Only the first maxBytes may hold the head.
        parsed = ParseHttpRequest(std::string_view(received).substr(0, maxBytes), request);
        // Tested after parsing, so a head of exactly maxBytes still passes: with 8192, a head of
        // 8193 bytes never shows its end to the parser and gives 431.
        if (parsed == HttpParse::kIncomplete && received.size() >= maxBytes) {
            refusal = 431;
            break;
        }
    }
    // After a 408 or 431 `parsed` is still kIncomplete, so neither branch overwrites the refusal.
    if (parsed == HttpParse::kMalformed) {
        refusal = 400;
    } else if (parsed == HttpParse::kWrongVersion) {
        refusal = 505;
    }
    HttpResponse response;
    if (refusal != 0) {
        response.status = refusal;
        response.body = std::string(HttpReason(refusal)) + "\n";
    } else {
        // Reached only with kComplete, so the handler never gets a partly filled request.
        response = handler(request);
    }
    // Past the deadline (the 408) the answer goes out only as far as it
    // fits without waiting, which a short refusal always does.
    socket.SendAll(FormatHttpResponse(response), requestMs);
    socket.CloseGracefully();
}
