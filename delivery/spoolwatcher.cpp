#include "delivery/spoolwatcher.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/address.h"
#include "delivery/localdelivery.h"
#include "core/mailbox.h"
#include "delivery/notice.h"
#include "platform/files.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kDoneKey = "Done: ";
constexpr std::string_view kReturnPathKey = "Return-path: ";
constexpr std::string_view kRecipientKey = "Recipient: ";
constexpr std::string_view kEnvelopePattern = "*.rcp";
constexpr std::string_view kBodyPattern = "*.msg";
// The inbound side's envelope temporaries and those of atomic replaces.
constexpr std::string_view kTemporaryPattern = "*.tmp";

struct Recipient {
    int ordinal;
    std::string address;
};

// Mail is waiting for room: said once in the event log, until a delivery
// succeeds again (a full disk would otherwise fill the log at every scan).
std::atomic<bool> gWaitReported{false};

void LogEvent(const SpoolWatcherContext* context, const std::string& text, bool isError) {
    if (context->logEvent != nullptr) {
        context->logEvent(text, isError);
    }
}

bool StopRequested(const SpoolWatcherContext* context) {
    return context->stopEvent != nullptr && context->stopEvent->IsSet();
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

// `name` with everything from its last "." replaced by `suffix`.
std::string ReplaceExtension(const std::string& name, std::string_view suffix) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        dot = name.size();
    }
    std::string result = name.substr(0, dot);
    result.append(suffix);
    return result;
}

std::string NoticeName(const std::string& envelopeName, int ordinal) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%03d.msg", ordinal);
    return ReplaceExtension(envelopeName, suffix);
}

// Splits off the progress line the watcher itself writes first; the rest is
// the envelope as the inbound side wrote it. A malformed count is taken as
// nothing done: delivering twice beats skipping.
int TakeDoneCount(std::string_view& text) {
    if (text.substr(0, kDoneKey.size()) != kDoneKey) {
        return 0;
    }
    size_t end = text.find(kCrLf);
    if (end == std::string_view::npos) {
        return 0;
    }
    std::string_view digits = text.substr(kDoneKey.size(), end - kDoneKey.size());
    int done = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), done);
    text.remove_prefix(end + kCrLf.size());
    if (ec != std::errc() || ptr != digits.data() + digits.size() || done < 0) {
        return 0;
    }
    return done;
}

bool RecordProgress(const std::string& envelopePath, std::string_view original, int done) {
    std::string text(kDoneKey);
    text.append(std::to_string(done));
    text.append(kCrLf);
    text.append(original);
    return platform::ReplaceFileAtomically(envelopePath, text, 0600);
}

bool Fits(const std::string& value) {
    return value.size() <= kMaxAddressText;
}

}  // namespace

CSpoolWatcher::~CSpoolWatcher() {
    if (!thread.joinable()) {
        return;
    }
    stopEvent->Set();
    if (doneEvent->Wait(kSpoolWatcherStopWaitMs)) {
        thread.join();
    } else {
        // Still busy (a slow exchanger): it holds its own references to the
        // events, and the context lives as long as the process.
        thread.detach();
    }
}

void CSpoolWatcher::Start(SpoolWatcherContext* context) {
    RemoveIntakeLeftovers(context->spoolDirectory);
    stopEvent = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
    doneEvent = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
    context->stopEvent = stopEvent.get();
    thread = std::thread([context, stop = stopEvent, done = doneEvent] {
        SpoolWatcherThread(context);
        done->Set();
    });
}

