#include "service/mailservice.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "core/authlog.h"
#include "core/config.h"
#include "core/loginthrottle.h"
#include "core/popbeforesmtp.h"
#include "core/recipients.h"
#include "core/settings.h"
#include "core/spool.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/fsspace.h"
#include "platform/passwordhelper.h"
#include "platform/privilege.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "service/deliverability.h"
#include "service/takeover.h"
#include "smtpd/submission.h"

namespace {

constexpr uint32_t kRunningControls =
    platform::kServiceAcceptStop | platform::kServiceAcceptPauseContinue;

// The records' number source: NextMessageNumber, and the event log told
// once when the numbers are used up (every message then gets "451 NG").
int32_t NextMessageNumberOrReport() {
    int32_t n = NextMessageNumber();
    static std::atomic<bool> reported{false};
    if (n == kNoMessageNumber && !reported.exchange(true) && g_pService != nullptr) {
        g_pService->LogEvent(
            "Message numbers are used up (LastMsgID is past " + std::to_string(kLastMessageNumber) +
                "): no message is accepted until LastMsgID in config.ini is set back, once the "
                "old mail has been moved out of the spool and the mailboxes",
            true);
    }
    return n;
}
int32_t (*const kNextMessageNumber)() = &NextMessageNumberOrReport;

void LogServiceEvent(const std::string& text, bool isError) {
    if (g_pService != nullptr) {
        g_pService->LogEvent(text, isError);
    }
}

// Before an envelope leaves the spool: the counter durable past its number,
// raised past it first when this process never got that far (a message
// queued before a restart whose raise at the start failed).
bool MakeCounterDurablePast(int32_t number) {
    return SyncMessageNumber(number) || RaiseMessageCounter(number);
}

}  // namespace

CMailService::CMailService(const char* name, const char* displayName, uint32_t type)
    : CService(name, displayName, type) {
    g_pService = this;
}

CMailService::~CMailService() = default;

