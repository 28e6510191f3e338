/*
 * Relays spooled messages to remote recipients, retries deferred ones with growing delays, and
 * commits a message as finished once nothing is left to do for it. Add turns a message into timed
 * jobs, one per domain; NextJob picks a due job within the domain's limit, and RunJob relays it
 * and records the outcomes. Settle then writes the retry state, makes owed notices and passes
 * complete messages to CommitFinished, which works in batches. The mutex guards the shared tables
 * and is released for relaying; where both locks are needed, a message's writeLock is taken first.
 */
#include "delivery/queue.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/address.h"
#include "core/mailbox.h"
#include "core/metrics.h"
#include "delivery/notice.h"
#include "delivery/remote.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/pathprobe.h"

namespace {

// Longest sleep of an idle worker: the clock is looked at again at least
// this often, so a clock that was set forward is soon noticed.
constexpr int64_t kMaxIdleWaitMs = 60000;
// Said in the reply of a recipient the relay gave no outcome for.
constexpr std::string_view kNoOutcome = "no outcome from the relay";

// Lower case makes one domain of every spelling, so its recipients share a job and one count of
// running relays.
std::string DomainOf(const std::string& address) {
    return AsciiLowered(SplitAddress(address).domain);
}

// Shows at most two units and drops the rest: 59 gives "59s", 90 gives "1m30s", 3900 gives "1h05m"
// and 90000 gives "1d01h". A negative span, such as an overdue retry, shows as "0s".
std::string Duration(int64_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    char text[64];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    } else if (seconds < 86400) {
        std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60));
    } else {
        std::snprintf(text, sizeof text, "%lldd%02lldh", static_cast<long long>(seconds / 86400),
                      static_cast<long long>(seconds % 86400 / 3600));
    }
    return text;
}

bool OwesNotice(RecipientState state) {
    return state == RecipientState::kRefused || state == RecipientState::kExpired;
}

// Whether the notice about this recipient lies in the sender's mailbox.
bool NoticeAlreadyMade(const SiteContext& site, const std::string& returnPath,
                       const std::string& envelopePath, int ordinal) {
    // Only a local account's mailbox can hold the file looked for here. For other senders the
    // answer is no, so a notice may be made twice rather than not at all.
    if (!IsLocalAccountAddress(returnPath, site.domainName, site.userList.get())) {
        return false;
    }
    const std::string mailbox = MailboxOfAccount(site, SplitAddress(returnPath).localPart);
    return platform::PathExistsExactly(
        MailboxFilePath(mailbox, NoticeFileName(NameStem(envelopePath), ordinal)));
}

}  // namespace

QueueLimits QueueLimits::From(const MailSettings* settings) {
    QueueLimits limits;
    if (settings != nullptr) {
        limits.maxRelays = settings->maxRelays;
        limits.maxRelaysPerDomain = settings->maxRelaysPerDomain;
        limits.retryDelay = settings->retryDelaySeconds;
        limits.maxRetryDelay = settings->maxRetryDelaySeconds;
        limits.lifetime = settings->queueLifetimeSeconds;
    }
    return limits;
}

// The delay doubles with each try up to the maximum: with retryDelay 1000 and maxRetryDelay 3600,
// tries 1 to 4 give 1000, 2000, 3600 (cut from 4000) and 3600. A retryDelay above the maximum is
// used unchanged. Stopping the loop at the maximum keeps a large count of tries from overflowing
// the doubling.
int64_t RetryDelayAfter(const QueueLimits& limits, int tries) {
    int64_t delay = std::max<int64_t>(1, limits.retryDelay);
    for (int i = 1; i < tries && delay < limits.maxRetryDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, std::max(limits.maxRetryDelay, limits.retryDelay));
}

struct CDeliveryQueue::Recipient {
    RetryRecipient line;
    std::string address;
    std::string domain;
    // Set under the mutex while a relay call has this recipient, so that no other job picks it and
    // Flush leaves it alone.
    bool running = false;
};

