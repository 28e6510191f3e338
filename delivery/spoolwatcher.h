// The spool watcher: the one thread that takes up what the spool holds.
//
// The spool's format and its rules are the spool module's (core/spool.h).
// The watcher takes each envelope in turn and each recipient in it in file
// order. Local recipients are delivered here, or else get a failure notice
// for the sender; a message with recipients to relay goes to the delivery
// queue (delivery/queue.h) once its local recipients are done and recorded
// in its retry state, so local mail never waits for an exchanger. Nothing
// is lost to a crash: the envelope stays in the spool until every recipient
// is done, and the watcher records its progress (after each local recipient
// but the last, once what it covers is durable), so at most the recipient
// in progress at a crash is delivered twice. When all are done the envelope
// goes, and then the body file. The watcher finishes a scan's envelopes
// first, then syncs each mailbox directory it touched once and removes the
// envelopes; their bodies go after the spool's next sync, which rides on
// the next batch's syncs or comes as soon as the spool is idle. A crash
// before the mailbox syncs makes the restart deliver those last recipients
// again, each to the same file name, which keeps one copy.
//
// What to look at: the envelopes a change report names (a large deferred
// queue is never listed for a new message), every envelope at the start,
// when reports were lost, after a failure that wants another look, and
// every kSpoolRescanIntervalMs in case one was missed.
//
// Thread safety: one watcher thread per service; the functions below run on
// it (tests call them directly). The context is read only.
// Errors: an envelope that cannot be read, or is empty, stays for a later
// scan; nothing here reports beyond its result.
// Limits: an envelope over kMaxEnvelopeBytes is left alone; a value over 255
// characters fails its recipient.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "delivery/context.h"
#include "platform/event.h"

// Longest wait between two scans when no change is reported and something
// waits for another look, or there is no watch.
constexpr int kSpoolScanIntervalMs = 1000;
// With a watch, the longest wait for a full scan otherwise: changes name
// what to look at, and this only catches one that was missed.
constexpr int kSpoolRescanIntervalMs = 300000;
// The destructor's longest wait for a busy thread.
constexpr int kSpoolWatcherStopWaitMs = 10000;
// Envelopes finished before their deliveries are synced and they leave the
// spool: few syncs per burst, and little to go through again after a crash.
constexpr size_t kMaxBatchEnvelopes = 64;

struct SpoolWatcherStart;

class CSpoolWatcher {
  public:
    CSpoolWatcher();
    // Signals the stop event and waits at most 10000 ms for the thread; a
    // thread still busy then is left to end with the process.
    virtual ~CSpoolWatcher();
    CSpoolWatcher(const CSpoolWatcher&) = delete;
    CSpoolWatcher& operator=(const CSpoolWatcher&) = delete;

    // Watches the spool, then tidies it (TidySpoolAtStart) in one listing,
    // whose envelopes the first scan takes: a start with a large backlog
    // reads the spool once before its first delivery. The highest message
    // number the spool holds. Called before any connection is served.
    int32_t Prepare(SpoolWatcherContext* context);
    // The context must outlive the thread (it lives as long as the service).
    // Prepares first when Prepare was not called.
    void Start(SpoolWatcherContext* context);

  private:
    std::unique_ptr<SpoolWatcherStart> prepared;
    std::shared_ptr<platform::Event> stopEvent;
    std::shared_ptr<platform::Event> doneEvent;
    std::thread thread;
};

// Scans at every change in the spool and, failing changes, every
// `scanIntervalMs` (a test seam), until the context's stop event is
// signalled. Scans once at the start, so a restart goes on at once with
// what the spool holds. 0.
int SpoolWatcherThread(SpoolWatcherContext* context, int scanIntervalMs = kSpoolScanIntervalMs);

// Processes every "*.rcp" of the spool (case ignored) in name order, and
// relays what is due on the calling thread (what is deferred stays in the
// spool). 0 when there is none, else 1. Stops early, between envelopes,
// once the stop event is signalled.
int ScanSpool(SpoolWatcherContext* context);

// One envelope of `directory`: 0 when it cannot be read (it stays), else 1.
// Stops between recipients once the stop event is signalled; the envelope
// then keeps the recipients not yet done.
int ProcessEnvelope(SpoolWatcherContext* context, const std::string& directory,
                    const std::string& envelopeName);
