#include "core/spool.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/address.h"
#include "platform/files.h"
#include "platform/pathprobe.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kDoneKey = "Done: ";
constexpr std::string_view kReturnPathKey = "Return-path: ";
constexpr std::string_view kRecipientKey = "Recipient: ";
// "B" and ten digits begin every numbered name.
constexpr size_t kNumberedPrefix = 11;

std::string_view Extension(SpoolFile kind) {
    switch (kind) {
        case SpoolFile::kBody:
            return "MSG";
        case SpoolFile::kEnvelope:
            return "RCP";
        case SpoolFile::kRetryState:
            return "RTY";
        case SpoolFile::kTemporary:
            break;
    }
    return "tmp";
}

std::string WithoutTrailingSlash(const std::string& directory) {
    return (!directory.empty() && directory.back() == '/')
               ? directory.substr(0, directory.size() - 1)
               : directory;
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

// Splits off the progress line; a malformed count is taken as nothing done.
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

// Removing an envelope frees its data, which may wait for the disk (a
// discard): several at once keep the spool's throughput from being bounded
// by one removal after another.
constexpr size_t kRemovalThreads = 4;
constexpr size_t kMinRemovalsPerThread = 8;

// Removes each envelope; for each one removed, its body joins `bodies`.
void RemoveEnvelopes(const std::vector<FinishedEnvelope>& finished,
                     std::vector<std::string>& bodies) {
    std::vector<char> removed(finished.size(), 0);
    std::atomic<size_t> next{0};
    auto removeSome = [&] {
        for (size_t i; (i = next.fetch_add(1)) < finished.size();) {
            removed[i] = platform::DeleteFile(finished[i].envelope) ? 1 : 0;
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
            bodies.push_back(finished[i].body);
            if (!finished[i].state.empty()) {
                bodies.push_back(finished[i].state);
            }
        }
    }
}

// The counter must be durable past every number whose envelope is about to
// leave the spool: a restart counts past the names in the spool only.
bool CounterDurablePast(const SiteContext& site, const std::vector<FinishedEnvelope>& finished) {
    int32_t highest = 0;
    for (const FinishedEnvelope& entry : finished) {
        highest = std::max(highest, NumberOfName(entry.envelope));
    }
    return highest == 0 || site.syncMessageNumber == nullptr || site.syncMessageNumber(highest);
}

// One fsync of a directory at a time, serving every caller whose change
// came before it began: the sessions' envelopes share the spool's syncs. On
// ext4 without a journal the fsync holds the directory's lock, so one per
// envelope would also hold up every other session's link into the spool.
class CDirectorySyncGroup {
  public:
    // True once a sync that began after this call succeeded.
    bool Sync(const std::string& directory) {
        std::unique_lock<std::mutex> hold(lock);
        const uint64_t mine = ++requested;
        while (synced < mine) {
            if (syncing) {
                done.wait(hold);
                continue;
            }
            // This caller syncs for itself and for every change made meanwhile.
            syncing = true;
            const uint64_t covers = requested;
            hold.unlock();
            const bool ok = platform::SyncDirectory(directory);
            hold.lock();
            syncing = false;
            if (ok) {
                synced = std::max(synced, covers);
            }
            done.notify_all();
            if (!ok) {
                // The others waiting try a sync of their own.
                return false;
            }
        }
        return true;
    }

  private:
    std::mutex lock;
    std::condition_variable done;
    uint64_t requested = 0;  // guarded by lock: changes made so far
    uint64_t synced = 0;     // guarded by lock: changes known durable
    bool syncing = false;    // guarded by lock
};

bool SyncSpoolDirectory(const std::string& directory) {
    static std::mutex groupsLock;
    // Never destroyed: connection threads may sync until the process ends.
    static auto* groups = new std::map<std::string, CDirectorySyncGroup>;
    CDirectorySyncGroup* group;
    {
        std::lock_guard<std::mutex> hold(groupsLock);
        group = &(*groups)[directory];
    }
    return group->Sync(directory);
}

void DeleteAll(std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        platform::DeleteFile(path);
    }
    paths.clear();
}

}  // namespace

std::string SpoolFileName(int32_t number, SpoolFile kind) {
    char name[32];
    std::snprintf(name, sizeof name, "B%010d.", number);
    std::string result = name;
    result += Extension(kind);
    return result;
}