void CMailService::Init() {
    // Before anything secret is in memory: a core would hold passwords and
    // mail.
    if (!platform::ForbidCoreDumps()) {
        ReportError("Forbidding core dumps", true, false, platform::GetLastError());
    }
    // One descriptor per connection: the soft limit's usual 1024 is far
    // below what the connection caps allow.
    descriptorLimit = platform::RaiseDescriptorLimit().value_or(0);

    pauseAck = std::make_unique<platform::Event>(platform::Event::Reset::kAuto);
    if (!pauseAck->Valid()) {
        ReportError("CreateEvent", true, true, platform::GetLastError());
    }

    // Everything the daemons share, settled once here and read-only after.
    auto site = std::make_shared<SiteContext>();
    GetLocalHostName(site->hostName);

    // The listeners, on the ports of config.ini.
    auto settings = std::make_shared<const MailSettings>(LoadMailSettings(ConfigPath()));
    site->settings = settings;
    site->tls = LoadTls(*settings);
    std::vector<std::pair<platform::TcpListener*, uint16_t>> listeners = {
        {&smtpListener, settings->smtpPort}, {&pop3Listener, settings->pop3Port}};
    // The ports that speak TLS, or need it before a login.
    if (site->tls) {
        for (auto [listener, port] : {std::pair{&pop3sListener, settings->pop3sPort},
                                      std::pair{&submissionListener, settings->submissionPort},
                                      std::pair{&smtpsListener, settings->smtpsPort}}) {
            if (port != 0) {
                listeners.emplace_back(listener, port);
            }
        }
    }
    // Every port on every [listen] address: one left out unnoticed would
    // leave its clients unserved.
    for (const std::string& bad : settings->badListenAddresses) {
        std::string what = "Listening on \"" + bad + "\" ([listen]: not an IPv4 or IPv6 address)";
        ReportError(what.c_str(), true, true, platform::kErrorInvalidParameter);
    }
    listenAddresses = settings->listenAddresses;
    std::string ports;
    for (auto [listener, port] : listeners) {
        platform::IpAddress failed;
        if (!CreateListener(*listener, port, &failed)) {
            std::string what = "Listening on " +
                               (listenAddresses.empty() ? "" : failed.ToString() + " ") + "port " +
                               std::to_string(port);
            ReportError(what.c_str(), true, true, platform::GetLastError());
        }
        ports += (ports.empty() ? "listening on ports " : ", ") + std::to_string(port);
    }
    platform::SetServiceStatusText(ports);

    std::vector<std::string> ambiguous;
    site->userCount =
        DiscoverDomainAndUsers(site->userList, site->domainName, ConfigPath(), &ambiguous);
    if (!ambiguous.empty()) {
        std::string names;
        for (const std::string& name : ambiguous) {
            names += (names.empty() ? "" : ", ") + name;
        }
        LogEvent("Accounts whose names differ only in case get no mail and no POP3 login: " + names,
                 true);
    }
    RecipientResolverPtr recipients = LoadRecipients(*site);
    LogEvent(DescribeSettings(*settings, site->domainName, site->userList.get(), ConfigPath()) +
                 ", " + recipients->Describe(),
             false);
    site->recipients = std::make_shared<CRecipientDirectory>(recipients);
    reloadSite = site;
    // DKIM keys, the relay host's password (service/deliverability.h).
    if (std::string fatal; !PrepareDeliverability(*site, ConfigPath(), &LogServiceEvent, fatal)) {
        LogEvent(fatal, true);
        ReportError("Loading the DKIM keys", false, true, platform::kErrorInvalidParameter);
    }
    // Told from the device's superblock, which only root may read.
    const bool spoolInOrder = platform::CommitsInOrder(platform::ExecutableDirectory() + "Mail/" +
                                                       std::string(kSpoolDirectoryName));
    // All that needs root is done: the listeners are open, the keys read.
    // From here on the tree is written and the network served.
    if (privilegePolicy == PrivilegePolicy::kDropWhenRoot && platform::RunningAsRoot()) {
        LeaveRoot(*settings);
    }

    PrepareDirectories(site->spoolDirectory, site->mailRoot, site->mailboxTemplate);
    site->spoolCommitsInOrder = spoolInOrder;
    if (spoolInOrder) {
        LogEvent(
            "The spool's file system journals every change in order: each message waits "
            "for one commit of its body, envelope and names",
            false);
    }
    site->homeBase = platform::ExecutableDirectory();
    site->nextMessageNumber = kNextMessageNumber;
    site->syncMessageNumber = &MakeCounterDurablePast;

    auto popBeforeSmtp = std::make_shared<CPopBeforeSmtp>(settings->popBeforeSmtpMinutes);
    smtpTemplate.site = site;
    smtpTemplate.popBeforeSmtp = popBeforeSmtp;
    smtpTemplate.waitMs = settings->commandTimeoutSeconds * 1000;
    smtpTemplate.sessionMs = settings->sessionTimeoutSeconds * 1000;
    smtpLimit = CConnectionLimit::Create(settings->maxConnections, settings->maxConnectionsPerIp);
    pop3Limit = CConnectionLimit::Create(settings->maxConnections, settings->maxConnectionsPerIp);
    submissionLimit =
        CConnectionLimit::Create(settings->maxConnections, settings->maxConnectionsPerIp);
    std::string caps = " connections refused at the caps (" +
                       std::to_string(settings->maxConnections) + " in all, " +
                       std::to_string(settings->maxConnectionsPerIp) + " per client address)";
    smtpRefusals.what = "SMTP" + caps;
    pop3Refusals.what = "POP3" + caps;
    submissionRefusals.what = "Submission" + caps;
    // Each service with a cap of its own: SMTP, POP3, and submission when on.
    const long services = submissionListener.Valid() || smtpsListener.Valid() ? 3 : 2;
    long wanted =
        services * kDescriptorsPerConnection * settings->maxConnections + kDescriptorReserve;
    if (descriptorLimit > 0 && descriptorLimit < wanted) {
        // The reserve then refuses connections the caps would allow.
        LogEvent("The open-file limit of " + std::to_string(descriptorLimit) + " is below the " +
                     std::to_string(wanted) +
                     " that maxconnections may need: raise the hard limit or lower maxconnections",
                 false);
    }

    // The spool watcher, reading spoolContext in place.
    spoolWatcher = std::make_unique<CSpoolWatcher>();
    spoolContext.site = site;
    spoolContext.logEvent = &LogServiceEvent;
    // Before any connection takes a number: after a crash the counter may
    // lag behind a queued message's. Should it fail (a full disk), the
    // delivery raises it before each such message leaves the spool.
    const int32_t spoolHighest = spoolWatcher->Prepare(&spoolContext);
    if (!RaiseMessageCounter(std::max(spoolHighest, HighestNumberInMailboxes(*site)))) {
        ReportError("Counting past the spool and the mailboxes", true, false,
                    platform::GetLastError());
    }
    spoolWatcher->Start(&spoolContext);
    metricsServer = StartMetricsServer(*settings, site->spoolDirectory, &LogServiceEvent);

    auto denyIp = std::make_shared<CStrArray>();
    LoadDenyIpList(*denyIp);
    smtpTemplate.denyIpList = denyIp;
    auto denyHost = std::make_shared<CStrArray>();
    LoadDenyHostList(*denyHost);
    smtpTemplate.denyHostList = denyHost;

    pop3Template.site = site;
    pop3Template.popBeforeSmtp = popBeforeSmtp;
    pop3Template.waitMs = smtpTemplate.waitMs;
    pop3Template.sessionMs = smtpTemplate.sessionMs;
    // One throttle for every password check: a guesser gains nothing by
    // taking turns between POP3 and submission.
    pop3Template.loginThrottle = std::make_shared<CLoginThrottle>();
    SetAuthLogSource(displayName);
}

