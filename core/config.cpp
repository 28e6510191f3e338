#include "core/config.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/address.h"
#include "core/mailbox.h"
#include "core/spool.h"
#include "platform/accounts.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/profile.h"
#include "platform/sysconfig.h"

namespace {

// Buffer sizes the private-profile reads use, terminator included: deny
// entries are cut to 99 and 259 characters.
constexpr size_t kDenyIpSize = 100;
constexpr size_t kDenyHostSize = 260;
// Room for the local domain name, terminator included.
constexpr size_t kDomainNameSize = 256;

// Threads of this process take numbers one at a time; the file lock does
// the same for other processes sharing config.ini.
std::mutex gCounterLock;
struct CounterState {
    // The last number handed out, so a counter that could not be written
    // back is not handed out twice.
    int32_t lastIssued = 0;
    // The last number whose successor config.ini holds, and the last one
    // whose successor is known to be on disk.
    int32_t written = 0;
    int32_t durable = 0;
    // Numbers config.ini already holds past, kept for threads that were
    // waiting when they were written: handed out without a write of their own.
    // 64 bits: the number past the last one must not wrap round.
    int64_t reservedNext = 0;
    int64_t reservedLast = -1;
    // Whether config.ini may have been replaced (a new file under its name)
    // since the last sync, which then needs the directory too; an overwrite
    // in place needs the data alone.
    bool replaced = true;
};
// Per config.ini, guarded by gCounterLock.
std::map<std::string, CounterState> gCounters;
// Callers waiting for gCounterLock. Each write covers them too, so a burst
// of connections costs a few rewrites of config.ini, not one each.
std::atomic<int32_t> gCounterWaiters{0};
// How long the background sync of the counter gathers numbers first.
constexpr int kCounterSyncGatherMs = 10;
// At most this many numbers are covered ahead: a crash skips no more.
constexpr int32_t kMaxNumbersAhead = 256;
// LastMsgID as read: room for the value past the last number and more.
constexpr size_t kCounterValueSize = 32;

// LastMsgID's value as a 64-bit number (leading blanks, a sign, digits), so
// that the value past the last number (2^31) reads as what it is instead of
// saturating into a number that could be handed out.
int64_t ReadCounter(std::string_view text) {
    std::string value =
        platform::ProfileLookup(text, "config", "LastMsgID", "1", kCounterValueSize);
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) {
        negative = value[i++] == '-';
    }
    int64_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        n = std::min<int64_t>(n * 10 + (value[i] - '0'), kPastLastMessageNumber);
    }
    return negative ? -n : n;
}

std::string CounterText(std::string_view text, int64_t next) {
    return platform::ProfileUpdate(text, "config", "LastMsgID", std::to_string(next));
}
// Writes LastMsgID's new value unsynced. A value as long as the old one
// (all but one rewrite in ten, or in a hundred, ...) overwrites the old
// digits in place, so a message costs config.ini no new file and no freed
// one: on ext4 without a journal each new inode is found past every one
// freed in the last minutes. A crash may leave a mix of both values' digits;
// like a lost write, a start raises the counter past the numbers in use.
bool WriteCounter(const std::string& configPath, const std::optional<std::string>& text,
                  int64_t next) {
    const std::string updated = CounterText(text.value_or(std::string()), next);
    if (text && updated.size() == text->size() &&
        platform::OverwriteChangedBytes(configPath, *text, updated)) {
        return true;
    }
    gCounters[configPath].replaced = true;
    return platform::ReplaceFileAtomicallyUnsynced(configPath, updated);
}

// One fsync of the counter at a time; callers waiting here usually find
// their number made durable by the sync before theirs.
std::mutex gCounterSyncLock;

