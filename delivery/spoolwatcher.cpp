#include "delivery/spoolwatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/address.h"
#include "core/mailbox.h"
#include "core/spool.h"
#include "delivery/notice.h"
#include "delivery/queue.h"
#include "delivery/router.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/pathprobe.h"

// A watch opened before the spool was listed, and what that listing found:
// nothing written in between goes unseen.
struct SpoolWatcherStart {
    platform::DirectoryWatch watch;
    std::vector<std::string> envelopes;
};

namespace {

int RunSpoolWatcher(SpoolWatcherContext* context, int scanIntervalMs, SpoolWatcherStart& start,
                    bool listed);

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

bool Fits(const std::string& value) {
    return value.size() <= kMaxAddressText;
}

}  // namespace

CSpoolWatcher::CSpoolWatcher() = default;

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

int32_t CSpoolWatcher::Prepare(SpoolWatcherContext* context) {
    prepared = std::make_unique<SpoolWatcherStart>();
    prepared->watch.Open(context->site->spoolDirectory);
    SpoolAtStart found = TidySpoolAtStart(context->site->spoolDirectory);
    prepared->envelopes = std::move(found.envelopes);
    return found.highestNumber;
}

void CSpoolWatcher::Start(SpoolWatcherContext* context) {
    if (!prepared) {
        Prepare(context);
    }
    stopEvent = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
    doneEvent = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
    context->stopEvent = stopEvent.get();
    thread =
        std::thread([context, start = std::move(prepared), stop = stopEvent, done = doneEvent] {
            RunSpoolWatcher(context, kSpoolScanIntervalMs, *start, true);
            done->Set();
        });
}

