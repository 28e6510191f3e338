#include "delivery/spoolwatcher.h"

#include <atomic>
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
#include "delivery/router.h"
#include "platform/files.h"

namespace {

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
    RemoveIntakeLeftovers(context->site->spoolDirectory);
    stopEvent = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
    doneEvent = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
    context->stopEvent = stopEvent.get();
    thread = std::thread([context, stop = stopEvent, done = doneEvent] {
        SpoolWatcherThread(context);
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
    // Set once a recipient of the batch was relayed (marked done as soon as
    // the exchanger accepted it): a relayed copy cannot be taken back, so
    // the batch is committed inline before the next envelope is started,
    // not at the end of the scan.
    bool relayed = false;
};

// The batch's finished envelopes out of the spool; with `finish` its
// bodies too, else they wait for the next commit's spool sync.
void CommitBatch(CSpoolBatch& batch, const SpoolWatcherContext* context,
                 const std::string& directory, bool finish) {
    batch.relayed = false;
    std::vector<FinishedEnvelope> finished;
    finished.swap(batch.finished);
    CommitFinishedEnvelopes(*context->site, directory, std::move(finished), batch.syncs,
                            batch.bodies, finish);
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
            CPendingSyncs mine = std::move(syncs);
            syncs = CPendingSyncs();
            std::vector<FinishedEnvelope> taken;
            taken.swap(finished);
            hold.unlock();
            std::vector<std::string> inFlightPaths;
            for (const FinishedEnvelope& entry : taken) {
                inFlightPaths.push_back(entry.envelope);
            }
            std::vector<std::string> bodies;
            CommitFinishedEnvelopes(*context->site, spool, std::move(taken), mine, bodies, true);
            hold.lock();
            // Whatever could not be committed is delivered again by a later
            // scan, under the same names.
            for (const std::string& path : inFlightPaths) {
                inFlight.erase(path);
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
    std::vector<FinishedEnvelope> finished;
    std::set<std::string> inFlight;
    bool stopping = false;
    std::thread thread;
};

int ProcessEnvelopeInto(SpoolWatcherContext* context, const std::string& directory,
                        const std::string& envelopeName, CSpoolBatch& batch) {
    const std::string envelopePath = SpoolEntryPath(directory, envelopeName);
    std::optional<uint64_t> size = platform::FileSize(envelopePath);
    if (!size) {
        return 0;
    }
    if (*size > kMaxEnvelopeBytes) {
        return 1;
    }
    std::optional<std::string> text = platform::ReadWholeFile(envelopePath);
    if (!text) {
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
    const std::vector<EnvelopeRecipient>& recipients = envelope->pending;

    for (size_t i = 0; i < recipients.size(); ++i) {
        const EnvelopeRecipient& recipient = recipients[i];
        if (i > 0 && StopRequested(context)) {
            return 1;
        }
        DeliveryResult result =
            Fits(returnPath) && Fits(recipient.address)
                ? DeliverToRecipient(context, returnPath, recipient.address, bodyPath, &batch.syncs)
                : DeliveryResult::kFailed;
        if (result == DeliveryResult::kLater) {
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
        if (result == DeliveryResult::kDelivered && gWaitReported.exchange(false)) {
            LogEvent(context, "Deliveries go on: the mail waiting in the spool is delivered",
                     false);
        }
        if (result == DeliveryResult::kFailed) {
            // It logs whatever no notice reaches.
            MakeFailureNotice(context, {envelopeName, returnPath, bodyPath},
                              {{recipient.ordinal, recipient.address}});
        }
        if (!IsLocalRecipient(context, recipient.address)) {
            // A relayed copy cannot be taken back: it is marked done at once,
            // the last recipient too, so a restart relays none of it again.
            batch.relayed = true;
            if (batch.syncs.SyncAll()) {
                RecordProgress(envelopePath, envelope->original, recipient.ordinal);
            }
            continue;
        }
        if (i + 1 < recipients.size()) {
            // Progress is recorded only once what it covers is durable.
            // Should either fail, a restart delivers these again: twice
            // rather than never.
            if (batch.syncs.SyncAll()) {
                RecordProgress(envelopePath, envelope->original, recipient.ordinal);
            }
        }
    }
    batch.finished.push_back({envelopePath, bodyPath});
    return 1;
}

int ScanSpoolInto(SpoolWatcherContext* context, CSpoolBatch& batch,
                  CSpoolCommitter* committer = nullptr) {
    const std::string& spool = context->site->spoolDirectory;
    std::vector<platform::DirEntry> envelopes = platform::ListDirectory(spool, kEnvelopePattern);
    if (envelopes.empty()) {
        return 0;
    }
    for (const platform::DirEntry& entry : envelopes) {
        if (StopRequested(context)) {
            break;
        }
        if (committer != nullptr && committer->InFlight(SpoolEntryPath(spool, entry.name))) {
            continue;
        }
        ProcessEnvelopeInto(context, spool, entry.name, batch);
        if (batch.relayed || batch.finished.size() >= kMaxBatchEnvelopes) {
            if (!batch.relayed && committer != nullptr && committer->Running()) {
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

}  // namespace

int SpoolWatcherThread(SpoolWatcherContext* context, int scanIntervalMs) {
    platform::Event* stop = context->stopEvent;
    const std::string& spool = context->site->spoolDirectory;
    platform::DirectoryWatch watch;
    watch.Open(spool);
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
        platform::WaitResult result = platform::WaitForAny(objects, waiting ? 0 : scanIntervalMs);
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
        ScanSpoolInto(context, batch, &committer);
    }
}

int ScanSpool(SpoolWatcherContext* context) {
    CSpoolBatch batch;
    int result = ScanSpoolInto(context, batch);
    CommitBatch(batch, context, context->site->spoolDirectory, true);
    return result;
}

int ProcessEnvelope(SpoolWatcherContext* context, const std::string& directory,
                    const std::string& envelopeName) {
    CSpoolBatch batch;
    int result = ProcessEnvelopeInto(context, directory, envelopeName, batch);
    CommitBatch(batch, context, directory, true);
    return result;
}
