// No copy of a POP3 password outlives its check. This binary replaces the
// global operator new and delete to see the whole heap: a block freed while
// holding the password, or still holding it once the login is answered, is
// a copy left behind. The test's own copies live on its stack, and the
// passwords are long, so that no string keeps them inline.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "core/sasl.h"
#include "net/tls.h"
#include "platform/wipe.h"
#include "pop3_testutil.h"

namespace {

struct Block {
    Block* prev;
    Block* next;
    size_t size;
    size_t pad;  // keeps the caller's block aligned to 16 bytes
};

Block head{&head, &head, 0, 0};
std::mutex heapLock;  // guards the list of blocks
std::atomic<const char*> secret{nullptr};
std::atomic<int> freedWithSecret{0};

// Reads other threads' blocks. Their last writes came before the reply the
// test waited for, through the socket, which ThreadSanitizer cannot see; so
// this one reading is left uninstrumented, and done by hand, not by memchr.
__attribute__((no_sanitize("thread"))) bool Holds(const Block* block, std::string_view text) {
    const char* bytes = reinterpret_cast<const char*>(block + 1);
    for (size_t at = 0; at + text.size() <= block->size; ++at) {
        size_t n = 0;
        while (n < text.size() && bytes[at + n] == text[n]) {
            ++n;
        }
        if (n == text.size()) {
            return true;
        }
    }
    return false;
}

int LiveBlocksHolding(std::string_view text) {
    std::lock_guard<std::mutex> guard(heapLock);
    int n = 0;
    for (Block* b = head.next; b != &head; b = b->next) {
        n += Holds(b, text) ? 1 : 0;
    }
    return n;
}

constexpr char kPassword[] = "correct-horse-battery-staple-0123456789-abcdefghij";
constexpr char kWrong[] = "wrong-horse-battery-staple-9876543210-zyxwvutsrqpo";

bool Logon(const std::string& user, const std::string& password) {
    return user == "alice" && password == kPassword;
}

// "USER alice" and "PASS <password>", formed on the stack.
struct Login {
    explicit Login(const char* password) {
        std::snprintf(text, sizeof text, "USER alice\r\nPASS %s\r\n", password);
    }
    std::string_view View() const { return text; }
    char text[128];
};

class Pop3Wipe : public pop3test::Pop3Test {
  protected:
    void Watch(const char* password) {
        freedWithSecret = 0;
        secret = password;
    }
    void TearDown() override {
        secret = nullptr;
        Pop3Test::TearDown();
    }
};

TEST_F(Pop3Wipe, AcceptedPasswordLeavesNoCopyOnTheHeap) {
    SetPop3Logon(Logon);
    Watch(kPassword);
    Connect();
    Login login(kPassword);
    ASSERT_TRUE(client.SendAll(login.View(), pop3test::kReplyWaitMs));
    // The reply to the next line comes after the session is done with the
    // PASS line; an empty line, so that reading it overwrites no password.
    Send("\r\n");
    ExpectReply("+OK\r\n+OK\r\n-ERR \r\n");
    EXPECT_EQ(LiveBlocksHolding(kPassword), 0);
    Send("QUIT\r\n");
    ExpectReply("+OK\r\n");
    Finish();
    EXPECT_EQ(freedWithSecret.load(), 0);
    std::memset(login.text, 0, sizeof login.text);
}

TEST_F(Pop3Wipe, RefusedPasswordLeavesNoCopyOnTheHeap) {
    SetPop3Logon(Logon);
    Watch(kWrong);
    Connect();
    Login login(kWrong);
    ASSERT_TRUE(client.SendAll(login.View(), pop3test::kReplyWaitMs));
    ExpectReply("+OK\r\n-ERR\r\n");
    Send("QUIT\r\n");
    ExpectReply("+OK\r\n");
    EXPECT_TRUE(Closed());
    Finish();
    EXPECT_EQ(LiveBlocksHolding(kWrong), 0);
    EXPECT_EQ(freedWithSecret.load(), 0);
    std::memset(login.text, 0, sizeof login.text);
}

// Takes the replies; the session reads nothing through it.
class CRecordingStream : public CByteStream {
  public:
    long Receive(char*, size_t, int) override { return platform::kReceiveClosed; }
    bool SendAll(std::string_view data, int) override {
        sent.append(data);
        return true;
    }
    void CloseGracefully() override {}
    std::string sent;
};

// AUTH PLAIN carries the password in base64, on the command line or on the
// line after the challenge: neither that nor its decoding outlives the check.
TEST_F(Pop3Wipe, AuthPlainLeavesNoCopyOnTheHeap) {
    SetPop3Logon(Logon);
    char encoded[128];
    {
        std::string text = EncodeBase64(std::string("\0alice\0", 7) + kPassword);
        std::snprintf(encoded, sizeof encoded, "%s", text.c_str());
        platform::WipeString(text);
    }
    auto site = std::make_shared<SiteContext>();
    site->mailRoot = (root / "Mail").string();
    site->mailboxTemplate = "%HOME%/MAILBOX";
    site->homeBase = root.string() + "/";
    site->userList = pop3test::MailUsers();
    site->tls = std::make_shared<CTlsServerContext>("unused.crt", "unused.key");
    for (const char* watched :
         {static_cast<const char*>(kPassword), static_cast<const char*>(encoded)}) {
        for (bool initial : {true, false}) {
            SCOPED_TRACE(initial ? "initial response" : "after the challenge");
            Pop3Connection record;
            record.site = site;
            record.tlsActive = true;
            record.deleteList = std::make_unique<CStrArray>();
            CRecordingStream stream;
            CPop3Session session(record, stream);
            Watch(watched);
            char line[160];
            if (initial) {
                std::snprintf(line, sizeof line, "AUTH PLAIN %s\r\n", encoded);
            } else {
                EXPECT_EQ(ExecutePop3Command(session, "AUTH PLAIN\r\n"), Pop3Step::kNextCommand);
                std::snprintf(line, sizeof line, "%s\r\n", encoded);
            }
            EXPECT_EQ(ExecutePop3Command(session, line), Pop3Step::kNextCommand);
            EXPECT_EQ(stream.sent, initial ? "+OK\r\n" : "+ \r\n+OK\r\n");
            std::memset(line, 0, sizeof line);
            EXPECT_EQ(LiveBlocksHolding(watched), 0);
            EXPECT_EQ(freedWithSecret.load(), 0);
            secret = nullptr;
        }
    }
    std::memset(encoded, 0, sizeof encoded);
}

}  // namespace

void* operator new(size_t size) {
    Block* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    block->size = size;
    std::lock_guard<std::mutex> guard(heapLock);
    block->prev = head.prev;
    block->next = &head;
    head.prev->next = block;
    head.prev = block;
    return block + 1;
}

void* operator new[](size_t size) {
    return operator new(size);
}

void operator delete(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    Block* block = static_cast<Block*>(p) - 1;
    if (const char* text = secret.load(); text != nullptr && Holds(block, text)) {
        ++freedWithSecret;
    }
    {
        std::lock_guard<std::mutex> guard(heapLock);
        block->prev->next = block->next;
        block->next->prev = block->prev;
    }
    std::free(block);
}

void operator delete[](void* p) noexcept {
    operator delete(p);
}

void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

void operator delete[](void* p, size_t) noexcept {
    operator delete(p);
}
