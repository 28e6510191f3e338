// Fixtures of the POP3 tests: a temporary home base with a mail root, a
// fake logon, and a client over a real loopback connection to a
// Pop3ConnectionThread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/loginthrottle.h"
#include "core/popbeforesmtp.h"
#include "platform/event.h"
#include "platform/eventlog.h"
#include "platform/net.h"
#include "pop3d/connection.h"
#include "pop3d/pop3commands.h"
#include "pop3d/pop3server.h"

namespace pop3test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A stored message of exactly `size` bytes (at least 20): a header, a blank
// line, body lines of filler and the end line.
inline std::string MessageOfSize(size_t size, char filler = 'x') {
    std::string text = "Subject: t\r\n\r\n";
    std::string end = ".\r\n";
    while (text.size() + end.size() < size) {
        size_t room = size - text.size() - end.size();
        if (room <= 2) {
            text.append(room, filler);
            break;
        }
        size_t n = std::min<size_t>(room - 2, 60);
        text.append(n, filler);
        text += "\r\n";
    }
    return text + end;
}

// A fresh directory of this test process.
inline fs::path MakeTempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern;
    }
    return pattern;
}

// Accounts for the fake logon: name -> password, exactly as PAM would check.
// Only alice and bob receive mail (MailUsers); the others are system accounts
// or names no account should have, with passwords that PAM would accept.
inline const std::map<std::string, std::string>& Accounts() {
    static const std::map<std::string, std::string> accounts = {
        {"alice", "Secret1"}, {"bob", "pw"}, {"..", "dots"}, {"root", "toor"}, {"daemon", "d"}};
    return accounts;
}

inline UserListPtr MailUsers() {
    return std::make_shared<const UserList>(UserList{"alice", "bob"});
}

inline bool FakeLogon(const std::string& user, const std::string& password) {
    auto it = Accounts().find(user);
    return it != Accounts().end() && it->second == password;
}

// Milliseconds a test waits for bytes it expects; only a failing test waits
// this long.
constexpr int kReplyWaitMs = 5000;

class Pop3Test : public ::testing::Test {
  public:
    void SetUp() override {
        root = MakeTempDir("harbor-pop3");
        fs::create_directories(root / "Mail" / "pop3log");
        // Failed logins go to the event log: this test's own.
        ::setenv("HARBOR_SYSTEM_DIR", (root / "system").c_str(), 1);
        SetPop3Logon(FakeLogon);
        registry = std::make_shared<CPopBeforeSmtp>(10);
    }

    void TearDown() override {
        client.Close();
        if (server.joinable()) {
            server.join();
        }
        SetPop3Logon(nullptr);
        ::unsetenv("HARBOR_SYSTEM_DIR");
        fs::remove_all(root);
    }

    fs::path Mailbox(const std::string& user) const { return root / user / "MAILBOX"; }

    void Deliver(const std::string& user, const std::string& name, const std::string& content) {
        fs::create_directories(Mailbox(user));
        WriteFile(Mailbox(user) / name, content);
    }

    std::string PopLog() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(root / "Mail" / "pop3log")) {
            all += ReadFile(entry.path());
        }
        return all;
    }

    std::string EventLog() const { return ReadFile(platform::EventLogPath()); }

    // Connects a client and starts the connection thread; the greeting is
    // read and checked.
    void Connect(int waitMs = 10000) {
        platform::TcpListener listener;
        ASSERT_TRUE(listener.Open(0));
        client = platform::ConnectTcp(
            *platform::Ipv4Address::Parse("127.0.0.1", listener.LocalPort()), kReplyWaitMs);
        ASSERT_TRUE(client.Valid());
        ASSERT_TRUE(platform::WaitForAny({&listener}, kReplyWaitMs).IsSignalled(0));
        auto record = std::make_unique<Pop3Connection>();
        platform::Socket accepted = listener.Accept(&record->peerAddress);
        ASSERT_TRUE(accepted.Valid());
        record->socket = accepted.Release();
        auto site = std::make_shared<SiteContext>();
        site->mailRoot = (root / "Mail").string();
        site->mailboxTemplate = "%HOME%/MAILBOX";
        site->homeBase = root.string() + "/";
        site->userList = MailUsers();
        site->userCount = static_cast<uint32_t>(site->userList->size());
        record->site = site;
        record->popBeforeSmtp = registry;
        record->loginThrottle = throttle;
        record->waitMs = waitMs;
        ended = false;
        server = std::thread([this, r = std::move(record)]() mutable {
            Pop3ConnectionThread(std::move(r));
            ended = true;
        });
        ASSERT_EQ(Read(23), "+OK POP3 server ready\r\n");
    }

    void Send(const std::string& bytes) { ASSERT_TRUE(client.SendAll(bytes, kReplyWaitMs)); }

    // Up to n bytes, fewer when the server closes or stays silent.
    std::string Read(size_t n) {
        std::string got;
        char buffer[65536];
        while (got.size() < n) {
            long r = client.Receive(buffer, std::min(sizeof buffer, n - got.size()), kReplyWaitMs);
            if (r <= 0) {
                break;
            }
            got.append(buffer, static_cast<size_t>(r));
        }
        return got;
    }

    void ExpectReply(const std::string& expected) { EXPECT_EQ(Read(expected.size()), expected); }

    // True when the server has closed the connection and sent nothing more.
    bool Closed() {
        char byte;
        return client.Receive(&byte, 1, kReplyWaitMs) == platform::kReceiveClosed;
    }

    // Waits until the connection thread has ended.
    void Finish() {
        client.Close();
        server.join();
    }

    fs::path root;
    std::shared_ptr<CPopBeforeSmtp> registry;
    std::shared_ptr<CLoginThrottle> throttle;  // none unless a test sets one
    platform::Socket client;
    std::thread server;
    std::atomic<bool> ended{false};  // the connection thread has returned
};

}  // namespace pop3test
