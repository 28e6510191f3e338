// CMailService: the mail service itself, the one CService. Start-up opens
// the SMTP and POP3 listeners, settles the host name, the local domain and
// the accounts, prepares the directories, starts the spool watcher and
// loads the deny lists. The run loop, on the service thread, waits on both
// listeners at once and hands every accepted connection, with a private
// copy of its connection record, to a thread of its own.
//
// Threads: Init, Run, the accepting and Cleanup run on the service thread;
// OnPause, OnContinue and OnStop on the control thread. pauseFlag and
// stopFlag are atomics; pauseAck is the only synchronisation of the pause
// handshake. The master records change only on the service thread; what
// their copies share is immutable after start-up.
//
// Errors: an event that cannot be created, or a listener that cannot be
// opened, ends the service through ReportError with the error number as
// its exit code (the listener's entry names the port, and the [listen]
// address that failed). Failed accepts are
// ignored; the next pass tries again, after a pause when descriptors or
// memory ran out.
//
// Limits: each service serves at most [config] maxconnections at once, and
// maxconnectionsperip from one client (IPv4 address, IPv6 /64), and none
// that would leave fewer than kDescriptorReserve descriptors; the
// connection past a cap gets one refusal line and is closed on the service
// thread, with no thread, no message number and no inbound log line (a
// flood would fill the disk with them): the event log counts refusals, one
// entry a minute at most.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connectionlimit.h"
#include "core/recipients.h"
#include "core/site.h"
#include "delivery/context.h"
#include "delivery/spoolwatcher.h"
#include "platform/event.h"
#include "platform/net.h"
#include "pop3d/connection.h"
#include "pop3d/pop3server.h"
#include "service/metricsserver.h"
#include "service/service.h"
#include "smtpd/connection.h"
#include "smtpd/smtpserver.h"

class CMailService : public CService {
  public:
    // Longest wait of one run-loop pass on the listeners.
    static constexpr int kAcceptWaitMs = 1000;
    // Connections taken from one listener in one pass: enough to empty the
    // backlog of a burst, few enough that a flood cannot hold off a pause
    // or a stop.
    static constexpr int kMaxAcceptsPerPass = 64;
    // Slice of the pause and continue waits, and their wait hint.
    static constexpr int kPauseSliceMs = 5000;
    static constexpr uint32_t kPauseHintMs = 6000;
    static constexpr uint32_t kStopHintMs = 5000;
    // Longest host name kept (the record's 256 characters with the NUL).
    static constexpr size_t kMaxHostName = 255;
    // Pause of the accepting when descriptors or memory ran out: the
    // waiting connection keeps its listener readable, and retrying at once
    // would spin. Short enough that a freed descriptor is soon used.
    static constexpr int kAcceptBackoffMs = 100;
    // Least time between two event-log entries about refused connections,
    // or about accepting paused: a flood gives one line a minute.
    static constexpr int64_t kEventReportIntervalMs = 60000;
    // Descriptors a connection may hold at once (its socket, and a body,
    // message or log file), to tell whether the limit allows the caps.
    static constexpr long kDescriptorsPerConnection = 2;
    // Descriptors kept for the service's own work (spool, logs, counter,
    // deliveries): a connection that would leave fewer free is refused as
    // one past the caps, so a flood of connections cannot take them.
    static constexpr long kDescriptorReserve = 64;
    // The replies past a connection cap.
    static constexpr const char* kSmtpRefusal = "421 NG\r\n";
    static constexpr const char* kPop3Refusal = "-ERR too many connections\r\n";
    static constexpr const char* kSubmissionRefusal =
        "421 4.7.0 Too many connections, try again later\r\n";

    // The SMTP ports: 25 for other servers, and the two submission ports
    // for clients that log in (STARTTLS, or TLS from the first byte).
    enum class SmtpPort { kRelay, kSubmission, kSubmissionTls };

    CMailService(const char* name, const char* displayName, uint32_t type);
    ~CMailService() override;

    // Whether a start as root ends as the account of [config] user (after
    // the listeners are open, the keys read and the password helper
    // started). Only the real entry point asks for it: a service made in
    // a test's own process never drops that process's privileges.
    enum class PrivilegePolicy { kKeep, kDropWhenRoot };
    void SetPrivilegePolicy(PrivilegePolicy policy) { privilegePolicy = policy; }

    void Init() override;
    void Run() override;
    void OnPause() override;
    void OnContinue() override;
    void OnStop() override;
    void Cleanup() override;