namespace {

// Envelopes whose recipients are all done, on their way out of the spool.
// Their deliveries are synced (one sync per mailbox directory touched, not
// per message) before the envelopes are removed; the envelopes' removal is
// synced before their bodies go, so a crash never brings back recipients
// without their message. The watcher folds that second sync into the next
// batch's, or does it once the spool is idle.
struct CSpoolBatch {
    CPendingSyncs syncs;
    std::vector<std::pair<std::string, std::string>> finished;  // envelope, body
    // Bodies whose envelopes are removed, waiting for the spool's sync.
    std::vector<std::string> bodies;
    // A relayed copy cannot be taken back: its envelope leaves the spool
    // before the next one is started, not at the end of the scan.
    bool relayed = false;
};

// The number in a spool name "B%010d...", case ignored; 0 for any other name.
int32_t SpoolNumber(std::string_view name) {
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    if (name.size() < 11 || (name[0] != 'B' && name[0] != 'b')) {
        return 0;
    }
    int32_t number = 0;
    auto [ptr, ec] = std::from_chars(name.data() + 1, name.data() + 11, number);
    return ec == std::errc() && ptr == name.data() + 11 ? number : 0;
}

// The counter must be durable past every number whose envelope is about to
// leave the spool: a restart counts past the names in the spool only.
bool CounterDurablePast(const SpoolWatcherContext* context,
                        const std::vector<std::pair<std::string, std::string>>& finished) {
    int32_t highest = 0;
    for (const auto& entry : finished) {
        highest = std::max(highest, SpoolNumber(entry.first));
    }
    return highest == 0 || context->syncMessageNumber == nullptr ||
           context->syncMessageNumber(highest);
}

// Removing an envelope frees its data, which may wait for the disk (a
// discard): several at once keep the spool's throughput from being bounded
// by one removal after another.
constexpr size_t kRemovalThreads = 4;
constexpr size_t kMinRemovalsPerThread = 8;

// Removes each envelope; for each one removed, its body joins `bodies`.
void RemoveEnvelopes(const std::vector<std::pair<std::string, std::string>>& finished,
                     std::vector<std::string>& bodies) {
    std::vector<char> removed(finished.size(), 0);
    std::atomic<size_t> next{0};
    auto removeSome = [&] {
        for (size_t i; (i = next.fetch_add(1)) < finished.size();) {
            removed[i] = platform::DeleteFile(finished[i].first) ? 1 : 0;
        }
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(kRemovalThreads, finished.size() / kMinRemovalsPerThread);
    for (size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(removeSome);
        } catch (const std::system_error&) {
            break;  // the others take its share
        }
    }
    removeSome();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    for (size_t i = 0; i < finished.size(); ++i) {
        if (removed[i]) {
            bodies.push_back(finished[i].second);
        }
    }
}

void CommitBatch(CSpoolBatch& batch, const SpoolWatcherContext* context,
                 const std::string& directory) {
    batch.relayed = false;
    std::vector<std::pair<std::string, std::string>> finished;
    finished.swap(batch.finished);
    if (!batch.bodies.empty()) {
        batch.syncs.Add(directory);
    }
    if (!CounterDurablePast(context, finished) || !batch.syncs.SyncAll()) {
        // Not known to be durable: the envelopes stay and are delivered
        // again at the next scan; the bodies wait for the next sync.
        return;
    }
    for (const std::string& body : batch.bodies) {
        platform::DeleteFile(body);
    }
    batch.bodies.clear();
    RemoveEnvelopes(finished, batch.bodies);
}

// Everything of the batch done, nothing left waiting.
void FlushBatch(CSpoolBatch& batch, const SpoolWatcherContext* context,
                const std::string& directory) {
    CommitBatch(batch, context, directory);
    if (batch.bodies.empty() || !platform::SyncDirectory(directory)) {
        return;
    }
    for (const std::string& body : batch.bodies) {
        platform::DeleteFile(body);
    }
    batch.bodies.clear();
}

// Commits finished batches on a thread of its own, so the watcher goes on
// delivering while the syncs run: a message that arrives meanwhile reaches
// its mailbox at once instead of after the previous batch's syncs. The same
// order holds as in CommitBatch (mailboxes synced, envelopes removed, spool
// synced, bodies removed). Envelopes handed over stay in the spool until
// then; scans pass over them.
class CSpoolCommitter {
  public:
    explicit CSpoolCommitter(const SpoolWatcherContext* watcherContext)
        : context(watcherContext), spool(watcherContext->spoolDirectory) {
        try {
            thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // Without a thread of its own the watcher commits inline.
        }
    }
    ~CSpoolCommitter() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
    }
    CSpoolCommitter(const CSpoolCommitter&) = delete;
    CSpoolCommitter& operator=(const CSpoolCommitter&) = delete;