// Shared by the table of messages, the timers and the running jobs, so it can outlive its removal
// from the table.
struct CDeliveryQueue::Message {
    std::string envelopePath;
    std::string bodyPath;
    std::string statePath;
    std::string returnPath;
    int64_t accepted = 0;
    // Lines of the recipients the queue does not relay (local, done).
    std::vector<RetryRecipient> others;
    // Guarded by the queue's mutex.
    std::vector<Recipient> remote;
    // Once true, the message waits for its commit: RunJob picks nothing from it and Settle returns
    // at once.
    bool finishing = false;
    // Held while the state is written, so the last write holds the latest.
    std::mutex writeLock;
    bool stateOnDisk = false;  // guarded by writeLock
};

CDeliveryQueue::CDeliveryQueue(SpoolWatcherContext* watcherContext, const QueueLimits& queueLimits,
                               int workerCount)
    : context(watcherContext), limits(queueLimits) {
    // Each worker runs one relay at a time, so capping the threads is what enforces maxRelays. A
    // count of 0 starts none, and jobs then run only through RunDue.
    workerCount = std::min(workerCount, std::max(1, limits.maxRelays));
    for (int i = 0; i < workerCount; ++i) {
        // An exception leaving the constructor here would destroy threads that are still joinable,
        // which ends the process.
        try {
            workers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            break;  // the others share the work
        }
    }
    if (workerCount > 0 && static_cast<int>(workers.size()) < workerCount) {
        LogEvent("Relaying runs " + std::to_string(workers.size()) + " transactions at once, not " +
                     std::to_string(workerCount) + ": no more threads could be started",
                 true);
    }
}