    // One accept attempt each: true when a connection was taken (and
    // handed on, or closed when no record could be made for it).
    bool AcceptSmtp(platform::TcpListener& listener, SmtpPort port = SmtpPort::kRelay);
    // implicitTls: the POP3S port, TLS from the first byte.
    bool AcceptPop3(platform::TcpListener& listener, bool implicitTls = false);
    void GetLocalHostName(std::string& destination);
    // Opens a listener on the port (host byte order) on the [listen]
    // addresses; false with the last error set and *failed (if given) the
    // address that could not be opened.
    bool CreateListener(platform::TcpListener& listener, uint16_t port,
                        platform::IpAddress* failed = nullptr);
    // The server's TLS context when [tls] is configured, null when not; a
    // half-set, missing, unreadable or mismatched pair ends the start
    // through ReportError, naming the file.
    std::shared_ptr<CTlsServerContext> LoadTls(const MailSettings& settings);

  protected:
    std::unique_ptr<platform::Event> pauseAck;
    uint32_t idleInterval = 0;
    std::atomic<bool> pauseFlag{false};
    std::atomic<bool> stopFlag{false};
    // Wakes a waiting run-loop pass when a pause, continue or stop is asked,
    // so it need not sit out its accept wait.
    platform::Event wake{platform::Event::Reset::kAuto};
    // A listener is its own accept event: it is readable while a connection
    // waits.
    platform::TcpListener smtpListener;
    platform::TcpListener pop3Listener;
    // POP3 with TLS from the first byte; open only when TLS is configured.
    platform::TcpListener pop3sListener;
    // Submission: open only when TLS is configured and its port is not 0.
    platform::TcpListener submissionListener;
    platform::TcpListener smtpsListener;
    CSmtpServer smtpStarter;
    CPop3Server pop3Server;
    SmtpConnection smtpTemplate;
    SpoolWatcherContext spoolContext;
    Pop3Connection pop3Template;
    std::unique_ptr<CSpoolWatcher> spoolWatcher;
    // [config] metrics: null when off or when it could not be opened.
    std::unique_ptr<CMetricsServer> metricsServer;
    std::shared_ptr<CConnectionLimit> smtpLimit;
    std::shared_ptr<CConnectionLimit> pop3Limit;
    // Both submission ports count together, apart from port 25, so a flood
    // from other servers never locks the users out.
    std::shared_ptr<CConnectionLimit> submissionLimit;
    // [listen]: the addresses every listener takes; none: every address.
    std::vector<platform::IpAddress> listenAddresses;

  private:
    // The drop to [config] user, or the warning that root is kept; a
    // missing account, a helper that cannot start or a failed drop end the
    // start through ReportError.
    void LeaveRoot(const MailSettings& settings);
    PrivilegePolicy privilegePolicy = PrivilegePolicy::kKeep;

    // The resolver of local recipients from config.ini and the aliases
    // file, what could not be used written to the event log.
    RecipientResolverPtr LoadRecipients(const SiteContext& site);
    // The site whose recipients a continue reads again: set before any
    // control is taken, and kept past Cleanup, so the control thread
    // never reads a pointer the service thread resets.
    SiteContextPtr reloadSite;

    // Occurrences since the last event-log entry about them (service thread).
    struct EventCount {
        std::string what;
        int64_t lastReportMs = 0;
        uint64_t sinceReport = 0;
    };
    // Writes "what: N since the last such entry" when there are any and no
    // entry was written for kEventReportIntervalMs.
    void ReportCount(EventCount& count);

    // Admits the accepted connection, or refuses it with the reply and
    // closes it: null then.
    std::shared_ptr<const CConnectionLimit::Slot> Admit(platform::Socket& socket,
                                                        const platform::IpAddress& peer,
                                                        CConnectionLimit& limit,
                                                        const char* refusal, EventCount& refusals);

    // A connection taken from a listener and admitted under its caps.
    struct Admitted {
        platform::Socket socket;
        platform::IpAddress peer;
        std::shared_ptr<const CConnectionLimit::Slot> slot;
    };
    // One accept and admission: `taken` says whether a connection came
    // (admitted, or refused and closed); the result holds it when admitted.
    std::optional<Admitted> AcceptAndAdmit(platform::TcpListener& listener, CConnectionLimit& limit,
                                           const char* refusal, EventCount& refusals, bool& taken);

    // Waits up to kAcceptWaitMs on both listeners and accepts what waits;
    // false when a listener is missing.
    bool PollListeners();
    void WaitForAcknowledgement(uint32_t pendingState, uint32_t doneState);

    EventCount smtpRefusals;
    EventCount pop3Refusals;
    EventCount submissionRefusals;
    EventCount descriptorRefusals{
        "Connections refused to keep descriptors for the service's own work"};
    // The soft descriptor limit in effect; 0 when unknown.
    long descriptorLimit = 0;
    // Reported once accepting goes on: while descriptors are short, the
    // event log cannot be opened either.
    EventCount acceptPauses{"Accepting paused for want of descriptors or memory"};
    // An accept failed for want of descriptors or memory in this pass.
    bool acceptShortage = false;
};