    bool Running() const { return thread.joinable(); }

    bool InFlight(const std::string& envelopePath) {
        std::lock_guard<std::mutex> hold(lock);
        return inFlight.count(envelopePath) != 0;
    }

    // Takes the batch's syncs and finished envelopes; its bodies stay. Waits
    // while many are in flight, which bounds what a crash delivers again.
    void Submit(CSpoolBatch& batch) {
        if (batch.finished.empty()) {
            return;
        }
        {
            std::unique_lock<std::mutex> hold(lock);
            committed.wait(hold, [this] { return inFlight.size() < kMaxInFlight; });
            syncs.AddAll(batch.syncs);
            for (auto& entry : batch.finished) {
                inFlight.insert(entry.first);
                finished.push_back(std::move(entry));
            }
        }
        batch.syncs = CPendingSyncs();
        batch.finished.clear();
        wake.notify_all();
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [this] { return stopping || !finished.empty(); });
            if (finished.empty()) {
                return;
            }
            CPendingSyncs mine = std::move(syncs);
            syncs = CPendingSyncs();
            std::vector<std::pair<std::string, std::string>> taken;
            taken.swap(finished);
            hold.unlock();
            std::vector<std::string> bodies;
            if (CounterDurablePast(context, taken) && mine.SyncAll()) {
                RemoveEnvelopes(taken, bodies);
            }
            // A body whose envelope's removal is not known to be durable
            // stays; the next start removes it.
            if (!bodies.empty() && platform::SyncDirectory(spool)) {
                for (const std::string& body : bodies) {
                    platform::DeleteFile(body);
                }
            }
            hold.lock();
            // Whatever could not be committed is delivered again by a later
            // scan, under the same names.
            for (const auto& entry : taken) {
                inFlight.erase(entry.first);
            }
            committed.notify_all();
        }
    }

    static constexpr size_t kMaxInFlight = 4 * kMaxBatchEnvelopes;

    const SpoolWatcherContext* const context;
    const std::string spool;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable committed;
    // Guarded by lock.
    CPendingSyncs syncs;
    std::vector<std::pair<std::string, std::string>> finished;
    std::set<std::string> inFlight;
    bool stopping = false;
    std::thread thread;
};

