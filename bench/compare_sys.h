// The operating-system calls of the benchmark clients, kept in one place:
// TCP connections over IPv4 with bounded waits, directory watches that name
// the files which appeared, and whole-file reads and writes.
//
// The clients measure Harbor and its peers alike, so they do not go through
// Harbor's own platform layer: a cost or a fault there must not move the
// figures of both sides.
//
// Thread safety: a CConnection or CDirectoryWatch belongs to one thread at a
// time; the free functions are safe from any thread.
// Errors: results say failure (false, -1, nothing); nothing throws.
// Limits: IPv4 only; a watch covers at most kMaxWatchedDirectories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// Results of CConnection::Receive besides a byte count.
constexpr long kReceiveClosed = 0;
constexpr long kReceiveError = -1;
constexpr long kReceiveTimeout = -2;

// A non-blocking TCP connection. Move-only; closes on destruction.
class CConnection {
  public:
    CConnection() = default;
    ~CConnection();
    CConnection(CConnection&& other) noexcept;
    CConnection& operator=(CConnection&& other) noexcept;
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Connects to a dotted-quad address within timeoutMs; Nagle off, so each
    // command leaves at once as a mail client's does.
    bool Connect(const std::string& host, int port, int timeoutMs);
    bool Valid() const { return fd >= 0; }
    // What is pending, up to n bytes, waiting at most timeoutMs for the
    // first byte: a count, kReceiveClosed, kReceiveError or kReceiveTimeout.
    long Receive(char* buffer, size_t n, int timeoutMs);
    // Every byte, each wait for room bounded by timeoutMs.
    bool SendAll(std::string_view data, int timeoutMs);
    void Close();

  private:
    int fd = -1;
};

// Directories in one watch: the load uses four users; the rest is spare.
constexpr size_t kMaxWatchedDirectories = 64;

struct SAppeared {
    size_t directory = 0;  // index into the list given to Open
    std::string name;
};

// Files created, closed after writing, or moved or linked into watched
// directories (inotify). A name may be reported more than once.
class CDirectoryWatch {
  public:
    CDirectoryWatch() = default;
    ~CDirectoryWatch();
    CDirectoryWatch(const CDirectoryWatch&) = delete;
    CDirectoryWatch& operator=(const CDirectoryWatch&) = delete;

    bool Open(const std::vector<std::string>& directories);
    // Names that appeared, waiting at most timeoutMs for the first; empty
    // on a time-out or an error.
    std::vector<SAppeared> Next(int timeoutMs);

  private:
    int fd = -1;
    std::vector<std::pair<int, size_t>> watches;  // watch descriptor, directory index
};

// Raises the soft (and if need be the hard) limit of open descriptors.
bool RaiseOpenFileLimit(long wanted);
std::optional<std::string> ReadWholeFile(const std::string& path);
// Creates (or replaces) the file with the given mode; not synced.
bool WriteWholeFile(const std::string& path, std::string_view data, unsigned mode);
bool RemoveFile(const std::string& path);
// Creates the directory and its missing parents.
bool MakeDirectories(const std::string& path, unsigned mode);
bool FileExists(const std::string& path);
// Entries of a directory whose names end in `suffix` (ASCII case ignored;
// empty: every name not beginning with a dot); -1 when it cannot be read.
long CountFiles(const std::string& dir, const std::string& suffix);

}  // namespace bench
