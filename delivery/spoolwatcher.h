// The spool watcher: the one thread that delivers what the spool holds.
//
// The inbound side queues a message as a body file "B%010d.MSG" and, last,
// an envelope file "B%010d.RCP" (renamed into place once complete):
//
//   Message-ID: <B0000000042@example.com>\r\n
//   Return-path: a@example.org\r\n
//   Recipient: bob@example.com\r\n
//   Recipient: carol@example.com\r\n
//
// The watcher takes each envelope in turn and each recipient in it in file
// order: delivered locally or relayed, or else a failure notice for the
// sender. Nothing is lost to a crash: the envelope stays in the spool until
// every recipient is done, and after each recipient but the last (and after
// every relayed recipient, the last included, as soon as the exchanger has
// answered) the watcher records its progress by replacing the envelope
// atomically with one extra first line
//
//   Done: n\r\n
//
// meaning that recipients 1..n (ordinals counted from 1 in file order) are
// done. The rest of the file is kept as written, so a recipient keeps its
// ordinal (and its notice name) across restarts; at most the recipient in
// progress at a crash is delivered twice. When all are done the envelope
// goes, and then the body file. The watcher finishes a scan's envelopes
// first, then syncs each mailbox directory it touched once and removes the
// envelopes; their bodies go after the spool's next sync, which rides on
// the next batch's syncs or comes as soon as the spool is idle. A crash
// before the mailbox syncs makes the restart deliver those last recipients
// again, each to the same file name, which keeps one copy (an envelope with
// a relayed recipient leaves the spool at once instead).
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

#include "core/records.h"
#include "platform/event.h"

// Longest wait between two scans when no change is reported.
constexpr int kSpoolScanIntervalMs = 1000;
// The destructor's longest wait for a busy thread.
constexpr int kSpoolWatcherStopWaitMs = 10000;
// An envelope holds at most 52 lines of one command line (1024 bytes) each;
// anything far larger did not come from the inbound side.
constexpr size_t kMaxEnvelopeBytes = 1 << 20;
// Envelopes finished before their deliveries are synced and they leave the
// spool: few syncs per burst, and little to go through again after a crash.
constexpr size_t kMaxBatchEnvelopes = 64;

class CSpoolWatcher {
  public:
    CSpoolWatcher() = default;
    // Signals the stop event and waits at most 10000 ms for the thread; a
    // thread still busy then is left to end with the process.
    virtual ~CSpoolWatcher();
    CSpoolWatcher(const CSpoolWatcher&) = delete;
    CSpoolWatcher& operator=(const CSpoolWatcher&) = delete;

    // The context must outlive the thread (it lives as long as the service).
    // Removes the intake's leftovers first, so it is called before any
    // connection is served.
    void Start(SpoolWatcherContext* context);

  private:
    std::shared_ptr<platform::Event> stopEvent;
    std::shared_ptr<platform::Event> doneEvent;
    std::thread thread;
};

// The highest number among the spool's "B%010d..." names, 0 with none: a
// start raises the counter past it, since the counter may not have reached
// the disk before a crash while a message under the number was queued.
int32_t HighestSpoolNumber(const std::string& spoolDirectory);

// The highest number among the spool's names and those of every account's
// mailbox ("B%010d.msg", "B%010d_%03d.msg"), 0 with none: a counter set back
// by hand (or lost) is raised past it at the start, so no delivery meets
// its name taken by an older message.
int32_t HighestNumberInUse(const SpoolWatcherContext& context);

// Removes what a process killed in the middle of an intake or a scan left
// in the spool: a body file without its envelope (never acknowledged, or
// delivered with its envelope already gone) and any temporary file. Safe
// only while no intake runs and no watcher scans. The number removed.
int RemoveIntakeLeftovers(const std::string& spoolDirectory);

// Scans at every change in the spool and, failing changes, every
// `scanIntervalMs` (a test seam), until the context's stop event is
// signalled. Scans once at the start, so a restart goes on at once with
// what the spool holds. 0.
int SpoolWatcherThread(SpoolWatcherContext* context, int scanIntervalMs = kSpoolScanIntervalMs);

// Processes every "*.rcp" of the spool (case ignored) in name order. 0 when
// there is none, else 1. Stops early, between envelopes, once the stop
// event is signalled.
int ScanSpool(SpoolWatcherContext* context);

// One envelope of `directory`: 0 when it cannot be read (it stays), else 1.
// Stops between recipients once the stop event is signalled; the envelope
// then keeps the recipients not yet done.
int ProcessEnvelope(SpoolWatcherContext* context, const std::string& directory,
                    const std::string& envelopeName);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Finds `key` in `text` (a plain substring search, exact case); `value` gets
// what follows it up to the next CR LF, or up to the end. The result is the
// offset in `text` where the next search starts (just after the CR LF, or
// the end); nothing when the key does not occur.
std::optional<size_t> GetFieldValue(std::string_view text, std::string_view key,
                                    std::string& value);