void LoadList(CStrArray& list, const std::string& configPath, std::string_view section,
              std::string_view keyPrefix, size_t size) {
    list.RemoveAll();
    // One read of the file, then the keys in order.
    std::optional<std::string> text = platform::ReadWholeFile(configPath);
    if (!text) {
        return;
    }
    for (int i = 1;; ++i) {
        std::string value = platform::ProfileLookup(
            *text, section, std::string(keyPrefix) + std::to_string(i), "", size);
        if (value.empty()) {
            return;
        }
        list.Add(value);
    }
}

}  // namespace

std::string ConfigPath() {
    return platform::ExecutableDirectory() + "config.ini";
}

namespace {

// Syncs the counter in the background as soon as a number is handed out, so
// the delivery's SyncMessageNumber, before it removes an envelope, usually
// finds it done. Never
// destroyed: its thread may wait on it until the process ends.
class CCounterSyncer {
  public:
    void Request(const std::string& configPath) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!started) {
                started = true;
                try {
                    std::thread([this] { Run(); }).detach();
                } catch (const std::system_error&) {
                    // Without it, each message's own sync does the work.
                    running = false;
                    return;
                }
                running = true;
            }
            if (!running) {
                return;
            }
            pending.insert(configPath);
        }
        wake.notify_one();
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [this] { return !pending.empty(); });
            // One sync a while serves every number handed out meanwhile: a
            // sync per message would add a device flush to each one's.
            hold.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(kCounterSyncGatherMs));
            hold.lock();
            std::set<std::string> paths;
            paths.swap(pending);
            hold.unlock();
            for (const std::string& path : paths) {
                int32_t written;
                {
                    std::lock_guard<std::mutex> counterHold(gCounterLock);
                    written = gCounters[path].written;
                }
                if (written > 0) {
                    SyncMessageNumber(written, path);
                }
            }
            hold.lock();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    std::set<std::string> pending;  // guarded by lock
    bool started = false;
    bool running = false;
};

CCounterSyncer& CounterSyncer() {
    static CCounterSyncer* syncer = new CCounterSyncer;
    return *syncer;
}

}  // namespace

int32_t NextMessageNumber() {
    const std::string path = ConfigPath();
    int32_t n = NextMessageNumber(path);
    CounterSyncer().Request(path);
    return n;
}

int32_t NextMessageNumber(const std::string& configPath) {
    gCounterWaiters.fetch_add(1);
    std::lock_guard<std::mutex> hold(gCounterLock);
    gCounterWaiters.fetch_sub(1);
    CounterState& counter = gCounters[configPath];
    if (counter.reservedNext <= counter.reservedLast) {
        counter.lastIssued = static_cast<int32_t>(counter.reservedNext++);
        return counter.lastIssued;
    }
    // The lock lies beside the file, not on it: config.ini itself is
    // replaced by a rename at every write.
    platform::FileLock fileLock(configPath + ".lock");

    std::optional<std::string> text = platform::ReadWholeFile(configPath);
    bool readable = text.has_value() || platform::GetLastError() == platform::kErrorFileNotFound;
    int64_t read = text ? ReadCounter(*text) : 1;
    // Numbers name spool and mailbox files as ten digits: never below 1,
    // never one this process already gave out, never past the last.
    if (read < 1) {
        read = 1;
    }
    if (read <= counter.lastIssued) {
        read = int64_t{counter.lastIssued} + 1;
    }
    if (read > kLastMessageNumber) {
        platform::SetLastError(platform::kErrorHandleDiskFull);
        return kNoMessageNumber;
    }
    const int32_t n = static_cast<int32_t>(read);
    counter.lastIssued = n;
    const int32_t ahead =
        std::min({gCounterWaiters.load(), kMaxNumbersAhead, kLastMessageNumber - n});
    const int32_t last = n + ahead;
    const int64_t next = int64_t{last} + 1;
    // A file that exists but cannot be read is left alone: replacing it
    // would lose the deny lists and the administrator's settings.
    // The fsync is left to SyncMessageNumber (in the background, and before
    // an envelope leaves the spool): taking a number stays cheap, and one
    // fsync serves every number handed out meanwhile.
    if (readable && WriteCounter(configPath, text, next)) {
        counter.written = last;
        counter.reservedNext = int64_t{n} + 1;
        counter.reservedLast = last;
    }
    return n;
}

