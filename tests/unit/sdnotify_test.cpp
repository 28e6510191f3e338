// The notification protocol against a socket in systemd's place: what
// arrives, and each way the socket named in $NOTIFY_SOCKET can be unusable.
#include "platform/sdnotify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation_testutil.h"
#include "platform/error.h"

namespace {

// A datagram socket bound to a path, or to an abstract name ("@..."), as
// systemd binds its own.
class CManagerSocket {
  public:
    // The name must not be empty and must fit sun_path, as it is copied without a length check. A
    // failed bind is kept in bound_ for the test to assert on, since a fatal gtest assertion
    // cannot be used in a constructor.
    explicit CManagerSocket(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        // On Linux a leading NUL puts the name in the abstract namespace, where each byte within
        // the address length counts. The length below therefore ends with the name and not with
        // sun_path.
        if (name[0] == '@') {
            addr.sun_path[0] = '\0';
        }
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
    }
    // Closing frees an abstract name, but a socket bound to a path leaves its file behind.
    ~CManagerSocket() { ::close(fd_); }
    bool Bound() const { return bound_; }
    // The next datagram, or "" when none waits.
    std::string Take() {
        char buffer[4096];
        // MSG_DONTWAIT makes an empty queue return -1 at once, so a lost message fails a
        // comparison and does not block the test.
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

class Notify : public ::testing::Test {
  protected:
    // Runs after a fatal assertion too, so the variable does not leak into the next test.
    void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
    void Name(const std::string& name) { ::setenv("NOTIFY_SOCKET", name.c_str(), 1); }
};

TEST_F(Notify, OneDatagramToAPathOrAnAbstractName) {
    CTempDir dir;
    // An abstract name is outside the temporary directory, so the process id keeps parallel runs
    // apart.
    const std::string names[] = {dir.File("notify"),
                                 "@harbor-sdnotify-test-" + std::to_string(::getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        CManagerSocket manager(name);
        ASSERT_TRUE(manager.Bound());
        Name(name);
        // Both messages are sent before either is read, which shows that they stay separate and in
        // order.
        ASSERT_TRUE(platform::NotifyServiceManager("READY=1\nSTATUS=Running"));
        ASSERT_TRUE(platform::NotifyServiceManager("STOPPING=1"));
        EXPECT_EQ(manager.Take(), "READY=1\nSTATUS=Running");
        EXPECT_EQ(manager.Take(), "STOPPING=1");
        EXPECT_EQ(manager.Take(), "");
    }
}

TEST_F(Notify, AnUnusableSocketIsAnErrorNotAHang) {
    CTempDir dir;
    // A path needs room for its closing NUL, so one that fills sun_path is already too long. An
    // abstract name needs none and may fill it; its row is one byte longer.
    struct Case {
        const char* label;
        std::string name;  // empty: unset
        uint32_t error;    // 0: any failure of the send
    } cases[] = {
        {"unset", "", platform::kErrorFailedServiceControllerConnect},
        {"relative path", "run/notify", platform::kErrorInvalidParameter},
        {"path one past the address", "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x'),
         platform::kErrorFilenameTooLong},
        {"abstract name one past the address",
         "@" + std::string(sizeof(sockaddr_un::sun_path), 'x'), platform::kErrorFilenameTooLong},
        {"nobody listening", dir.File("gone"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.name.empty()) {
            ::unsetenv("NOTIFY_SOCKET");
        } else {
            Name(c.name);
        }
        // Cleared so that a code left by the previous row cannot pass for this one's.
        platform::SetLastError(0);
        EXPECT_FALSE(platform::NotifyServiceManager("READY=1"));
        if (c.error != 0) {
            EXPECT_EQ(platform::GetLastError(), c.error);
        } else {
            EXPECT_NE(platform::GetLastError(), 0u);
        }
    }
    // The longest names that fit are taken.
    std::string longest = "@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'y');
    // "@" and size - 1 letters fill sun_path to its last byte, one less than the refused row.
    CManagerSocket manager(longest);
    ASSERT_TRUE(manager.Bound());
    Name(longest);
    EXPECT_TRUE(platform::NotifyServiceManager("READY=1"));
    EXPECT_EQ(manager.Take(), "READY=1");
}

}  // namespace
