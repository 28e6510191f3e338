// The delivery queue: the relayed recipients of the spool's messages, from
// their first try until each is delivered, refused or expired.
//
// The spool watcher delivers local recipients itself and hands each message
// with recipients to relay to the queue, which then owns the envelope. Its
// workers run the transactions side by side: one per message and domain
// (every pending recipient of that domain in it), at most maxrelays at once
// and maxrelaysperdomain to one domain. A deferred recipient is tried again
// after retrydelay seconds, the delay doubling per try up to maxretrydelay,
// until queuelifetime has passed since the message was accepted; the last
// try falls on that moment, and a deferral then expires it. Refused and
// expired recipients get the sender's notice. Deferred messages wait in a
// timer heap: nothing looks at them until they are due.
//
// Crash safety: what a transaction changed is in the message's retry state
// (core/spool.h) before anything else happens to the message; a refused or
// expired recipient is recorded as owing its notice before the notice is
// made and as noticed after. A message whose recipients are all done leaves
// the spool through CommitFinishedEnvelopes, its state with its body. So
// after a kill at any moment a restart (which rebuilds the heap from the
// states) relays no recipient whose delivery was recorded, and repeats at
// most what was in flight: the transaction whose reply came but was not
// recorded yet, or a notice made but not yet recorded.
//
// Thread safety: every member is safe from any thread; the workers are the
// queue's own. Errors: a state that cannot be written is said in the event
// log; the recipients are then tried again after a restart (twice rather
// than never).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/spool.h"
#include "delivery/context.h"

// A request to make every deferred recipient due now (-flush): a file of
// this name in the spool, which the watcher takes away. No spool pattern
// matches it.
constexpr std::string_view kFlushRequestName = "flush.request";

// The queue's settings, from [config] (core/settings.h), in seconds.
struct QueueLimits {
    int maxRelays = MailSettings::kDefaultMaxRelays;
    int maxRelaysPerDomain = MailSettings::kDefaultMaxRelaysPerDomain;
    int64_t retryDelay = MailSettings::kDefaultRetryDelaySeconds;
    int64_t maxRetryDelay = MailSettings::kDefaultMaxRetryDelaySeconds;
    int64_t lifetime = MailSettings::kDefaultQueueLifetimeSeconds;

    static QueueLimits From(const MailSettings* settings);
};

// The wait after a recipient's `tries`-th deferral: retryDelay, doubled for
// each earlier one, at most maxRetryDelay.
int64_t RetryDelayAfter(const QueueLimits& limits, int tries);

// A message as the watcher hands it over.
struct QueueEntry {
    std::string envelopePath;
    std::string bodyPath;
    std::string returnPath;
    // Every recipient line known so far (local ones done, remote ones from
    // an earlier run) and the acceptance time.
    RetryState state;
    bool stateOnDisk = false;
    // The recipients to relay that are not done, in envelope order.
    std::vector<EnvelopeRecipient> remote;
};

class CDeliveryQueue {
  public:
    // `workers` threads relay (at most limits' maxRelays); with 0, only
    // RunDue relays, on its caller's thread.
    CDeliveryQueue(SpoolWatcherContext* context, const QueueLimits& limits, int workers);
    // Lets the transactions in flight end (each bounded by the remote
    // time-outs) and stops the workers; what waits stays in the spool.
    ~CDeliveryQueue();
    CDeliveryQueue(const CDeliveryQueue&) = delete;
    CDeliveryQueue& operator=(const CDeliveryQueue&) = delete;

    // True while the queue owns the envelope at this path.
    bool Holds(const std::string& envelopePath);
    // Takes the message over; its pending recipients are due at their next
    // try (at once when never tried); owed notices are made on the calling
    // thread.
    void Add(QueueEntry entry);
    // Makes every deferred recipient due now; the number made due.
    int Flush();
    // Messages held.
    size_t Size();
    // Looks at the clock again (a test moved it).
    void Wake();
    // Runs the due transactions on the calling thread until none is due.
    void RunDue();
    // Threads that relay (fewer than asked when some could not start).
    int Workers() const { return static_cast<int>(workers.size()); }

  private:
    struct Recipient;
    struct Message;
    struct Job {
        std::shared_ptr<Message> message;
        std::string domain;
    };
    struct Timer {
        int64_t due;
        uint64_t sequence;
        Job job;
        bool operator>(const Timer& other) const {
            return due != other.due ? due > other.due : sequence > other.sequence;
        }
    };

    int64_t Now() const;
    void Work();
    // REQUIRES: lock held. The next job to run now, with its domain's slot
    // taken; false when none.
    bool NextJob(Job& job);
    void PushTimer(int64_t due, Job job);
    // REQUIRES: lock held (released while relaying and settling).
    void RunJob(const Job& job, std::unique_lock<std::mutex>& lock);
    // Records, makes the owed notices, and commits a finished message.
    void Settle(const std::shared_ptr<Message>& message);
    // REQUIRES: the message's write lock.
    bool Persist(Message& message, bool durable = true);
    // Takes the finished messages out of the spool, together: one sync of
    // the spool for all that finished while the last commit ran. The
    // thread that finds no commit running does it.
    void CommitFinished();
    void LogEvent(const std::string& text, bool isError) const;

    SpoolWatcherContext* const context;
    const QueueLimits limits;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex.
    std::map<std::string, std::shared_ptr<Message>> messages;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
    uint64_t sequence = 0;
    std::deque<Job> ready;
    std::map<std::string, int> active;
    std::map<std::string, std::deque<Job>> blocked;
    std::vector<std::shared_ptr<Message>> toCommit;
    bool committing = false;
    bool stopping = false;
    std::vector<std::thread> workers;
};

// What waits in the spool, for -queue: one block per message (number, age,
// sender, pending recipients, next try, last reply), read from the
// envelopes and retry states.
std::string DescribeQueue(const std::string& spoolDirectory, int64_t now);

// Asks the watcher of `spoolDirectory` to make every deferred recipient due
// now (kFlushRequestName); a stopped service flushes at its next start.
bool RequestFlush(const std::string& spoolDirectory);