CDeliveryQueue::~CDeliveryQueue() {
    {
        // Set under the mutex, so a worker cannot check the flag, miss the wake-up and then sleep.
        // Each worker finishes its current job before join returns.
        std::lock_guard<std::mutex> hold(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

int64_t CDeliveryQueue::Now() const {
    return context->clock ? context->clock() : static_cast<int64_t>(platform::Now());
}

void CDeliveryQueue::LogEvent(const std::string& text, bool isError) const {
    if (context->logEvent != nullptr) {
        context->logEvent(text, isError);
    }
}

// Stays true until CommitFinished has tried the commit, so a caller that asks first does not add a
// message that is just being finished.
bool CDeliveryQueue::Holds(const std::string& envelopePath) {
    std::lock_guard<std::mutex> hold(mutex);
    return messages.count(envelopePath) != 0;
}

size_t CDeliveryQueue::Size() {
    std::lock_guard<std::mutex> hold(mutex);
    return messages.size();
}

void CDeliveryQueue::Wake() {
    wake.notify_all();
}

// The caller holds the mutex. Nobody is woken here: Add and Flush do that themselves, and a worker
// in RunJob looks at the timers again when it returns.
void CDeliveryQueue::PushTimer(int64_t due, Job job) {
    timers.push(Timer{due, sequence++, std::move(job)});
}

// The caller holds neither lock: the mutex is taken here, and Settle takes the writeLock and the
// mutex after it is released.
void CDeliveryQueue::Add(QueueEntry entry) {
    auto message = std::make_shared<Message>();
    message->envelopePath = entry.envelopePath;
    message->bodyPath = entry.bodyPath;
    message->statePath = RetryStatePathOf(entry.envelopePath);
    message->returnPath = entry.returnPath;
    message->accepted = entry.state.accepted;
    message->stateOnDisk = entry.stateOnDisk;
    bool owed = false;
    for (const EnvelopeRecipient& r : entry.remote) {
        Recipient recipient;
        recipient.address = r.address;
        recipient.domain = DomainOf(r.address);
        if (const RetryRecipient* known = entry.state.Find(r.ordinal)) {
            recipient.line = *known;
        }
        recipient.line.ordinal = r.ordinal;
        if (OwesNotice(recipient.line.state) &&
            NoticeAlreadyMade(*context->site, entry.returnPath, entry.envelopePath, r.ordinal)) {
            // Made just before the kill that kept it from being recorded.
            recipient.line.state = RecipientState::kNoticed;
        }
        owed = owed || OwesNotice(recipient.line.state);
        message->remote.push_back(std::move(recipient));
    }
    // Persist rewrites the whole state file, so lines of recipients that are not relayed here must
    // be kept or they would be lost.
    for (const RetryRecipient& line : entry.state.recipients) {
        bool relayed = false;
        for (const Recipient& r : message->remote) {
            relayed = relayed || r.line.ordinal == line.ordinal;
        }
        if (!relayed) {
            message->others.push_back(line);
        }
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        messages[message->envelopePath] = message;
        // One job per domain, so that recipients of the same domain can go out in a single relay
        // call.
        std::map<std::string, int64_t> due;
        for (const Recipient& r : message->remote) {
            if (r.line.state == RecipientState::kPending ||
                r.line.state == RecipientState::kDeferred) {
                auto [it, fresh] = due.emplace(r.domain, r.line.nextTry);
                if (!fresh) {
                    it->second = std::min(it->second, r.line.nextTry);
                }
            }
        }
        for (const auto& [domain, when] : due) {
            PushTimer(when, Job{message, domain});
        }
        // Nothing left to try: it only waits for its notices, or to leave.
        owed = owed || due.empty();
    }
    // One worker is enough to take the new jobs or reconsider its sleep.
    wake.notify_one();
    if (owed) {
        Settle(message);
    }
}

// Makes deferred recipients due now and returns how many there were. Their earlier timers stay in
// place, which does no harm because RunJob checks each recipient again before it picks one.
int CDeliveryQueue::Flush() {
    int count = 0;
    {
        std::lock_guard<std::mutex> hold(mutex);
        const int64_t now = Now();
        for (auto& [path, message] : messages) {
            std::map<std::string, bool> domains;
            for (Recipient& r : message->remote) {
                if (r.line.state == RecipientState::kDeferred && !r.running) {
                    r.line.nextTry = now;
                    domains[r.domain] = true;
                    ++count;
                }
            }
            for (const auto& [domain, unused] : domains) {
                PushTimer(now, Job{message, domain});
            }
        }
    }
    wake.notify_all();
    return count;
}

// The caller holds the mutex. True means that job is filled in and a slot of its domain is taken;
// RunJob must follow, since it gives the slot back.
bool CDeliveryQueue::NextJob(Job& job) {
    const int64_t now = Now();
    while (!timers.empty() && timers.top().due <= now) {
        ready.push_back(timers.top().job);
        timers.pop();
    }
    while (!ready.empty()) {
        Job next = std::move(ready.front());
        ready.pop_front();
        int& running = active[next.domain];
        // A job whose domain is at its limit is set aside, so jobs for other domains behind it are
        // not held up; RunJob brings it back when a slot is freed. A limit below 1 counts as 1, or
        // nothing would run.
        if (running >= std::max(1, limits.maxRelaysPerDomain)) {
            blocked[next.domain].push_back(std::move(next));
            continue;
        }
        ++running;
        job = std::move(next);
        if (!ready.empty()) {
            // More to run now: the next idle worker takes it.
            wake.notify_one();
        }
        return true;
    }
    return false;
}

void CDeliveryQueue::Work() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        Job job;
        if (NextJob(job)) {
            RunJob(job, lock);
            continue;
        }
        if (timers.empty()) {
            wake.wait(lock);
        } else {
            // Due times are in seconds, the wait in milliseconds: a timer 5 seconds away waits
            // 5000, one 300 seconds away only 60000 before the clock is read again. The lower
            // bound covers a timer that has come due since NextJob looked.
            const int64_t waitMs =
                std::clamp<int64_t>((timers.top().due - Now()) * 1000, 1, kMaxIdleWaitMs);
            wake.wait_for(lock, std::chrono::milliseconds(waitMs));
        }
    }
}

// Runs due jobs on the calling thread until NextJob finds none; it never waits for a later timer.
void CDeliveryQueue::RunDue() {
    std::unique_lock<std::mutex> lock(mutex);
    Job job;
    while (!stopping && NextJob(job)) {
        RunJob(job, lock);
    }
}

// Enters and leaves with the mutex held, but releases it around the relay and around Settle. The
// message stays alive meanwhile because the job shares ownership of it.
void CDeliveryQueue::RunJob(const Job& job, std::unique_lock<std::mutex>& lock) {
    Message& message = *job.message;
    const int64_t now = Now();
    std::vector<size_t> picked;
    std::vector<std::string> addresses;
    if (!message.finishing) {
        for (size_t i = 0; i < message.remote.size(); ++i) {
            Recipient& r = message.remote[i];
            // A job only hints that something may be due; the recipient's own state decides. A
            // recipient flushed at 100 and then deferred until 1000 is not picked when its old
            // timer fires at 900.
            if (r.domain == job.domain && !r.running && r.line.nextTry <= now &&
                (r.line.state == RecipientState::kPending ||
                 r.line.state == RecipientState::kDeferred)) {
                r.running = true;
                picked.push_back(i);
                addresses.push_back(r.address);
            }
        }
    }
    if (!picked.empty()) {
        lock.unlock();
        std::vector<RecipientOutcome> outcomes =
            context->relay ? context->relay(message.returnPath, addresses, message.bodyPath)
                           : DeliverRemote(context, message.returnPath, addresses, message.bodyPath,
                                           RemoteTimeouts());
        // Read again because the relay took time: expiry and the next try are reckoned from its
        // end.
        const int64_t after = Now();
        lock.lock();
        const int64_t expiry = message.accepted + limits.lifetime;
        bool deferred = false;
        for (size_t k = 0; k < picked.size(); ++k) {
            Recipient& r = message.remote[picked[k]];
            // Outcomes are matched to addresses by position. A missing one counts as a deferral,
            // so no recipient is taken as delivered without an answer.
            RecipientOutcome outcome =
                k < outcomes.size()
                    ? outcomes[k]
                    : RecipientOutcome{RemoteOutcome::kDeferred, std::string(kNoOutcome)};
            r.running = false;
            r.line.tries += 1;
            r.line.reply = CleanReply(outcome.reply);
            switch (outcome.outcome) {
                case RemoteOutcome::kDelivered:
                    r.line.state = RecipientState::kDelivered;
                    break;
                case RemoteOutcome::kRefused:
                    r.line.state = RecipientState::kRefused;
                    break;
                case RemoteOutcome::kDeferred:
                    // Expiry is checked only after a deferral, so even an overdue recipient gets a
                    // try. With accepted 1000 and lifetime 3600 the expiry is 4600: a deferral at
                    // 4000 with a delay of 900 is set for 4600, not 4900, and one at 4600 or later
                    // gives the recipient up.
                    if (after >= expiry) {
                        r.line.state = RecipientState::kExpired;
                        metrics::Count(metrics::Counter::kDeliveryFailed);  // given up
                    } else {
                        r.line.state = RecipientState::kDeferred;
                        r.line.nextTry =
                            std::min(after + RetryDelayAfter(limits, r.line.tries), expiry);
                        deferred = true;
                    }
                    break;
            }
        }
        if (deferred) {
            int64_t next = expiry;
            for (size_t i : picked) {
                if (message.remote[i].line.state == RecipientState::kDeferred) {
                    next = std::min(next, message.remote[i].line.nextTry);
                }
            }
            PushTimer(next, job);
        }
        // Settle locks the writeLock and then the mutex, so the mutex must be free here. The
        // domain's slot stays taken until Settle returns.
        lock.unlock();
        Settle(job.message);
        lock.lock();
    }
    int& running = active[job.domain];
    --running;
    // Each finished job, even one that picked nothing, frees one slot and brings back one held
    // job, ahead of those already ready.
    auto waiting = blocked.find(job.domain);
    if (waiting != blocked.end() && !waiting->second.empty()) {
        ready.push_front(std::move(waiting->second.front()));
        waiting->second.pop_front();
        if (waiting->second.empty()) {
            blocked.erase(waiting);
        }
        wake.notify_one();
    }
    if (running == 0) {
        active.erase(job.domain);
    }
}

// The caller holds writeLock but not the mutex, which is taken here only while the lines are
// copied, so a slow disk does not stall the queue.
bool CDeliveryQueue::Persist(Message& message, bool durable) {
    RetryState state;
    {
        std::lock_guard<std::mutex> hold(mutex);
        state.accepted = message.accepted;
        state.recipients = message.others;
        for (const Recipient& r : message.remote) {
            // A recipient that was never tried gets no line; the envelope alone says that it is
            // waiting.
            if (r.line.state != RecipientState::kPending || r.line.tries > 0) {
                state.recipients.push_back(r.line);
            }
        }
    }
    std::sort(
        state.recipients.begin(), state.recipients.end(),
        [](const RetryRecipient& a, const RetryRecipient& b) { return a.ordinal < b.ordinal; });
    if (!WriteRetryState(message.statePath, state, durable)) {
        LogEvent("The retry state " + message.statePath +
                     " could not be written: after a restart its recipients are tried again",
                 true);
        return false;
    }
    message.stateOnDisk = true;
    return true;
}

// Runs after each relay, and from Add when a notice is owed or nothing is left to try. Holding
// writeLock makes workers that finish different domains of one message take turns, so the second
// does not repeat a notice the first has made.
void CDeliveryQueue::Settle(const std::shared_ptr<Message>& shared) {
    Message& message = *shared;
    std::unique_lock<std::mutex> writing(message.writeLock);
    std::vector<FailedRecipient> owed;
    bool complete = true;
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (message.finishing) {
            return;
        }
        for (const Recipient& r : message.remote) {
            if (OwesNotice(r.line.state)) {
                FailedRecipient failed;
                failed.ordinal = r.line.ordinal;
                failed.address = r.address;
                failed.reply = r.line.reply;
                failed.expired = r.line.state == RecipientState::kExpired;
                owed.push_back(std::move(failed));
            }
            // An owed recipient counts as finished because it is marked kNoticed below, whether or
            // not the notice could be made.
            complete = complete && (IsFinal(r.line.state) || OwesNotice(r.line.state));
            changed = changed || r.line.tries > 0 || r.line.state != RecipientState::kPending;
        }
    }
    if (!owed.empty()) {
        // Owed before made: a crash in between makes the notice after the
        // restart instead of never.
        Persist(message);
        FailedMessage failed;
        // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is taken.
        failed.envelopeName = message.envelopePath.substr(message.envelopePath.rfind('/') + 1);
        failed.returnPath = message.returnPath;
        failed.bodyPath = message.bodyPath;
        failed.arrival = static_cast<time_t>(message.accepted);
        failed.lifetimeSeconds = limits.lifetime;
        // It says in the event log itself when no notice could be made.
        MakeFailureNotice(context, failed, owed);
        std::lock_guard<std::mutex> hold(mutex);
        for (Recipient& r : message.remote) {
            if (OwesNotice(r.line.state)) {
                r.line.state = RecipientState::kNoticed;
            }
        }
    }
    // Some recipients are still waiting, so the envelope stays. Writing the state now lets a
    // restart keep the tries and retry times reached so far.
    if (!complete) {
        if (changed) {
            Persist(message);
        }
        return;
    }
    // The commit that lets it go comes later, with others; a crash until
    // then must not relay it again. Unsynced: only the commit needs to be
    // durable, and a crash of the whole system meanwhile costs a copy.
    if (changed) {
        Persist(message, /*durable=*/false);
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        // One thread commits at a time. If B and C finish their messages while A is committing,
        // both only add to toCommit, and A takes the two as one batch in its next round.
        message.finishing = true;
        toCommit.push_back(shared);
        if (committing) {
            return;  // the commit in progress takes it next
        }
        committing = true;
    }
    // CommitFinished may lock this same writeLock to persist a message that was not committed, so
    // it must be released first.
    writing.unlock();
    CommitFinished();
}