int ProcessEnvelopeInto(SpoolWatcherContext* context, const std::string& directory,
                        const std::string& envelopeName, CSpoolBatch& batch) {
    const std::string envelopePath = JoinPath(directory, envelopeName);
    std::optional<uint64_t> size = platform::FileSize(envelopePath);
    if (!size) {
        return 0;
    }
    if (*size > kMaxEnvelopeBytes) {
        return 1;
    }
    std::optional<std::string> text = ReadWholeFile(envelopePath);
    if (!text) {
        return 0;
    }
    if (text->empty()) {
        return 1;
    }
    std::string_view original(*text);
    const int done = TakeDoneCount(original);
    // Resolved once, so no recipient needs a listing to find "B...msg" as
    // the inbound side's "B...MSG"; the envelope's own case is tried first.
    const bool upper = !envelopeName.empty() && envelopeName.back() == 'P';
    const std::string bodyName = ReplaceExtension(envelopePath, upper ? ".MSG" : ".msg");
    const std::string bodyPath = platform::ResolveExistingName(bodyName).value_or(bodyName);

    std::string returnPath;
    std::optional<size_t> next = GetFieldValue(original, kReturnPathKey, returnPath);
    if (!next) {
        // Nothing can be delivered nor any sender told; the body stays for
        // the administrator.
        platform::DeleteFile(envelopePath);
        return 1;
    }
    std::vector<Recipient> recipients;
    std::string_view rest = original.substr(*next);
    std::string address;
    for (int ordinal = 1; (next = GetFieldValue(rest, kRecipientKey, address)); ++ordinal) {
        rest.remove_prefix(*next);
        if (ordinal > done) {
            recipients.push_back({ordinal, address});
        }
    }

    for (size_t i = 0; i < recipients.size(); ++i) {
        const Recipient& recipient = recipients[i];
        if (i > 0 && StopRequested(context)) {
            return 1;
        }
        int result =
            Fits(returnPath) && Fits(recipient.address)
                ? DeliverToRecipient(context, returnPath, recipient.address, bodyPath, &batch.syncs)
                : 0;
        if (result == kDeliverLater) {
            // The disk is full: this recipient and the rest wait in the
            // spool, after the progress already recorded.
            if (!gWaitReported.exchange(true)) {
                LogEvent(context,
                         "Mail waits in the spool: no room to deliver " + bodyPath + " to " +
                             recipient.address +
                             "; it is tried again at every scan until there is room",
                         true);
            }
            return 1;
        }
        if (result == 1 && gWaitReported.exchange(false)) {
            LogEvent(context, "Deliveries go on: the mail waiting in the spool is delivered",
                     false);
        }
        if (result == 0 && !WriteFailureNotice(context, returnPath, recipient.address,
                                               NoticeName(envelopeName, recipient.ordinal))) {
            // Nobody learns of it otherwise.
            LogEvent(context,
                     "Delivery of " + bodyPath + " to " + recipient.address +
                         " failed, and no failure notice could be written for the sender \"" +
                         returnPath + "\"",
                     true);
        }
        if (!IsLocalRecipient(context, recipient.address)) {
            // A relayed copy cannot be taken back: it is marked done at once,
            // the last recipient too, so a restart relays none of it again.
            batch.relayed = true;
            if (batch.syncs.SyncAll()) {
                RecordProgress(envelopePath, original, recipient.ordinal);
            }
            continue;
        }
        if (i + 1 < recipients.size()) {
            // Progress is recorded only once what it covers is durable.
            // Should either fail, a restart delivers these again: twice
            // rather than never.
            if (batch.syncs.SyncAll()) {
                RecordProgress(envelopePath, original, recipient.ordinal);
            }
        }
    }
    batch.finished.emplace_back(envelopePath, bodyPath);
    return 1;
}

int ScanSpoolInto(SpoolWatcherContext* context, CSpoolBatch& batch,
                  CSpoolCommitter* committer = nullptr) {
    std::vector<platform::DirEntry> envelopes =
        platform::ListDirectory(context->spoolDirectory, kEnvelopePattern);
    if (envelopes.empty()) {
        return 0;
    }
    for (const platform::DirEntry& entry : envelopes) {
        if (StopRequested(context)) {
            break;
        }
        if (committer != nullptr &&
            committer->InFlight(JoinPath(context->spoolDirectory, entry.name))) {
            continue;
        }
        ProcessEnvelopeInto(context, context->spoolDirectory, entry.name, batch);
        if (batch.relayed || batch.finished.size() >= kMaxBatchEnvelopes) {
            if (!batch.relayed && committer != nullptr && committer->Running()) {
                committer->Submit(batch);
            } else {
                CommitBatch(batch, context, context->spoolDirectory);
            }
        }
    }
    if (committer != nullptr && committer->Running()) {
        committer->Submit(batch);
    } else {
        CommitBatch(batch, context, context->spoolDirectory);
    }
    return 1;
}

}  // namespace