void CMailService::LeaveRoot(const MailSettings& settings) {
    std::optional<platform::AccountIds> account = platform::LookupAccount(settings.user);
    if (settings.user == "root" || (account && account->uid == 0)) {
        LogEvent("Warning: [config] user=" + settings.user +
                     " keeps the service running as root, the code that reads the network "
                     "included (not advised)",
                 false);
        return;
    }
    // Fail safe: never root in the account's place.
    if (!account) {
        LogEvent("The account \"" + settings.user +
                     "\" named by [config] user does not exist, so the service does not start "
                     "(it never runs as root in its place): create it (harbor -install does) or "
                     "name another account",
                 true);
        ReportError("Looking up the account of [config] user", false, true,
                    platform::kErrorNoSuchUser);
    }
    std::string error;
    if (!platform::StartPasswordHelper(&LogServiceEvent, error)) {
        LogEvent("The password helper cannot start (" + error + "), so the service does not", true);
        ReportError("Starting the password helper", false, true, platform::kErrorAccessDenied);
    }
    for (const std::string& problem : TakeOverInstallation(*account, serviceName, false)) {
        LogEvent(problem, true);
    }
    if (!platform::DropPrivileges(*account)) {
        ReportError(("Running as the account " + account->name + " of [config] user").c_str(), true,
                    true, platform::GetLastError());
    }
    LogEvent("Running as " + account->name + " (uid " + std::to_string(account->uid) + ", gid " +
                 std::to_string(account->gid) +
                 ") with no capabilities; passwords are checked by the helper process " +
                 std::to_string(platform::PasswordHelperPid()),
             false);
}

std::shared_ptr<CTlsServerContext> CMailService::LoadTls(const MailSettings& settings) {
    if (!settings.TlsConfigured()) {
        return nullptr;
    }
    // An administrator who asked for TLS must never silently get none.
    std::string error;
    if (settings.tlsCertificate.empty() || settings.tlsKey.empty()) {
        error = std::string("[tls] ") + (settings.tlsKey.empty() ? "key" : "certificate") +
                " is not set: both are needed for TLS";
    } else {
        auto context =
            std::make_shared<CTlsServerContext>(settings.tlsCertificate, settings.tlsKey);
        if (context->Load(error)) {
            // Renewals are picked up by the connection threads; what they
            // found goes to the event log.
            context->SetReporter(
                [](bool failed, const std::string& text) { LogServiceEvent(text, failed); });
            return context;
        }
    }
    LogEvent("TLS cannot start, so the service does not: " + error, true);
    ReportError("Loading the TLS certificate and key", false, true,
                platform::kErrorInvalidParameter);
    return nullptr;
}