std::string SpoolFilePath(const std::string& directory, int32_t number, SpoolFile kind) {
    return WithoutTrailingSlash(directory) + "/" + SpoolFileName(number, kind);
}

std::string SpoolEntryPath(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

int32_t NumberOfName(std::string_view name) {
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    if (name.size() < kNumberedPrefix || (name[0] != 'B' && name[0] != 'b')) {
        return 0;
    }
    int32_t number = 0;
    auto [ptr, ec] = std::from_chars(name.data() + 1, name.data() + kNumberedPrefix, number);
    return ec == std::errc() && ptr == name.data() + kNumberedPrefix ? number : 0;
}

std::string_view NameStem(std::string_view name) {
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    return name.substr(0, name.rfind('.'));
}

bool SpoolNumberTaken(const std::string& directory, int32_t number) {
    return platform::PathExistsExactly(SpoolFilePath(directory, number, SpoolFile::kBody)) ||
           platform::PathExistsExactly(SpoolFilePath(directory, number, SpoolFile::kEnvelope));
}

std::string BodyPathOf(const std::string& envelopePath) {
    // Resolved once, so no recipient needs a listing to find "B...msg" as
    // the inbound side's "B...MSG".
    const bool upper = !envelopePath.empty() && envelopePath.back() == 'P';
    const std::string bodyName = ReplaceExtension(envelopePath, upper ? ".MSG" : ".msg");
    return platform::ResolveExistingName(bodyName).value_or(bodyName);
}

std::string MessageId(int32_t number, std::string_view hostName) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010d", number);
    std::string id = "<B";
    id += digits;
    id += "@";
    id += hostName;
    id += ">";
    return id;
}

std::string FormatEnvelope(int32_t number, std::string_view hostName,
                           const std::string* reversePath,
                           std::span<const std::string> recipients) {
    std::string text;
    text.reserve(128 + recipients.size() * 64);
    text += "Message-ID: ";
    text += MessageId(number, hostName);
    text += kCrLf;
    text += kReturnPathKey;
    if (reversePath != nullptr) {
        text += *reversePath;
    }
    text += kCrLf;
    for (const std::string& recipient : recipients) {
        text += kRecipientKey;
        text += recipient;
        text += kCrLf;
    }
    return text;
}

bool WriteEnvelopeFile(const std::string& spoolDirectory, int32_t number, std::string_view text,
                       EnvelopeSync sync) {
    const std::string directory = WithoutTrailingSlash(spoolDirectory);
    const std::string final = SpoolFilePath(directory, number, SpoolFile::kEnvelope);
    platform::File file;
    bool ok;
    if (file.OpenUnnamed(directory, kSpoolFileMode)) {
        // Named only once whole, so no scan sees a part of it; synced after
        // the link, which the file's own sync makes durable.
        bool linked = file.Write(text) && file.LinkAs(final);
        ok = linked && file.Sync();
        ok = file.Close() && ok;
        if (!ok) {
            if (linked) {
                platform::DeleteFile(final);
            }
            return false;
        }
        if (sync == EnvelopeSync::kInOrder) {
            return true;
        }
    } else {
        // The rename comes after the file's sync: only the directory's
        // commits it.
        std::string temporary = SpoolFilePath(directory, number, SpoolFile::kTemporary);
        if (!file.Open(temporary, platform::File::Mode::kCreateAlways, kSpoolFileMode)) {
            return false;
        }
        ok = file.Write(text) && file.Sync();
        ok = file.Close() && ok;
        if (!ok || !platform::RenameFile(temporary, final)) {
            platform::DeleteFile(temporary);
            return false;
        }
    }
    if (!SyncSpoolDirectory(directory)) {
        // Not known to survive a crash, so not accepted; the client retries.
        platform::DeleteFile(final);
        return false;
    }
    return true;
}

std::optional<SpoolEnvelope> ParseEnvelope(std::string_view text) {
    SpoolEnvelope envelope;
    envelope.original = text;
    const int done = TakeDoneCount(envelope.original);
    std::optional<size_t> next =
        GetFieldValue(envelope.original, kReturnPathKey, envelope.returnPath);
    if (!next) {
        return std::nullopt;
    }
    std::string_view rest = envelope.original.substr(*next);
    std::string address;
    for (int ordinal = 1; (next = GetFieldValue(rest, kRecipientKey, address)); ++ordinal) {
        rest.remove_prefix(*next);
        if (ordinal > done) {
            envelope.pending.push_back({ordinal, address});
        }
    }
    return envelope;
}