int SpoolWatcherThread(SpoolWatcherContext* context, int scanIntervalMs) {
    platform::Event* stop = context->stopEvent;
    platform::DirectoryWatch watch;
    watch.Open(context->spoolDirectory);
    if (stop == nullptr || StopRequested(context)) {
        return 0;
    }
    CSpoolBatch batch;
    // Its destructor finishes every commit handed to it.
    CSpoolCommitter committer(context);
    ScanSpoolInto(context, batch, &committer);
    for (;;) {
        std::vector<platform::Waitable*> objects{stop};
        if (watch.Valid()) {
            objects.push_back(&watch);
        }
        // Bodies waiting for the spool's sync: look whether more is queued
        // first (its batch's sync will cover them), else finish them now.
        bool waiting = !batch.bodies.empty();
        int result = platform::WaitForAny(objects, waiting ? 0 : scanIntervalMs);
        if (result == 0) {
            FlushBatch(batch, context, context->spoolDirectory);
            return 0;
        }
        if (waiting && result == platform::kWaitTimeout) {
            FlushBatch(batch, context, context->spoolDirectory);
            continue;
        }
        if (result == platform::kWaitFailed) {
            // Never spin: wait on the stop event alone for one interval.
            if (stop->Wait(scanIntervalMs)) {
                FlushBatch(batch, context, context->spoolDirectory);
                return 0;
            }
        }
        if (!watch.Valid()) {
            // The spool may only now exist.
            watch.Open(context->spoolDirectory);
        }
        ScanSpoolInto(context, batch, &committer);
    }
}

int32_t HighestSpoolNumber(const std::string& spoolDirectory) {
    int32_t highest = 0;
    for (const auto& entry : platform::ListDirectory(spoolDirectory, "b*")) {
        highest = std::max(highest, SpoolNumber(entry.name));
    }
    return highest;
}

int32_t HighestNumberInUse(const SpoolWatcherContext& context) {
    int32_t highest = HighestSpoolNumber(context.spoolDirectory);
    if (context.userList == nullptr) {
        return highest;
    }
    // Only accounts' mailboxes get mail; one listing each.
    for (const std::string& user : *context.userList) {
        const std::string mailbox =
            MailboxDirectory(context.mailboxTemplate, context.homeBase + user);
        highest = std::max(highest, HighestSpoolNumber(mailbox));
    }
    return highest;
}

int RemoveIntakeLeftovers(const std::string& spoolDirectory) {
    int removed = 0;
    for (const auto& entry : platform::ListDirectory(spoolDirectory, kTemporaryPattern)) {
        removed += platform::DeleteFile(JoinPath(spoolDirectory, entry.name)) ? 1 : 0;
    }
    for (const auto& entry : platform::ListDirectory(spoolDirectory, kBodyPattern)) {
        if (!platform::FileExists(JoinPath(spoolDirectory, ReplaceExtension(entry.name, ".RCP")))) {
            removed += platform::DeleteFile(JoinPath(spoolDirectory, entry.name)) ? 1 : 0;
        }
    }
    if (removed > 0) {
        platform::SyncDirectory(spoolDirectory);
    }
    return removed;
}

int ScanSpool(SpoolWatcherContext* context) {
    CSpoolBatch batch;
    int result = ScanSpoolInto(context, batch);
    FlushBatch(batch, context, context->spoolDirectory);
    return result;
}

int ProcessEnvelope(SpoolWatcherContext* context, const std::string& directory,
                    const std::string& envelopeName) {
    CSpoolBatch batch;
    int result = ProcessEnvelopeInto(context, directory, envelopeName, batch);
    FlushBatch(batch, context, directory);
    return result;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    return platform::ReadWholeFile(path);
}

std::optional<size_t> GetFieldValue(std::string_view text, std::string_view key,
                                    std::string& value) {
    size_t start = text.find(key);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    start += key.size();
    size_t end = text.find(kCrLf, start);
    if (end == std::string_view::npos) {
        value.assign(text.substr(start));
        return text.size();
    }
    value.assign(text.substr(start, end - start));
    return end + kCrLf.size();
}