bool CMailService::CreateListener(platform::TcpListener& listener, uint16_t port,
                                  platform::IpAddress* failed) {
    return listener.Open(listenAddresses, port, failed);
}

void CMailService::GetLocalHostName(std::string& destination) {
    std::string local = platform::GetHostName();
    if (local.empty()) {
        return;
    }
    std::string name;
    if (auto host = platform::LookupHost(local); host && !host->addresses.empty()) {
        name = platform::ReverseLookup(platform::IpAddress::FromIpv4(host->addresses.front()))
                   .value_or("");
    }
    // Without a name from the look-ups, the machine's own name will do.
    if (name.empty()) {
        name = local;
    }
    if (name.size() <= kMaxHostName) {
        destination = name;
    }
}

void CMailService::Run() {
    SetStatus(platform::kServiceRunning, 0, 0, kRunningControls, 0, 0);
    bool pauseAcknowledged = false;
    while (!stopFlag.load()) {
        if (idleInterval == 0) {
            std::this_thread::yield();
        } else {
            platform::SleepMs(static_cast<int>(idleInterval));
        }
        if (pauseFlag.load()) {
            if (!pauseAcknowledged) {
                pauseAck->Set();
                pauseAcknowledged = true;
            }
            // A paused pass waits for the next control instead of spinning.
            wake.Wait(kAcceptWaitMs);
            continue;
        }
        if (pauseAcknowledged) {
            pauseAck->Set();
            pauseAcknowledged = false;
            continue;
        }
        if (!PollListeners()) {
            break;
        }
    }
    SetStatus(platform::kServiceStopPending, 2, kStopHintMs, kUnchanged, 0, 0);
}

bool CMailService::PollListeners() {
    if (!smtpListener.Valid() || !pop3Listener.Valid()) {
        return false;
    }
    // The listeners that are open only with TLS are waited on behind the
    // wake.
    std::vector<platform::Waitable*> waits = {&smtpListener, &pop3Listener, &wake};
    for (platform::TcpListener* optional : {&pop3sListener, &submissionListener, &smtpsListener}) {
        if (optional->Valid()) {
            waits.push_back(optional);
        }
    }
    platform::WaitResult ready = platform::WaitForAny(waits, kAcceptWaitMs);
    if (ready.status == platform::WaitResult::Status::kTimedOut || ready.IsSignalled(2)) {
        return true;
    }
    // A ready listener, or a failed wait (which still earns an accept
    // attempt): take whatever waits on either port, so no connection sits
    // out the other port's wait.
    acceptShortage = false;
    for (int i = 0; i < kMaxAcceptsPerPass && AcceptSmtp(smtpListener); ++i) {
    }
    for (int i = 0; i < kMaxAcceptsPerPass && AcceptPop3(pop3Listener); ++i) {
    }
    for (int i = 0; pop3sListener.Valid() && i < kMaxAcceptsPerPass &&
                    AcceptPop3(pop3sListener, /*implicitTls=*/true);
         ++i) {
    }
    for (int i = 0; submissionListener.Valid() && i < kMaxAcceptsPerPass &&
                    AcceptSmtp(submissionListener, SmtpPort::kSubmission);
         ++i) {
    }
    for (int i = 0; smtpsListener.Valid() && i < kMaxAcceptsPerPass &&
                    AcceptSmtp(smtpsListener, SmtpPort::kSubmissionTls);
         ++i) {
    }
    if (acceptShortage) {
        ++acceptPauses.sinceReport;
        // A control still ends the pause at once.
        wake.Wait(kAcceptBackoffMs);
    } else {
        ReportCount(acceptPauses);
    }
    return true;
}