namespace {

// Envelopes whose recipients are all done, on their way out of the spool
// (CommitFinishedEnvelopes). The watcher folds the spool's sync that lets
// their bodies go into the next batch's, or does it once the spool is idle.
struct CSpoolBatch {
    CPendingSyncs syncs;
    std::vector<FinishedEnvelope> finished;
    // Bodies whose envelopes are removed, waiting for the spool's sync.
    std::vector<std::string> bodies;
    // Something waits in the spool for another look (an envelope that could
    // not be read, a disk that was full): the next full scan comes after
    // one interval, not only on a change.
    bool retrySoon = false;
};

// The batch's finished envelopes out of the spool; with `finish` its
// bodies too, else they wait for the next commit's spool sync.
// True when an envelope of `finished` is still in the spool: its commit
// failed, and a later scan delivers it again.
bool AnyLeftBehind(const std::vector<std::string>& envelopes) {
    for (const std::string& path : envelopes) {
        if (platform::PathExistsExactly(path)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> EnvelopesOf(const std::vector<FinishedEnvelope>& finished) {
    std::vector<std::string> paths;
    for (const FinishedEnvelope& entry : finished) {
        paths.push_back(entry.envelope);
    }
    return paths;
}

void CommitBatch(CSpoolBatch& batch, const SpoolWatcherContext* context,
                 const std::string& directory, bool finish) {
    std::vector<FinishedEnvelope> finished;
    finished.swap(batch.finished);
    const std::vector<std::string> paths = EnvelopesOf(finished);
    CommitFinishedEnvelopes(*context->site, directory, std::move(finished), batch.syncs,
                            batch.bodies, finish);
    if (AnyLeftBehind(paths)) {
        batch.retrySoon = true;
    }
}

// Commits finished batches on a thread of its own, so the watcher goes on
// delivering while the syncs run: a message that arrives meanwhile reaches
// its mailbox at once instead of after the previous batch's syncs.
// Envelopes handed over stay in the spool until then; scans pass over them.
class CSpoolCommitter {
  public:
    explicit CSpoolCommitter(const SpoolWatcherContext* watcherContext)
        : context(watcherContext), spool(watcherContext->site->spoolDirectory) {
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

    // Whether a commit failed since the last call, so that a scan must
    // come soon.
    bool TakeLeftBehind() { return leftBehind.exchange(false); }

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
                inFlight.insert(entry.envelope);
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
            // A while for more to finish: one commit (the counter's sync,
            // the mailboxes', the spool's) then serves them all, where one
            // per message would add its flushes to the intake's.
            wake.wait_for(hold, std::chrono::milliseconds(kGatherMs),
                          [this] { return stopping || finished.size() >= kMaxBatchEnvelopes; });
            CPendingSyncs mine = std::move(syncs);
            syncs = CPendingSyncs();
            std::vector<FinishedEnvelope> taken;
            taken.swap(finished);
            hold.unlock();
            const std::vector<std::string> inFlightPaths = EnvelopesOf(taken);
            std::vector<std::string> bodies;
            CommitFinishedEnvelopes(*context->site, spool, std::move(taken), mine, bodies, true);
            const bool left = AnyLeftBehind(inFlightPaths);
            hold.lock();
            // Whatever could not be committed is delivered again by a later
            // scan, under the same names.
            for (const std::string& path : inFlightPaths) {
                inFlight.erase(path);
            }
            committed.notify_all();
            if (left) {
                // Only now, with them out of flight, may that scan take them.
                leftBehind = true;
                leftBehindEvent.Set();
            }
        }
    }

    static constexpr size_t kMaxInFlight = 4 * kMaxBatchEnvelopes;
    static constexpr int kGatherMs = 10;

    const SpoolWatcherContext* const context;
    const std::string spool;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable committed;
    // Guarded by lock.
    CPendingSyncs syncs;
    std::vector<FinishedEnvelope> finished;
    std::set<std::string> inFlight;
    bool stopping = false;
    std::atomic<bool> leftBehind{false};

  public:
    // Signalled when a commit failed, to wake a watcher that waits.
    platform::Event leftBehindEvent{platform::Event::Reset::kAuto};

  private:
    std::thread thread;
};

// What one recipient came to on the watcher's own thread, said in the event
// log as the watcher always has.
void ReportOutcome(SpoolWatcherContext* context, DeliveryResult result,
                   const std::string& returnPath, const EnvelopeRecipient& recipient,
                   const std::string& bodyPath, const std::string& envelopeName) {
    if (result == DeliveryResult::kLater) {
        // The disk is full: this recipient and the rest wait in the spool,
        // after the progress already recorded.
        if (!gWaitReported.exchange(true)) {
            LogEvent(context,
                     "Mail waits in the spool: no room to deliver " + bodyPath + " to " +
                         recipient.address +
                         "; it is tried again at every scan until there is room",
                     true);
        }
        return;
    }
    if (result == DeliveryResult::kDelivered && gWaitReported.exchange(false)) {
        LogEvent(context, "Deliveries go on: the mail waiting in the spool is delivered", false);
    }
    if (result == DeliveryResult::kFailed) {
        // It logs whatever no notice reaches.
        MakeFailureNotice(context, {envelopeName, returnPath, bodyPath},
                          {{recipient.ordinal, recipient.address}});
    }
}

// Delivers one recipient on the watcher's own thread (one no transaction
// could carry fails) and reports what it came to.
DeliveryResult DeliverHere(SpoolWatcherContext* context, const std::string& returnPath,
                           const EnvelopeRecipient& recipient, const std::string& bodyPath,
                           const std::string& envelopeName, CSpoolBatch& batch) {
    DeliveryResult result =
        Fits(returnPath) && Fits(recipient.address)
            ? DeliverToRecipient(context, returnPath, recipient.address, bodyPath, &batch.syncs)
            : DeliveryResult::kFailed;
    ReportOutcome(context, result, returnPath, recipient, bodyPath, envelopeName);
    return result;
}

// A recipient the queue relays: remote, and an address a transaction can
// carry. Any other is delivered (or failed) here.
bool GoesToQueue(const SpoolWatcherContext* context, const std::string& returnPath,
                 const std::string& address) {
    return Fits(returnPath) && Fits(address) && SplitAddress(address).hasDomain &&
           !IsLocalRecipient(context, address);
}

// The local recipients of a message that also has recipients to relay: each
// delivered or failed here, recorded in the retry state once durable, then
// the rest handed to the queue.
void ProcessMixedEnvelope(SpoolWatcherContext* context, const std::string& envelopeName,
                          const std::string& envelopePath, const std::string& bodyPath,
                          const SpoolEnvelope& envelope, RetryState state, bool stateOnDisk,
                          const std::vector<EnvelopeRecipient>& recipients, CSpoolBatch& batch,
                          CDeliveryQueue& queue) {
    const std::string& returnPath = envelope.returnPath;
    if (state.accepted == 0) {
        // The body's time is when its last byte came in, just before the
        // acceptance; it stays as it is until the message leaves.
        state.accepted = platform::FileModifiedTime(bodyPath).value_or(
            context->clock ? context->clock() : static_cast<int64_t>(platform::Now()));
    }
    QueueEntry entry;
    bool changed = false;
    for (const EnvelopeRecipient& recipient : recipients) {
        if (GoesToQueue(context, returnPath, recipient.address)) {
            entry.remote.push_back(recipient);
            continue;
        }
        DeliveryResult result =
            DeliverHere(context, returnPath, recipient, bodyPath, envelopeName, batch);
        if (result == DeliveryResult::kLater) {
            batch.retrySoon = true;
            continue;
        }
        RetryRecipient line;
        line.ordinal = recipient.ordinal;
        line.state = result == DeliveryResult::kDelivered ? RecipientState::kDelivered
                                                          : RecipientState::kNoticed;
        line.tries = 1;
        state.recipients.push_back(line);
        changed = true;
    }
    if (batch.retrySoon) {
        // Some local recipient waits for room: the whole message is taken
        // up again at the next scan, with what is done recorded.
        entry.remote.clear();
    }
    if (changed && batch.syncs.SyncAll() &&
        WriteRetryState(RetryStatePathOf(envelopePath), state)) {
        stateOnDisk = true;
    }
    if (entry.remote.empty()) {
        return;
    }
    entry.envelopePath = envelopePath;
    entry.bodyPath = bodyPath;
    entry.returnPath = returnPath;
    entry.state = std::move(state);
    entry.stateOnDisk = stateOnDisk;
    queue.Add(std::move(entry));
}

int ProcessEnvelopeInto(SpoolWatcherContext* context, const std::string& directory,
                        const std::string& envelopeName, CSpoolBatch& batch,
                        CDeliveryQueue& queue) {
    const std::string envelopePath = SpoolEntryPath(directory, envelopeName);
    std::optional<uint64_t> size = platform::FileSize(envelopePath);
    if (!size) {
        batch.retrySoon = true;
        return 0;
    }
    if (*size > kMaxEnvelopeBytes) {
        return 1;
    }
    std::optional<std::string> text = platform::ReadWholeFile(envelopePath);
    if (!text) {
        batch.retrySoon = true;
        return 0;
    }
    if (text->empty()) {
        return 1;
    }
    const std::string bodyPath = BodyPathOf(envelopePath);
    std::optional<SpoolEnvelope> envelope = ParseEnvelope(*text);
    if (!envelope) {
        // Nothing can be delivered nor any sender told; the body stays for
        // the administrator.
        platform::DeleteFile(envelopePath);
        return 1;
    }
    const std::string& returnPath = envelope->returnPath;
    // What an earlier run did beyond the progress line.
    const std::string statePath = RetryStatePathOf(envelopePath);
    std::optional<RetryState> saved = ReadRetryState(statePath);
    std::vector<EnvelopeRecipient> recipients;
    bool relays = false;
    for (const EnvelopeRecipient& recipient : envelope->pending) {
        const RetryRecipient* line = saved ? saved->Find(recipient.ordinal) : nullptr;
        if (line != nullptr && IsFinal(line->state)) {
            continue;
        }
        relays = relays || GoesToQueue(context, returnPath, recipient.address);
        recipients.push_back(recipient);
    }
    if (relays) {
        ProcessMixedEnvelope(context, envelopeName, envelopePath, bodyPath, *envelope,
                             saved.value_or(RetryState()), saved.has_value(), recipients, batch,
                             queue);
        return 1;
    }

    for (size_t i = 0; i < recipients.size(); ++i) {
        const EnvelopeRecipient& recipient = recipients[i];
        if (i > 0 && StopRequested(context)) {
            return 1;
        }
        DeliveryResult result =
            DeliverHere(context, returnPath, recipient, bodyPath, envelopeName, batch);
        if (result == DeliveryResult::kLater) {
            batch.retrySoon = true;
            return 1;
        }
        if (i + 1 < recipients.size()) {
            // Progress is recorded only once what it covers is durable.
            // Should either fail, a restart delivers these again: twice
            // rather than never. Every recipient before this one is done
            // (by the progress line, the retry state, or this loop).
            if (batch.syncs.SyncAll()) {
                RecordProgress(envelopePath, envelope->original, recipient.ordinal);
            }
        }
    }
    batch.finished.push_back({envelopePath, bodyPath, saved ? statePath : std::string()});
    return 1;
}

// A name a change report carried that may be an envelope.
bool IsEnvelopeName(const std::string& name) {
    return name.size() > 4 && name[0] != '.' &&
           platform::EqualsIgnoreCase(std::string_view(name).substr(name.size() - 4), ".rcp");
}

// A flush request in the spool: taken away, and every deferred recipient
// made due.
void TakeFlushRequest(SpoolWatcherContext* context, CDeliveryQueue& queue) {
    const std::string path =
        SpoolEntryPath(context->site->spoolDirectory, std::string(kFlushRequestName));
    if (!platform::PathExistsExactly(path)) {
        return;
    }
    platform::DeleteFile(path);
    const int due = queue.Flush();
    LogEvent(context,
             "Queue flushed: " + std::to_string(due) + " deferred recipient" +
                 (due == 1 ? " is" : "s are") + " tried again now",
             false);
}

// Processes the envelopes named (all of the spool's when `names` is null)
// that neither the queue nor a commit in flight holds. `listed`, when
// given, is taken as the spool's listing of its envelopes instead.
int ScanSpoolInto(SpoolWatcherContext* context, CSpoolBatch& batch, CDeliveryQueue& queue,
                  CSpoolCommitter* committer = nullptr,
                  const std::vector<std::string>* names = nullptr,
                  std::vector<std::string>* listed = nullptr) {
    const std::string& spool = context->site->spoolDirectory;
    std::vector<std::string> envelopes;
    if (listed != nullptr) {
        TakeFlushRequest(context, queue);
        envelopes.swap(*listed);
    } else if (names == nullptr) {
        TakeFlushRequest(context, queue);
        // Names alone, in name order (the oldest first): a start with a
        // large backlog begins delivering after one listing, no stat each.
        envelopes = platform::ListDirectoryNames(spool, kEnvelopePattern);
    } else {
        bool flush = false;
        for (const std::string& name : *names) {
            flush = flush || name == kFlushRequestName;
            // Exactly as reported: a name already gone costs no listing.
            if (IsEnvelopeName(name) && platform::PathExistsExactly(SpoolEntryPath(spool, name))) {
                envelopes.push_back(name);
            }
        }
        if (flush) {
            TakeFlushRequest(context, queue);
        }
        std::sort(envelopes.begin(), envelopes.end(),
                  [](const std::string& a, const std::string& b) {
                      return AsciiLowered(a) < AsciiLowered(b);
                  });
        envelopes.erase(std::unique(envelopes.begin(), envelopes.end()), envelopes.end());
    }
    if (envelopes.empty()) {
        return 0;
    }
    for (const std::string& name : envelopes) {
        if (StopRequested(context)) {
            break;
        }
        const std::string path = SpoolEntryPath(spool, name);
        if (queue.Holds(path) || (committer != nullptr && committer->InFlight(path))) {
            continue;
        }
        ProcessEnvelopeInto(context, spool, name, batch, queue);
        if (batch.finished.size() >= kMaxBatchEnvelopes) {
            if (committer != nullptr && committer->Running()) {
                committer->Submit(batch);
            } else {
                CommitBatch(batch, context, spool, false);
            }
        }
    }
    if (committer != nullptr && committer->Running()) {
        committer->Submit(batch);
    } else {
        CommitBatch(batch, context, spool, false);
    }
    return 1;
}

// `listed`: the first scan takes start's envelopes.
int RunSpoolWatcher(SpoolWatcherContext* context, int scanIntervalMs, SpoolWatcherStart& start,
                    bool listed) {
    platform::Event* stop = context->stopEvent;
    const std::string& spool = context->site->spoolDirectory;
    platform::DirectoryWatch& watch = start.watch;
    if (stop == nullptr || StopRequested(context)) {
        return 0;
    }
    const QueueLimits limits = QueueLimits::From(context->site->settings.get());
    // Destroyed after the committer, so every message it handed on is
    // settled first; its destructor lets the transactions in flight end.
    CDeliveryQueue queue(context, limits, limits.maxRelays);
    CSpoolBatch batch;
    // Its destructor finishes every commit handed to it.
    CSpoolCommitter committer(context);
    ScanSpoolInto(context, batch, queue, &committer, nullptr, listed ? &start.envelopes : nullptr);
    std::vector<std::string> names;
    for (;;) {
        if (queue.Workers() == 0) {
            // No thread could be started for relaying: it runs here.
            queue.RunDue();
        }
        std::vector<platform::Waitable*> objects{stop, &committer.leftBehindEvent};
        if (watch.Valid()) {
            objects.push_back(&watch);
        }
        // Bodies waiting for the spool's sync: look whether more is queued
        // first (its batch's sync will cover them), else finish them now.
        bool waiting = !batch.bodies.empty();
        if (committer.TakeLeftBehind()) {
            batch.retrySoon = true;
        }
        // With a watch, changes name the envelopes to look at; a full scan
        // comes only when something waits for another look, or rarely, in
        // case a change was missed. A large deferred queue is not looked at.
        int timeoutMs = scanIntervalMs;
        if (watch.Valid() && !batch.retrySoon) {
            timeoutMs = std::max(scanIntervalMs, kSpoolRescanIntervalMs);
        }
        if (queue.Workers() == 0 && queue.Size() > 0) {
            timeoutMs = std::min(timeoutMs, scanIntervalMs);
        }
        platform::WaitResult result = platform::WaitForAny(objects, waiting ? 0 : timeoutMs);
        if (result.IsSignalled(0)) {
            CommitBatch(batch, context, spool, true);
            return 0;
        }
        if (waiting && result.status == platform::WaitResult::Status::kTimedOut) {
            CommitBatch(batch, context, spool, true);
            continue;
        }
        if (result.status == platform::WaitResult::Status::kFailed) {
            // Never spin: wait on the stop event alone for one interval.
            if (stop->Wait(scanIntervalMs)) {
                CommitBatch(batch, context, spool, true);
                return 0;
            }
        }
        if (!watch.Valid()) {
            // The spool may only now exist.
            watch.Open(spool);
        }
        if (result.IsSignalled(1)) {
            committer.TakeLeftBehind();
            batch.retrySoon = true;
        }
        const bool named = result.IsSignalled(2) && watch.TakeNames(names);
        if (named) {
            ScanSpoolInto(context, batch, queue, &committer, &names);
        } else {
            batch.retrySoon = false;
            ScanSpoolInto(context, batch, queue, &committer);
        }
    }
}

}  // namespace

int SpoolWatcherThread(SpoolWatcherContext* context, int scanIntervalMs) {
    SpoolWatcherStart start;
    start.watch.Open(context->site->spoolDirectory);
    return RunSpoolWatcher(context, scanIntervalMs, start, false);
}

namespace {

// A queue for a scan on the caller's thread: what is due is relayed there
// too, before the call returns; what is deferred stays in the spool.
int ScanWithQueue(SpoolWatcherContext* context, const std::string* envelopeName) {
    CDeliveryQueue queue(context, QueueLimits::From(context->site->settings.get()), 0);
    CSpoolBatch batch;
    const std::string& spool = context->site->spoolDirectory;
    int result;
    if (envelopeName != nullptr) {
        result = ProcessEnvelopeInto(context, spool, *envelopeName, batch, queue);
    } else {
        result = ScanSpoolInto(context, batch, queue);
    }
    queue.RunDue();
    CommitBatch(batch, context, spool, true);
    return result;
}

}  // namespace

int ScanSpool(SpoolWatcherContext* context) {
    return ScanWithQueue(context, nullptr);
}

int ProcessEnvelope(SpoolWatcherContext* context, const std::string& directory,
                    const std::string& envelopeName) {
    if (directory != context->site->spoolDirectory) {
        SiteContext site = *context->site;
        site.spoolDirectory = directory;
        SpoolWatcherContext local = *context;
        local.site = std::make_shared<const SiteContext>(site);
        return ScanWithQueue(&local, &envelopeName);
    }
    return ScanWithQueue(context, &envelopeName);
}