void CDeliveryQueue::CommitFinished() {
    const SiteContext& site = *context->site;
    for (;;) {
        std::vector<std::shared_ptr<Message>> batch;
        {
            std::lock_guard<std::mutex> hold(mutex);
            batch.swap(toCommit);
            // The check and the reset of committing share one lock, so a message added by Settle
            // is either seen here or finds committing false and is committed by its own thread.
            if (batch.empty()) {
                committing = false;
                return;
            }
        }
        std::vector<FinishedEnvelope> finished;
        for (const std::shared_ptr<Message>& m : batch) {
            finished.push_back(
                {m->envelopePath, m->bodyPath, m->stateOnDisk ? m->statePath : std::string()});
        }
        CPendingSyncs syncs;
        std::vector<std::string> bodies;
        CommitFinishedEnvelopes(site, site.spoolDirectory, std::move(finished), syncs, bodies,
                                true);
        for (const std::shared_ptr<Message>& m : batch) {
            if (platform::PathExistsExactly(m->envelopePath)) {
                // Not committed: a later start must find every recipient done.
                std::lock_guard<std::mutex> writing(m->writeLock);
                Persist(*m);
            }
        }
        std::lock_guard<std::mutex> hold(mutex);
        // Erased only after the commit was tried, so Holds answers true until then; a message
        // whose commit failed leaves the table too.
        for (const std::shared_ptr<Message>& m : batch) {
            messages.erase(m->envelopePath);
        }
    }
}

