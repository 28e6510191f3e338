// A loopback SMTP client against the connection thread: a temporary mail
// root with its spool and inbound log, a record with accounts, deny lists
// and relay settings, a fake reverse look-up, and one dialogue per call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/popbeforesmtp.h"
#include "core/settings.h"
#include "core/strarray.h"
#include "foundation_testutil.h"
#include "platform/event.h"
#include "platform/net.h"
#include "smtpd/connection.h"
#include "smtpd/session.h"

namespace smtptest {

// The ways the intake writes the spool: unnamed files named once whole, or
// named files with the envelope renamed into place (file systems without
// unnamed files); each with the syncs of a file system that orders nothing,
// or with the one commit of one that commits in order.
struct IntakeWay {
    bool unnamed;
    bool inOrder;
};
inline const IntakeWay kIntakeWays[] = {{true, false}, {false, false}, {true, true}, {false, true}};
inline std::string IntakeWayName(const ::testing::TestParamInfo<IntakeWay>& info) {
    return std::string(info.param.unnamed ? "Unnamed" : "Named") +
           (info.param.inOrder ? "InOrder" : "");
}

// What the fake look-up answers; nothing means "no name".
inline std::optional<std::string> fakeName;
inline int lookups = 0;

inline std::optional<std::string> FakeReverseLookup(const platform::IpAddress&) {
    ++lookups;
    return fakeName;
}

inline uint32_t Address(const char* dotted) {
    return platform::Ipv4Address::Parse(dotted)->address;
}

struct Outcome {
    std::string replies;      // everything the server sent, greeting included
    std::string logLine;      // the inbound log's one line, CR LF included
    std::optional<int> code;  // from the log line: " err=%d ", or 9
};

class CSmtpFixture {
  public:
    CSmtpFixture() {
        mailRoot = temp.Path() + "/Mail";
        spool = mailRoot + "/incoming";
        std::filesystem::create_directories(spool);
        std::filesystem::create_directories(mailRoot + "/inlog");
        site->domainName = "example.com";
        site->hostName = "mx.example.com";
        site->spoolDirectory = spool;
        site->mailRoot = mailRoot;
        site->userList = std::make_shared<const UserList>(UserList{"bob", "carol"});
        site->userCount = 2;
        record.site = site;
        record.messageNumber = 42;
        record.denyIpList = std::make_shared<CStrArray>();
        record.denyHostList = std::make_shared<CStrArray>();
        auto settings = std::make_shared<MailSettings>();
        CidrBlock loopback, tenNet;
        ParseCidr("127.0.0.0/8", loopback);
        ParseCidr("10.0.0.0/8", tenNet);
        settings->relayNets = {loopback, tenNet};
        site->settings = settings;
        record.popBeforeSmtp = std::make_shared<CPopBeforeSmtp>(10);
        record.waitMs = 300;
        fakeName = "client.example.net";
        lookups = 0;
    }

    void DenyIp(const char* entry) {
        auto list = std::make_shared<CStrArray>();
        list->Add(entry);
        record.denyIpList = list;
    }
    void DenyHost(const char* entry) {
        auto list = std::make_shared<CStrArray>();
        list->Add(entry);
        record.denyHostList = list;
    }

    // One live connection: the client's end, and the connection thread.
    class CClient {
      public:
        CClient(CSmtpFixture& fixture, std::optional<const char*> peer, const char* bindTo)
            : fixture(fixture) {
            EXPECT_TRUE(listener.Open(0));
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = Address(bindTo);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(listener.LocalPort());
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

            EXPECT_TRUE(platform::WaitForAny({&listener}, 5000).IsSignalled(0));
            platform::IpAddress accepted;
            platform::Socket connection = listener.Accept(&accepted);
            EXPECT_TRUE(connection.Valid());
            auto copy = std::make_unique<SmtpConnection>(fixture.record);
            copy->socket = connection.Release();
            copy->peerAddress = accepted;
            if (peer) {
                copy->peerAddress = Ip(*peer);
            }
            thread = std::thread([copy = std::move(copy)]() mutable {
                ServeSmtpConnection(std::move(copy), FakeReverseLookup);
            });
        }
        ~CClient() {
            if (thread.joinable()) {
                ::shutdown(fd, SHUT_RDWR);
                thread.join();
            }
            ::close(fd);
        }