void CMailService::ReportCount(EventCount& count) {
    int64_t now = platform::MonotonicMs();
    if (count.sinceReport == 0 ||
        (count.lastReportMs != 0 && now - count.lastReportMs < kEventReportIntervalMs)) {
        return;
    }
    LogEvent(count.what + ": " + std::to_string(count.sinceReport) + " since the last such entry",
             false);
    count.lastReportMs = now;
    count.sinceReport = 0;
}

std::shared_ptr<const CConnectionLimit::Slot> CMailService::Admit(platform::Socket& socket,
                                                                  const platform::IpAddress& peer,
                                                                  CConnectionLimit& limit,
                                                                  const char* refusal,
                                                                  EventCount& refusals) {
    // Descriptors are handed out lowest first: every one below this one is
    // taken, so fewer than the reserve are left above it.
    bool reserveTaken =
        descriptorLimit > 0 && socket.Handle() >= descriptorLimit - kDescriptorReserve;
    std::shared_ptr<const CConnectionLimit::Slot> slot;
    if (!reserveTaken) {
        try {
            slot = limit.Admit(peer);
        } catch (const std::bad_alloc&) {
            socket.Close();
            return nullptr;
        }
        if (slot) {
            return slot;
        }
    }
    // A fresh connection's send buffer is empty: the line goes out without
    // waiting, and the close discards only what is already pending.
    socket.SendNow(refusal);
    socket.CloseGracefully();
    EventCount& count = reserveTaken ? descriptorRefusals : refusals;
    ++count.sinceReport;
    ReportCount(count);
    return nullptr;
}

std::optional<CMailService::Admitted> CMailService::AcceptAndAdmit(platform::TcpListener& listener,
                                                                   CConnectionLimit& limit,
                                                                   const char* refusal,
                                                                   EventCount& refusals,
                                                                   bool& taken) {
    Admitted admitted;
    platform::AcceptStatus status;
    admitted.socket = listener.Accept(&admitted.peer, &status);
    taken = admitted.socket.Valid();
    if (!taken) {
        acceptShortage = acceptShortage || status == platform::AcceptStatus::kOutOfResources;
        return std::nullopt;
    }
    admitted.slot = Admit(admitted.socket, admitted.peer, limit, refusal, refusals);
    if (!admitted.slot) {
        return std::nullopt;
    }
    return admitted;
}

bool CMailService::AcceptSmtp(platform::TcpListener& listener, SmtpPort port) {
    const bool submission = port != SmtpPort::kRelay;
    bool taken = false;
    std::optional<Admitted> admitted =
        submission ? AcceptAndAdmit(listener, *submissionLimit, kSubmissionRefusal,
                                    submissionRefusals, taken)
                   : AcceptAndAdmit(listener, *smtpLimit, kSmtpRefusal, smtpRefusals, taken);
    if (!admitted) {
        return taken;
    }
    smtpTemplate.peerAddress = admitted->peer;
    // No number here: taking one rewrites config.ini, and a burst of idle
    // connections would hold up the accepting of everyone behind them. The
    // connection's own thread takes it before its greeting.
    smtpTemplate.messageNumber = 0;
    std::unique_ptr<SmtpConnection> copy;
    try {
        copy = std::make_unique<SmtpConnection>(smtpTemplate);
    } catch (const std::bad_alloc&) {
        return true;  // not served: the socket closes here
    }
    copy->connectionSlot = std::move(admitted->slot);
    copy->socket = admitted->socket.Release();
    if (!submission) {
        smtpStarter.StartConnectionThread(std::move(copy));
        return true;
    }
    copy->implicitTls = port == SmtpPort::kSubmissionTls;
    copy->loginThrottle = pop3Template.loginThrottle;
    StartSubmissionThread(std::move(copy));
    return true;
}