// Works from the spool files alone, so it needs no queue object and shows only what has reached
// the disk. Envelopes that cannot be read or parsed are left out of the counts too.
std::string DescribeQueue(const std::string& spoolDirectory, int64_t now) {
    std::string out;
    int messages = 0;
    int pendingTotal = 0;
    for (const std::string& name : platform::ListDirectoryNames(spoolDirectory, kEnvelopePattern)) {
        const std::string path = SpoolEntryPath(spoolDirectory, name);
        std::optional<std::string> text = platform::ReadWholeFile(path);
        if (!text) {
            continue;
        }
        std::optional<SpoolEnvelope> envelope = ParseEnvelope(*text);
        if (!envelope) {
            continue;
        }
        const RetryState state = ReadRetryState(RetryStatePathOf(path)).value_or(RetryState());
        int64_t accepted = state.accepted;
        // Without a recorded time the body file's modification time stands in; failing that, now
        // does, which gives an age of "0s".
        if (accepted == 0) {
            accepted = platform::FileModifiedTime(BodyPathOf(path)).value_or(now);
        }
        std::string lines;
        int pending = 0;
        // Stays -1 when no recipient is untried or deferred, and the summary line then names no
        // next try.
        int64_t next = -1;
        for (const EnvelopeRecipient& r : envelope->pending) {
            const RetryRecipient* line = state.Find(r.ordinal);
            if (line != nullptr && IsFinal(line->state)) {
                continue;
            }
            ++pending;
            lines += "    " + r.address + "  ";
            if (line == nullptr || line->tries == 0) {
                lines += "not tried yet";
                next = next < 0 ? now : std::min(next, now);
            } else {
                lines += std::string(RecipientStateName(line->state)) + ", " +
                         std::to_string(line->tries) + (line->tries == 1 ? " try" : " tries");
                if (line->state == RecipientState::kDeferred) {
                    lines += ", next try in " + Duration(line->nextTry - now);
                    next = next < 0 ? line->nextTry : std::min(next, line->nextTry);
                }
                if (!line->reply.empty()) {
                    lines += ": " + line->reply;
                }
            }
            lines += "\n";
        }
        ++messages;
        pendingTotal += pending;
        out += std::string(NameStem(name)) + "  age " + Duration(now - accepted) + "  from <" +
               envelope->returnPath + ">  " + std::to_string(pending) + " pending";
        if (next >= 0) {
            out +=
                "  next try " + (next <= now ? std::string("now") : "in " + Duration(next - now));
        }
        out += "\n" + lines;
    }
    if (messages == 0) {
        return "The queue is empty.\n";
    }
    out += std::to_string(messages) + (messages == 1 ? " message waits, " : " messages wait, ") +
           std::to_string(pendingTotal) +
           (pendingTotal == 1 ? " recipient pending.\n" : " recipients pending.\n");
    return out;
}

// Leaves the request as a file in the spool, so no queue object is needed to make it. Replacing
// the file atomically means a repeated request takes the first one's place and a reader never sees
// half a file.
bool RequestFlush(const std::string& spoolDirectory) {
    return platform::ReplaceFileAtomically(
        SpoolEntryPath(spoolDirectory, std::string(kFlushRequestName)), "flush\r\n",
        kSpoolFileMode);
}
