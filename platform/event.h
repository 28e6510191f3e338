// Events and waits on several objects at once.
//
// An Event is manual-reset (stays signalled until Reset) or auto-reset (a
// successful wait consumes the signal, so one waiter wakes per Set). Anything
// with a readable file descriptor (events, directory watches, listeners) is a
// Waitable, so one wait covers all of them. Set, Reset and waits are safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace platform {

class Waitable {
  public:
    virtual ~Waitable() = default;
    // The descriptor that becomes readable when the object is signalled.
    virtual int WaitFd() const = 0;
    // Called after a wait found the object signalled; false when the signal
    // was taken by another waiter meanwhile (the wait then goes on).
    virtual bool Consume() { return true; }
};

class Event : public Waitable {
  public:
    enum class Reset { kManual, kAuto };
    explicit Event(Reset reset = Reset::kAuto, bool initiallySignalled = false);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool Valid() const { return fd_ >= 0; }
    void Set();
    void ResetEvent();
    bool IsSet() const;
    // Waits for this event alone: true when signalled within the time-out.
    bool Wait(int timeoutMs);

    int WaitFd() const override { return fd_; }
    bool Consume() override;

  private:
    int fd_ = -1;
    Reset reset_;
};

// A time-out that never passes.
constexpr int kWaitInfinite = -1;

// What a wait came to: the first signalled object, the time-out, or a
// failure (the last error says which).
struct WaitResult {
    enum class Status { kSignalled, kTimedOut, kFailed };
    Status status = Status::kFailed;
    size_t index = 0;  // for kSignalled, in the order the objects were given

    static WaitResult Signalled(size_t i) { return {Status::kSignalled, i}; }
    static WaitResult TimedOut() { return {Status::kTimedOut, 0}; }
    static WaitResult Failed() { return {Status::kFailed, 0}; }
    bool IsSignalled(size_t i) const { return status == Status::kSignalled && index == i; }
    bool operator==(const WaitResult&) const = default;
};

// Waits until one of the objects is signalled or the time-out (ms, or
// kWaitInfinite) passes.
WaitResult WaitForAny(const std::vector<Waitable*>& objects, int timeoutMs);

// Watches a directory for files that were created (a link made included),
// closed after writing or moved in (inotify). Signalled while changes are pending; Consume takes
// them all and keeps the names they carried until TakeNames, so a reader can look at the files that
// changed instead of listing the whole directory.
class DirectoryWatch : public Waitable {
  public:
    // Names kept between two TakeNames; past it (or when the kernel's own
    // queue overflowed) only "something changed" is known.
    static constexpr size_t kMaxKeptNames = 4096;

    DirectoryWatch() = default;
    ~DirectoryWatch() override;
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    bool Open(const std::string& dir);
    bool Valid() const { return fd_ >= 0; }
    int WaitFd() const override { return fd_; }
    bool Consume() override;
    // The names of the changes consumed since the last call, in order (a
    // name may repeat); false when some were lost, so the whole directory
    // must be looked at.
    bool TakeNames(std::vector<std::string>& names);

  private:
    int fd_ = -1;
    std::vector<std::string> names_;
    bool lost_ = false;
};

void SleepMs(int ms);
// Milliseconds on a clock that never goes back.
int64_t MonotonicMs();

}  // namespace platform