bool RecordProgress(const std::string& path, std::string_view original, int done) {
    std::string text(kDoneKey);
    text.append(std::to_string(done));
    text.append(kCrLf);
    text.append(original);
    return platform::ReplaceFileAtomically(path, text, kSpoolFileMode);
}

namespace {

constexpr std::string_view kAcceptedKey = "Accepted: ";

struct StateName {
    RecipientState state;
    const char* name;
};
constexpr StateName kStateNames[] = {
    {RecipientState::kPending, "pending"},   {RecipientState::kDelivered, "delivered"},
    {RecipientState::kDeferred, "deferred"}, {RecipientState::kRefused, "refused"},
    {RecipientState::kExpired, "expired"},   {RecipientState::kNoticed, "noticed"},
};

template <typename T>
bool TakeNumber(std::string_view& text, T& value) {
    size_t end = text.find(' ');
    std::string_view digits = text.substr(0, end);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
        return false;
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return true;
}

std::optional<RetryRecipient> ParseRetryLine(std::string_view line) {
    RetryRecipient r;
    if (!TakeNumber(line, r.ordinal) || r.ordinal < 1) {
        return std::nullopt;
    }
    size_t end = line.find(' ');
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    bool known = false;
    for (const StateName& entry : kStateNames) {
        if (word == entry.name) {
            r.state = entry.state;
            known = true;
        }
    }
    if (!known || !TakeNumber(line, r.tries) || !TakeNumber(line, r.nextTry) || r.tries < 0) {
        return std::nullopt;
    }
    r.reply = std::string(line);
    return r;
}

}  // namespace

const RetryRecipient* RetryState::Find(int ordinal) const {
    for (const RetryRecipient& r : recipients) {
        if (r.ordinal == ordinal) {
            return &r;
        }
    }
    return nullptr;
}

const char* RecipientStateName(RecipientState state) {
    for (const StateName& entry : kStateNames) {
        if (entry.state == state) {
            return entry.name;
        }
    }
    return "pending";
}

std::string CleanReply(std::string_view reply) {
    std::string clean;
    clean.reserve(std::min(reply.size(), kMaxRetryReply));
    for (char c : reply) {
        const unsigned char u = static_cast<unsigned char>(c);
        const char put = (u < 0x20 || u == 0x7F) ? ' ' : c;
        if (put == ' ' && (clean.empty() || clean.back() == ' ')) {
            continue;
        }
        if (clean.size() == kMaxRetryReply) {
            break;
        }
        clean += put;
    }
    while (!clean.empty() && clean.back() == ' ') {
        clean.pop_back();
    }
    return clean;
}

std::string FormatRetryState(const RetryState& state) {
    std::string text(kAcceptedKey);
    text += std::to_string(state.accepted);
    text += kCrLf;
    for (const RetryRecipient& r : state.recipients) {
        text += kRecipientKey;
        text += std::to_string(r.ordinal) + " " + RecipientStateName(r.state) + " " +
                std::to_string(r.tries) + " " + std::to_string(r.nextTry) + " " +
                CleanReply(r.reply);
        text += kCrLf;
    }
    return text;
}

RetryState ParseRetryState(std::string_view text) {
    RetryState state;
    while (!text.empty()) {
        size_t end = text.find(kCrLf);
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + kCrLf.size());
        if (line.substr(0, kAcceptedKey.size()) == kAcceptedKey) {
            line.remove_prefix(kAcceptedKey.size());
            int64_t accepted = 0;
            if (TakeNumber(line, accepted) && accepted > 0) {
                state.accepted = accepted;
            }
        } else if (line.substr(0, kRecipientKey.size()) == kRecipientKey) {
            if (auto r = ParseRetryLine(line.substr(kRecipientKey.size()))) {
                state.recipients.push_back(std::move(*r));
            }
        }
    }
    return state;
}

std::string RetryStatePathOf(const std::string& envelopePath) {
    const bool upper = !envelopePath.empty() && envelopePath.back() == 'P';
    return ReplaceExtension(envelopePath, upper ? ".RTY" : ".rty");
}

std::optional<RetryState> ReadRetryState(const std::string& path) {
    // Exactly as named: a missing state is the common case, and a listing
    // of a large spool for it would cost more than the read.
    if (!platform::PathExistsExactly(path)) {
        return std::nullopt;
    }
    std::optional<std::string> text = platform::ReadWholeFile(path);
    if (!text) {
        return std::nullopt;
    }
    return ParseRetryState(*text);
}