        void Send(const std::string& bytes) {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;
                }
                done += static_cast<size_t>(n);
            }
        }
        // Reads until what was received ends with `suffix`, or the close.
        std::string ReadUntil(const std::string& suffix) {
            char buffer[4096];
            while (!received.ends_with(suffix)) {
                pollfd p{fd, POLLIN, 0};
                // A bound against a hung server, far above any wait of the record.
                if (::poll(&p, 1, 10000) <= 0) {
                    ADD_FAILURE() << "no reply from the server";
                    break;
                }
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                received.append(buffer, static_cast<size_t>(n));
            }
            return received;
        }
        // Optionally closes the sending side, reads to the server's close and
        // collects the log line.
        Outcome Finish(bool closeAfter = false) {
            if (closeAfter) {
                ::shutdown(fd, SHUT_WR);
            }
            Outcome outcome;
            // No suffix can follow the close, so this reads to the end.
            outcome.replies = ReadUntil(std::string(1, '\0') + "end");
            thread.join();
            outcome.logLine = fixture.ReadLogLine();
            outcome.code = CodeOf(outcome.logLine);
            return outcome;
        }

      private:
        CSmtpFixture& fixture;
        platform::TcpListener listener;
        int fd = -1;
        std::thread thread;
        std::string received;
    };

    std::unique_ptr<CClient> Connect(std::optional<const char*> peer = {},
                                     const char* bindTo = "127.0.0.1") {
        return std::make_unique<CClient>(*this, peer, bindTo);
    }

    // Sends each segment in turn (a short pause between, so they arrive
    // apart) and reads until the server closes. `peer` is what the record
    // claims the client is; `bindTo` is the loopback address the client
    // really connects from.
    Outcome Talk(const std::vector<std::string>& segments, std::optional<const char*> peer = {},
                 const char* bindTo = "127.0.0.1", bool closeAfter = false) {
        auto client = Connect(peer, bindTo);
        for (size_t i = 0; i < segments.size(); ++i) {
            if (i > 0) {
                platform::SleepMs(20);
            }
            client->Send(segments[i]);
        }
        return client->Finish(closeAfter);
    }

    std::string File(const std::string& name) const { return ReadTextFile(spool + "/" + name); }
    bool Exists(const std::string& name) const {
        return std::filesystem::exists(spool + "/" + name);
    }
    std::vector<std::string> SpoolNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(spool)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    CTempDir temp;
    std::string mailRoot;
    std::string spool;
    // The record's site; a test may change it before it connects.
    std::shared_ptr<SiteContext> site = std::make_shared<SiteContext>();
    SmtpConnection record;

    std::string ReadLogLine() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(mailRoot + "/inlog")) {
            all += ReadTextFile(entry.path().string());
            std::filesystem::remove(entry.path());
        }
        return all;
    }

  private:
    // " err=%d " after the client's address, or nothing for QUIT.
    static std::optional<int> CodeOf(const std::string& logLine) {
        size_t stamp = logLine.find("] ");
        if (!logLine.starts_with("<B") || stamp == std::string::npos) {
            return std::nullopt;
        }
        size_t afterAddress = logLine.find(' ', stamp + 2);
        if (afterAddress == std::string::npos) {
            return std::nullopt;
        }
        if (logLine.compare(afterAddress, 5, " err=") != 0) {
            return 9;
        }
        return std::stoi(logLine.substr(afterAddress + 5));
    }
};

}  // namespace smtptest
