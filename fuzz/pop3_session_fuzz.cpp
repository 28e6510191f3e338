// A whole POP3 connection on arbitrary client bytes: the greeting, the line
// reader, both states of the command table, the listing taken at login,
// retrieval of a small fixed mailbox and the deletions at QUIT.
//
// The logon seam takes any user name with the password "pw", but only bob
// receives mail, so every other name must be refused at PASS. Checks:
// the server sends whole lines, beginning with its greeting; nothing is
// created outside the home base, and no home but bob's; a message file goes
// only after a DELE.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/popbeforesmtp.h"
#include "fuzz_util.h"
#include "pop3d/connection.h"
#include "pop3d/pop3commands.h"
#include "pop3d/pop3server.h"

namespace {

namespace fs = std::filesystem;

struct Message {
    const char* name;
    std::string_view text;
};

// Stored as the intake leaves them, and two it never would: no end line,
// and nothing at all.
constexpr Message kMailbox[] = {
    {"B0000000001.msg", "Subject: t\r\n\r\nhello\r\n.\r\n"},
    {"B0000000002.msg", "Subject: dots\r\n\r\n.\r\n..x\r\n.\r\nmore\r\n.\r\n"},
    {"b0000000003.MSG", "no end line"},
    {"B0000000004_001.msg", ""},
};

bool FakeLogon(const std::string&, const std::string& password) {
    return password == "pw";
}

struct Setup {
    std::string root = fuzzutil::ScratchDirectory() + "/pop3";
    std::string home = root + "/home";
    std::string mailbox = home + "/bob/MAILBOX";
    std::string mail = root + "/mail";
    Setup() {
        fs::create_directories(mailbox);
        fs::create_directories(mail + "/pop3log");
        for (const Message& m : kMailbox) {
            fuzzutil::WriteFile(mailbox + "/" + m.name, m.text);
        }
        SetPop3Logon(FakeLogon);
        // Refused logins are reported to the event log: a scratch one.
        ::setenv("HARBOR_SYSTEM_DIR", (fuzzutil::ScratchDirectory() + "/system").c_str(), 1);
    }

    std::unique_ptr<Pop3Connection> Record() const {
        auto record = std::make_unique<Pop3Connection>();
        record->peerAddress = *platform::IpAddress::Parse("192.0.2.7");
        auto site = std::make_shared<SiteContext>();
        site->domainName = "example.com";
        site->mailRoot = mail;
        site->mailboxTemplate = "%HOME%/MAILBOX";
        site->homeBase = home + "/";
        site->userList = users;
        site->userCount = 1;
        record->site = site;
        record->popBeforeSmtp = registry;
        // The input and the client's close are there before the session starts;
        // the bound only matters when the machine starves this process.
        record->waitMs = 200;
        return record;
    }

    UserListPtr users = std::make_shared<const UserList>(UserList{"bob"});
    std::shared_ptr<CPopBeforeSmtp> registry = std::make_shared<CPopBeforeSmtp>(10);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<Pop3Connection> record = setup.Record();
    std::string output = fuzzutil::Converse(input, [&](int fd) {
        record->socket = fd;
        Pop3ConnectionThread(std::move(record));
    });

    if (!output.starts_with("+OK POP3 server ready\r\n") || !output.ends_with("\r\n")) {
        fuzzutil::Fail("no greeting, or a reply cut short");
    }
    for (const auto& entry : fs::directory_iterator(setup.root)) {
        if (entry.path() != setup.home && entry.path() != setup.mail) {
            fuzzutil::Fail("a login created something outside the home base");
        }
    }
    bool deleted = false;
    for (const Message& m : kMailbox) {
        std::string path = setup.mailbox + "/" + m.name;
        if (!fs::exists(path)) {
            deleted = true;
            fuzzutil::WriteFile(path, m.text);
        }
    }
    if (deleted) {
        bool anyDele = false;
        for (size_t i = 0; i + 4 <= input.size() && !anyDele; ++i) {
            anyDele = (input[i] | 0x20) == 'd' && (input[i + 1] | 0x20) == 'e' &&
                      (input[i + 2] | 0x20) == 'l' && (input[i + 3] | 0x20) == 'e';
        }
        if (!anyDele) {
            fuzzutil::Fail("a message went without a DELE");
        }
    }
    for (const auto& entry : fs::directory_iterator(setup.home)) {
        if (entry.path().filename() != "bob") {
            fuzzutil::Fail("a name that receives no mail logged in");
        }
    }
    // Whatever the client sent, the log holds whole lines only.
    for (const auto& entry : fs::directory_iterator(setup.mail + "/pop3log")) {
        std::string log = fuzzutil::ReadFile(entry.path());
        size_t lines = 0, breaks = 0;
        for (size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2)) {
            ++lines;
        }
        for (char c : log) {
            breaks += (c == '\r' || c == '\n') ? 1 : 0;
        }
        if (breaks != 2 * lines || !(log.empty() || log.ends_with("\r\n"))) {
            fuzzutil::Fail("a POP3 log line was broken by what the client sent");
        }
    }
    fuzzutil::EmptyDirectory(setup.mail + "/pop3log");
    return 0;
}
