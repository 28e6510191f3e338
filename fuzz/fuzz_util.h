// Shared pieces of the fuzz targets: a scratch directory per process on a
// memory file system (the intake and delivery sync every file they make),
// and a fake client that feeds a session its input over a socketpair while
// draining everything the session sends, so no send ever waits.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace fuzzutil {

namespace fs = std::filesystem;

// A fresh directory, removed when the process exits normally.
inline const std::string& ScratchDirectory() {
    static const std::string path = [] {
        const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/harbor-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        static std::string removeAtExit;
        removeAtExit = pattern;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(removeAtExit, ignored);
        });
        return pattern;
    }();
    return path;
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Removes everything inside `directory` but the directory itself.
inline void EmptyDirectory(const fs::path& directory) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(directory, ignored)) {
        fs::remove_all(entry.path(), ignored);
    }
}

// Hard failure with a message: libFuzzer keeps the input that caused it.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

// Runs `serve` on the server end of a socketpair (it owns and closes the
// descriptor) while a thread writes `input` to the client end, closes its
// sending side, and reads until the server closes. What the server sent.
template <typename Serve>
std::string Converse(std::string_view input, Serve serve) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    // Room for a whole input and its replies, so both sides send in a few
    // calls (root may pass the system's cap; others get what it allows).
    for (int fd : fds) {
        int bytes = 4 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        }
    }
    // As much of the input as the socket takes is there before the session
    // starts, so no read of the session ever depends on this thread being
    // scheduled in time.
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = ::send(fds[1], input.data() + written, input.size() - written,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    bool sending = written < input.size();
    if (!sending) {
        ::shutdown(fds[1], SHUT_WR);
    }
    std::string output;
    std::thread client([fd = fds[1], input, &output, written, sending]() mutable {
        char buffer[16384];
        for (;;) {
            pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = ::send(fd, input.data() + written, input.size() - written,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    written += static_cast<size_t>(n);
                }
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                    ::shutdown(fd, SHUT_WR);
                    sending = false;
                }
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    output.append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    break;
                }
            }
        }
        ::close(fd);
    });
    serve(fds[0]);
    client.join();
    return output;
}

// Splits `text` into CR LF lines; false when bytes follow the last CR LF.
template <typename Each>
bool ForEachLine(std::string_view text, Each each) {
    while (!text.empty()) {
        size_t end = text.find("\r\n");
        if (end == std::string_view::npos) {
            return false;
        }
        each(text.substr(0, end + 2));
        text.remove_prefix(end + 2);
    }
    return true;
}

}  // namespace fuzzutil
