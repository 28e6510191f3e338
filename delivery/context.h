// What the spool watcher and the deliveries it makes read: the site, and
// the watcher's own stop event and event log. Lives as long as the service;
// written before the watcher starts and only read after, by as many
// delivery threads as run at once: logEvent and tlsNotes are safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/site.h"
#include "delivery/outboundtls.h"
#include "platform/event.h"

struct RecipientOutcome;

struct SpoolWatcherContext {
    SiteContextPtr site;
    // Set by CSpoolWatcher::Start.
    platform::Event* stopEvent = nullptr;
    // The service's event log (text, whether an error); null: none.
    void (*logEvent)(const std::string& text, bool isError) = nullptr;
    // What relaying last did about TLS with each exchanger, so that the
    // event log hears of changes only.
    std::shared_ptr<COutboundTlsNotes> tlsNotes = std::make_shared<COutboundTlsNotes>();
    // The delivery queue's clock, seconds since the epoch; null: the
    // system's. Tests move it to make retries due.
    std::function<int64_t()> clock;
    // Relays one transaction (the recipients share a domain): an outcome
    // per recipient, as DeliverRemote (delivery/remote.h); null:
    // DeliverRemote. Tests put an exchanger of their own here. Called from
    // several threads at once.
    std::function<std::vector<RecipientOutcome>(const std::string& returnPath,
                                                const std::vector<std::string>& recipients,
                                                const std::string& bodyPath)>
        relay;
};

// The port this instance takes SMTP on; 0 without settings. Relaying goes
// to port 25, so only at 25 can an exchanger at one of this host's own
// addresses be this instance again (a mail loop).
inline uint16_t SmtpPortOf(const SpoolWatcherContext& context) {
    return context.site && context.site->settings ? context.site->settings->smtpPort : 0;
}