bool RaiseMessageCounter(int32_t highestUsed) {
    return RaiseMessageCounter(highestUsed, ConfigPath());
}

bool RaiseMessageCounter(int32_t highestUsed, const std::string& configPath) {
    if (highestUsed < 1) {
        return true;
    }
    std::lock_guard<std::mutex> hold(gCounterLock);
    CounterState& counter = gCounters[configPath];
    platform::FileLock fileLock(configPath + ".lock");
    std::optional<std::string> text = platform::ReadWholeFile(configPath);
    if (!text && platform::GetLastError() != platform::kErrorFileNotFound) {
        return false;  // never replace what cannot be read
    }
    const int64_t held = text ? ReadCounter(*text) : 1;
    if (held > highestUsed) {
        // Past it already, though perhaps only in memory after a crash of
        // the process: made durable, so the spool's envelopes may leave.
        if (!platform::SyncFile(configPath)) {
            return false;
        }
        const int32_t below = static_cast<int32_t>(std::min<int64_t>(held - 1, kLastMessageNumber));
        counter.written = std::max(counter.written, below);
        counter.durable = std::max(counter.durable, below);
        return true;
    }
    if (!platform::ReplaceFileAtomically(
            configPath, CounterText(text.value_or(std::string()), int64_t{highestUsed} + 1))) {
        return false;
    }
    counter.lastIssued = std::max(counter.lastIssued, highestUsed);
    counter.written = std::max(counter.written, highestUsed);
    counter.durable = std::max(counter.durable, highestUsed);
    return true;
}

bool SyncMessageNumber(int32_t number) {
    return SyncMessageNumber(number, ConfigPath());
}

bool SyncMessageNumber(int32_t number, const std::string& configPath) {
    {
        // Usually the background sync has made it durable already: no need
        // to queue behind the sync in progress.
        std::lock_guard<std::mutex> hold(gCounterLock);
        if (gCounters[configPath].durable >= number) {
            return true;
        }
    }
    std::lock_guard<std::mutex> sync(gCounterSyncLock);
    int32_t target;
    bool replaced;
    {
        std::lock_guard<std::mutex> hold(gCounterLock);
        CounterState& counter = gCounters[configPath];
        if (counter.durable >= number) {
            return true;
        }
        if (counter.written < number) {
            // The counter could not be written past this number: a restart
            // could hand it out again.
            return false;
        }
        target = counter.written;
        replaced = counter.replaced;
        counter.replaced = false;
    }
    // An overwrite in place changed no name and no size: no journal commit,
    // no directory. A replace meanwhile may have unlinked the file synced,
    // so its successor is synced whole.
    bool ok = replaced ? platform::SyncFile(configPath) : platform::SyncFileContent(configPath);
    if (ok && !replaced) {
        {
            std::lock_guard<std::mutex> hold(gCounterLock);
            replaced = gCounters[configPath].replaced;
            gCounters[configPath].replaced = false;
        }
        ok = !replaced || platform::SyncFile(configPath);
    }
    if (!ok) {
        std::lock_guard<std::mutex> hold(gCounterLock);
        gCounters[configPath].replaced = true;
        return false;
    }
    std::lock_guard<std::mutex> hold(gCounterLock);
    CounterState& counter = gCounters[configPath];
    counter.durable = std::max(counter.durable, target);
    return true;
}

int PrepareDirectories(std::string& spoolDirectory, std::string& mailRoot,
                       std::string& mailboxTemplate) {
    return PrepareDirectories(platform::ExecutableDirectory(), spoolDirectory, mailRoot,
                              mailboxTemplate);
}

