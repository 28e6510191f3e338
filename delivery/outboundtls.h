// Outbound TLS: the one client context that every relayed connection
// shares, and what the administrator is told about TLS with each exchanger.
//
// The event log gets a line for an exchanger when what relaying to it does
// about TLS changes: the first connection of the service's run to that
// exchanger, then whenever it goes from TLS to the clear or back (a peer
// whose TLS broke, or that lost STARTTLS, shows at once; a steady peer costs
// one line per run). A failed handshake is an error; the rest are notes.
//
// Thread safety: OutboundTlsContext is made on its first call, once, and is
// safe to call from any thread; COutboundTlsNotes locks its own table.
// Errors: a context OpenSSL cannot make (out of memory) is null, and
// relaying goes on in the clear.
// Limits: the notes remember kMaxExchangers names; past that they start
// over, and lines already said may come again.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "delivery/smtpclient.h"
#include "net/tls.h"

// Null when none could be made.
CTlsClientContext* OutboundTlsContext();

class COutboundTlsNotes {
  public:
    // A day's relaying reaches a few thousand exchangers at most; each name
    // costs about a hundred bytes.
    static constexpr size_t kMaxExchangers = 4096;

    struct Line {
        std::string text;
        bool isError = false;
    };

    // The event-log line for this connection to `exchanger`, when its use
    // of TLS differs from the last one noted for that exchanger.
    std::optional<Line> Note(const std::string& exchanger, const OutboundTls& outcome);

    // The line's text, whether or not it is due.
    static std::string Describe(const std::string& exchanger, const OutboundTls& outcome);

  private:
    std::mutex mutex;
    std::unordered_map<std::string, OutboundTls::Use> last;  // guarded by mutex
};