bool CMailService::AcceptPop3(platform::TcpListener& listener, bool implicitTls) {
    bool taken = false;
    std::optional<Admitted> admitted =
        AcceptAndAdmit(listener, *pop3Limit, kPop3Refusal, pop3Refusals, taken);
    if (!admitted) {
        return taken;
    }
    std::unique_ptr<Pop3Connection> copy;
    try {
        copy = std::make_unique<Pop3Connection>();
    } catch (const std::bad_alloc&) {
        return true;
    }
    // The connection's own state starts fresh; the rest is the master's.
    copy->peerAddress = admitted->peer;
    copy->site = pop3Template.site;
    copy->popBeforeSmtp = pop3Template.popBeforeSmtp;
    copy->loginThrottle = pop3Template.loginThrottle;
    copy->waitMs = pop3Template.waitMs;
    copy->sessionMs = pop3Template.sessionMs;
    copy->implicitTls = implicitTls;
    copy->connectionSlot = std::move(admitted->slot);
    copy->socket = admitted->socket.Release();
    pop3Server.Start(std::move(copy));
    return true;
}

void CMailService::WaitForAcknowledgement(uint32_t pendingState, uint32_t doneState) {
    uint32_t checkPointNow = 1;
    while (!pauseAck->Wait(kPauseSliceMs)) {
        ++checkPointNow;
        SetStatus(pendingState, checkPointNow, kPauseHintMs, kUnchanged, 0, 0);
    }
    SetStatus(doneState, 0, 0, kUnchanged, 0, 0);
    pauseAck->ResetEvent();
}

void CMailService::OnPause() {
    SetStatus(platform::kServicePausePending, 1, kPauseHintMs, kUnchanged, 0, 0);
    pauseFlag.exchange(true);
    wake.Set();
    WaitForAcknowledgement(platform::kServicePausePending, platform::kServicePaused);
}

RecipientResolverPtr CMailService::LoadRecipients(const SiteContext& site) {
    std::vector<std::string> problems;
    RecipientRules rules = ReadRecipientRules(
        ConfigPath(), platform::ExecutableDirectory() + std::string(kAliasesFileName),
        site.domainName, site.userList, &problems);
    auto resolver = std::make_shared<const CRecipientResolver>(rules, &problems);
    for (const std::string& problem : problems) {
        LogEvent(problem, true);
    }
    return resolver;
}

void CMailService::OnContinue() {
    SetStatus(platform::kServiceContinuePending, 1, kPauseHintMs, kUnchanged, 0, 0);
    // An administrator changes the aliases and the domains while paused:
    // they hold from the first connection after the continue.
    std::string unreadable;
    for (const std::string& path :
         {ConfigPath(), platform::ExecutableDirectory() + std::string(kAliasesFileName)}) {
        if (unreadable.empty() && platform::FileSize(path) && !platform::ReadWholeFile(path)) {
            unreadable = path;
        }
    }
    if (!unreadable.empty()) {
        // Run as an account, the service may have lost the right to read
        // it: what it read before stays, never an empty list in its place.
        LogEvent(unreadable +
                     " cannot be read by the service's account: the aliases and the "
                     "local domains read before stay in effect",
                 true);
    } else if (reloadSite && reloadSite->recipients) {
        RecipientResolverPtr recipients = LoadRecipients(*reloadSite);
        reloadSite->recipients->Replace(recipients);
        LogEvent("The aliases and the local domains are read again: " + recipients->Describe(),
                 false);
    }
    pauseFlag.exchange(false);
    wake.Set();
    WaitForAcknowledgement(platform::kServiceContinuePending, platform::kServiceRunning);
}

void CMailService::OnStop() {
    SetStatus(platform::kServiceStopPending, 1, kStopHintMs, kUnchanged, 0, 0);
    stopFlag.exchange(true);
    wake.Set();
}

void CMailService::Cleanup() {
    CService::Cleanup();
    // Connection threads hold their own references to the site.
    smtpTemplate.site.reset();
    pop3Template.site.reset();
    pauseAck.reset();
    smtpListener.Close();
    pop3Listener.Close();
    pop3sListener.Close();
    submissionListener.Close();
    smtpsListener.Close();
    metricsServer.reset();
    // Stops the watcher's thread (a bounded wait).
    spoolWatcher.reset();
}