bool WriteRetryState(const std::string& path, const RetryState& state, bool durable) {
    const std::string text = FormatRetryState(state);
    return durable ? platform::ReplaceFileAtomically(path, text, kSpoolFileMode)
                   : platform::ReplaceFileAtomicallyUnsynced(path, text, kSpoolFileMode);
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

int32_t HighestNumberIn(const std::string& directory) {
    int32_t highest = 0;
    // Names alone: a start with a large spool or mailbox stats no file.
    for (const std::string& name : platform::ListDirectoryNames(directory, "b*")) {
        highest = std::max(highest, NumberOfName(name));
    }
    return highest;
}

int32_t HighestNumberInMailboxes(const SiteContext& site) {
    int32_t highest = 0;
    if (site.userList == nullptr) {
        return highest;
    }
    // Only accounts' mailboxes get mail; one listing each.
    for (const std::string& user : *site.userList) {
        highest = std::max(highest, HighestNumberIn(MailboxOfAccount(site, user)));
    }
    return highest;
}

int32_t HighestNumberInUse(const SiteContext& site) {
    return std::max(HighestNumberIn(site.spoolDirectory), HighestNumberInMailboxes(site));
}

SpoolAtStart TidySpoolAtStart(const std::string& spoolDirectory) {
    constexpr std::string_view kPatterns[] = {kTemporaryPattern, kEnvelopePattern, kBodyPattern,
                                              kRetryStatePattern};
    std::vector<std::vector<std::string>> listed =
        platform::ListDirectoryNames(spoolDirectory, kPatterns);
    SpoolAtStart found;
    // Every name the spool's files take is in one of these.
    for (const std::vector<std::string>& group : listed) {
        for (const std::string& name : group) {
            found.highestNumber = std::max(found.highestNumber, NumberOfName(name));
        }
    }
    for (const std::string& name : listed[0]) {
        found.removed += platform::DeleteFile(SpoolEntryPath(spoolDirectory, name)) ? 1 : 0;
    }
    // The envelopes' stems, case ignored: a body is looked up in memory.
    std::unordered_set<std::string> envelopes;
    for (const std::string& name : listed[1]) {
        envelopes.insert(AsciiLowered(NameStem(name)));
    }
    for (size_t group : {2, 3}) {
        for (const std::string& name : listed[group]) {
            // The listing spoke for every envelope; a probe of the two
            // usual spellings keeps a body whose envelope is no regular
            // file, without a scan of the spool for each leftover.
            if (envelopes.count(AsciiLowered(NameStem(name))) == 0 &&
                !platform::PathExistsExactly(
                    SpoolEntryPath(spoolDirectory, ReplaceExtension(name, ".RCP"))) &&
                !platform::PathExistsExactly(
                    SpoolEntryPath(spoolDirectory, ReplaceExtension(name, ".rcp")))) {
                found.removed += platform::DeleteFile(SpoolEntryPath(spoolDirectory, name)) ? 1 : 0;
            }
        }
    }
    if (found.removed > 0) {
        platform::SyncDirectory(spoolDirectory);
    }
    found.envelopes = std::move(listed[1]);
    return found;
}

int RemoveIntakeLeftovers(const std::string& spoolDirectory) {
    return TidySpoolAtStart(spoolDirectory).removed;
}

void CommitFinishedEnvelopes(const SiteContext& site, const std::string& spoolDirectory,
                             std::vector<FinishedEnvelope> finished, CPendingSyncs& syncs,
                             std::vector<std::string>& bodies, bool finish) {
    // A file system that commits in order keeps the order itself: no
    // removal reaches the disk before the deliveries and removals made
    // before it, so no sync stands between them.
    const bool inOrder = site.spoolCommitsInOrder;
    if (!bodies.empty() && !inOrder) {
        // The envelopes removed before: this sync makes their removal durable.
        syncs.Add(spoolDirectory);
    }
    if (CounterDurablePast(site, finished) && syncs.SyncAll()) {
        DeleteAll(bodies);
        RemoveEnvelopes(finished, bodies);
        if (inOrder) {
            DeleteAll(bodies);
        }
    }
    // A body whose envelope's removal is not known to be durable stays; the
    // next start removes it.
    if (finish && !bodies.empty() && platform::SyncDirectory(spoolDirectory)) {
        DeleteAll(bodies);
    }
}
