#include "pop3d/pop3server.h"

#include <exception>
#include <thread>

#include "platform/wipe.h"
#include "pop3d/pop3commands.h"

namespace {

constexpr std::string_view kGreeting = "+OK POP3 server ready\r\n";
constexpr std::string_view kReplyTooLong = "-ERR \r\n";

bool CarriesPassword(std::string_view line) {
    constexpr std::string_view kPass = "pass";
    if (line.size() < kPass.size()) {
        return false;
    }
    for (size_t i = 0; i < kPass.size(); ++i) {
        if ((line[i] | 0x20) != kPass[i]) {
            return false;
        }
    }
    return true;
}

void Serve(Pop3Connection& record, platform::Socket& socket) {
    record.authenticated = 0;
    record.userName.clear();
    record.deleteList = std::make_unique<CStrArray>();
    CPop3Session session(record, socket);
    if (!session.SendReply(kGreeting)) {
        return;
    }
    CLineReader reader(socket);
    std::string line;
    for (;;) {
        int received = ReceivePop3Line(reader, line, record.waitMs);
        if (received < 0) {
            break;
        }
        if (received == 0) {
            if (!session.SendReply(kReplyTooLong)) {
                break;
            }
            continue;
        }
        int code = ExecutePop3Command(session, line);
        if (CarriesPassword(line)) {
            // No copy of the password outlives its check.
            platform::WipeString(line);
            reader.WipeReturned();
        }
        if (code < 0) {
            break;
        }
    }
}

}  // namespace

void CPop3Server::Start(std::unique_ptr<Pop3Connection> record) {
    Pop3Connection* raw = record.release();
    try {
        std::thread([raw] { Pop3ConnectionThread(std::unique_ptr<Pop3Connection>(raw)); }).detach();
    } catch (const std::exception&) {
        // No thread: the client is dropped rather than left connected.
        platform::Socket(raw->socket).Close();
        delete raw;
    }
}

int Pop3ConnectionThread(std::unique_ptr<Pop3Connection> record) {
    platform::Socket socket(record->socket);
    if (!socket.Valid()) {
        return -1;
    }
    socket.SetNoDelay();
    // However the client paces its bytes, the connection ends here.
    socket.SetDeadline(platform::MonotonicMs() + record->sessionMs);
    try {
        Serve(*record, socket);
    } catch (const std::exception&) {
        // Out of memory inside one session ends that session only.
    }
    socket.CloseGracefully();
    return 1;
}

int ReceivePop3Line(CLineReader& reader, std::string& line, int waitMs) {
    switch (reader.ReadLine(line, waitMs)) {
        case CLineReader::Status::kLine:
            return 1;
        case CLineReader::Status::kTooLong:
            return 0;
        case CLineReader::Status::kClosed:
        case CLineReader::Status::kTimeout:
        case CLineReader::Status::kError:
            break;
    }
    return -1;
}