int PrepareDirectories(const std::string& baseDirectory, std::string& spoolDirectory,
                       std::string& mailRoot, std::string& mailboxTemplate) {
    std::string path = baseDirectory + "Mail";
    mailRoot = path;
    if (!platform::SetCurrentDirectory(path)) {
        platform::MakeDirectory(path);
    }
    path += "/";
    path += kSpoolDirectoryName;
    if (!platform::SetCurrentDirectory(path)) {
        platform::MakeDirectory(path, kSpoolDirectoryMode);
    }
    spoolDirectory = path;
    for (const char* name : {"pop3log", "inlog", "outlog"}) {
        platform::MakeDirectory(mailRoot + "/" + name);
    }
    mailboxTemplate = kMailboxTemplate;
    return 1;
}

int LoadDenyIpList(CStrArray& list) {
    return LoadDenyIpList(list, ConfigPath());
}

int LoadDenyIpList(CStrArray& list, const std::string& configPath) {
    LoadList(list, configPath, "denyip", "IP", kDenyIpSize);
    return 1;
}

int LoadDenyHostList(CStrArray& list) {
    return LoadDenyHostList(list, ConfigPath());
}

int LoadDenyHostList(CStrArray& list, const std::string& configPath) {
    LoadList(list, configPath, "denyhost", "HOST", kDenyHostSize);
    return 1;
}

int ReadDomainName(std::string& destination, size_t size) {
    return ReadDomainName(destination, size, ConfigPath());
}

int ReadDomainName(std::string& destination, size_t size, const std::string& configPath) {
    destination = platform::GetPrivateProfileString("config", "domainname", "", size, configPath);
    return 1;
}

std::vector<std::string> RemoveCaseAmbiguousAccounts(UserList& names) {
    std::vector<std::string> ambiguous;
    for (const std::string& name : names) {
        if (std::count_if(names.begin(), names.end(), [&](const std::string& other) {
                return EqualsIgnoreCase(other, name);
            }) > 1) {
            ambiguous.push_back(name);
        }
    }
    std::erase_if(names, [&](const std::string& name) {
        return std::find(ambiguous.begin(), ambiguous.end(), name) != ambiguous.end();
    });
    return ambiguous;
}

uint32_t DiscoverDomainAndUsers(UserListPtr& userList, std::string& domainName) {
    return DiscoverDomainAndUsers(userList, domainName, ConfigPath());
}

uint32_t DiscoverDomainAndUsers(UserListPtr& userList, std::string& domainName,
                                const std::string& configPath,
                                std::vector<std::string>* ambiguous) {
    std::string controllerName;
    GetDomainController(controllerName, domainName);
    // No domain controller exists here, so only the workgroup branch is
    // real: the resolver's domain is read and then replaced by config.ini.
    ReadRegistryDomain(domainName);
    ReadDomainName(domainName, kDomainNameSize, configPath);
    auto users = std::make_shared<UserList>(platform::EnumerateNormalAccounts());
    // Addresses and mailbox names ignore case: such accounts would share one
    // mailbox, so neither gets mail (nor a POP3 login) under the name.
    std::vector<std::string> removed = RemoveCaseAmbiguousAccounts(*users);
    if (ambiguous != nullptr) {
        *ambiguous = std::move(removed);
    }
    userList = users;
    return static_cast<uint32_t>(users->size());
}

void GetDomainController(std::string& controllerName, std::string& domainName) {
    controllerName.clear();
    GetWorkgroupName(domainName);
    AsciiLowerInPlace(domainName);
}

void GetWorkgroupName(std::string& destination) {
    // The nearest thing to a workgroup here is the resolver's domain; with
    // none the destination stays as it was, as after a failed query.
    platform::ResolverConfig config = platform::ReadResolverConfig();
    if (config.hasDomain) {
        destination = config.domain;
    }
}

int ReadRegistryDomain(std::string& destination) {
    platform::ResolverConfig config = platform::ReadResolverConfig();
    if (!config.hasDomain) {
        return 0;
    }
    destination = config.domain.substr(0, kDomainNameSize - 1);
    return 1;
}

std::string DescribeSettings(const MailSettings& settings, const std::string& domainName,
                             const UserList* users, const std::string& configPath) {
    std::string text = "Settings in effect (" + configPath + "): domainname=\"" + domainName + "\"";
    text += ", smtpport=" + std::to_string(settings.smtpPort);
    text += ", pop3port=" + std::to_string(settings.pop3Port);
    if (!settings.listenAddresses.empty()) {
        text += ", listen=";
        for (size_t i = 0; i < settings.listenAddresses.size(); ++i) {
            text += (i == 0 ? "" : " ") + settings.listenAddresses[i].ToString();
        }
    }
    if (settings.TlsConfigured()) {
        text += ", pop3sport=" + std::to_string(settings.pop3sPort);
        text += ", submissionport=" + std::to_string(settings.submissionPort);
        text += ", smtpsport=" + std::to_string(settings.smtpsPort);
        text += ", tls certificate=\"" + settings.tlsCertificate + "\" key=\"" + settings.tlsKey +
                "\" plaintextlogins=" + PlaintextLoginsName(settings.plaintextLogins);
    } else {
        text += ", tls off";
    }
    text += ", popbeforesmtp=" + std::to_string(settings.popBeforeSmtpMinutes);
    text += ", notice=";
    text += NoticeFormName(settings.notice);
    text += ", maxconnections=" + std::to_string(settings.maxConnections);
    text += ", maxconnectionsperip=" + std::to_string(settings.maxConnectionsPerIp);
    text += ", commandtimeout=" + std::to_string(settings.commandTimeoutSeconds);
    text += ", sessiontimeout=" + std::to_string(settings.sessionTimeoutSeconds);
    text += ", queuelifetime=" + std::to_string(settings.queueLifetimeSeconds);
    text += ", retrydelay=" + std::to_string(settings.retryDelaySeconds);
    text += ", maxretrydelay=" + std::to_string(settings.maxRetryDelaySeconds);
    text += ", maxrelays=" + std::to_string(settings.maxRelays);
    text += ", maxrelaysperdomain=" + std::to_string(settings.maxRelaysPerDomain);
    if (!settings.ipv6) {
        text += ", ipv6=no";
    }
    if (!settings.hostname.empty()) {
        text += ", hostname=" + settings.hostname;
    }
    if (!settings.relayHost.empty()) {
        // The user, never the password.
        text += ", relayhost=" + settings.relayHost +
                (settings.relayPort == 0 ? " (not a host: mail waits)"
                                         : ":" + std::to_string(settings.relayPort) +
                                               (settings.relayHostMx ? " (MX)" : ""));
        if (!settings.relayUser.empty()) {
            text += " user=" + settings.relayUser;
        }
    }
    if (settings.traceHeaders) {
        text += ", traceheaders=yes";
    }
    if (!settings.metrics.empty()) {
        text += ", metrics=" + settings.metrics;
    }
    text += ", relaynet=";
    for (size_t i = 0; i < settings.relayNets.size(); ++i) {
        const CidrBlock& block = settings.relayNets[i];
        text += (i == 0 ? "" : " ") + block.network.ToString() + "/" + std::to_string(block.prefix);
    }
    for (const std::string& ignored : settings.ignoredRelayNets) {
        text += " (ignored: \"" + ignored + "\")";
    }
    std::optional<std::string> config = platform::ReadWholeFile(configPath);
    text += ", LastMsgID=" + (config ? std::to_string(ReadCounter(*config)) : std::string("1"));
    CStrArray deny;
    LoadDenyIpList(deny, configPath);
    text += ", denyip=" + std::to_string(deny.count) + " entries";
    LoadDenyHostList(deny, configPath);
    text += ", denyhost=" + std::to_string(deny.count) + " entries";
    text += ", accounts=" + std::to_string(users != nullptr ? users->size() : 0);
    return text;
}
