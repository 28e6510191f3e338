// POP3 dialogues over a real loopback connection: client lines and the exact
// bytes the server answers, one transcript per case.
#include <functional>
#include <vector>

#include "pop3_testutil.h"

namespace {

using pop3test::Pop3Test;

// Compared with expect as text, so it must be something the server would not answer.
constexpr const char* kClosed = "<closed>";

struct Step {
    // Empty: nothing is sent, and the step just looks at what the server does next.
    std::string send;
    std::string expect;  // kClosed: the server ends the connection
};

struct DialogueCase {
    const char* label;
    // When false the case starts without any mailbox for alice.
    bool aliceMailbox;  // B0000000007.msg (120 bytes), B0000000009_001.msg (300)
    std::vector<Step> steps;
    // May be empty. Called when the connection is finished but before the homes are removed, so it
    // can look at files and at the log.
    std::function<void(Pop3Test&)> after;
};

const Step kUserAlice{"USER alice\r\n", "+OK\r\n"};
const Step kPassAlice{"PASS Secret1\r\n", "+OK\r\n"};

// The length counts the CR LF, as the server's limit does: for 1024, "LIST 1" gets 1016 blanks to
// make 1022 characters, then the two line end bytes. That line is answered and one of 1025 is
// refused. The command itself must be shorter than the length asked for, or resize would cut it.
std::string Padded(const std::string& command, size_t lengthWithCrLf) {
    std::string line = command;
    line.resize(lengthWithCrLf - 2, ' ');
    return line + "\r\n";
}

// Replies are compared byte for byte, the wording of the UIDL line and the blank in "-ERR "
// included: that form refuses a command, a bare "-ERR" a login. The 100000 byte line must give one
// refusal, with the STAT behind it still answered, so the rest of an over-long line is skipped and
// not read as further commands. "ST" followed by "AT" and a whole LIST shows that lines are put
// together from what arrives, however it is divided.
std::vector<DialogueCase> Cases() {
    // RETR is expected to give this back unchanged after its +OK, with no closing dot line added
    // by the test: the stored text already ends with one.
    const std::string message7 = pop3test::MessageOfSize(120);
    return {
        {"refusals before login keep the connection open",
         true,
         {{"STAT\r\n", "-ERR \r\n"},
          {"NOOP\r\n", "-ERR \r\n"},
          {"RSET\r\n", "-ERR \r\n"},
          {"\r\n", "-ERR \r\n"},
          {"USER\r\n", "-ERR \r\n"},
          {"USER \r\n", "-ERR \r\n"},
          {"RETR 1\r\n", "-ERR \r\n"},
          kUserAlice,
          kPassAlice,
          {"STAT\r\n", "+OK 2 420\r\n"}}},
        {"PASS before USER is refused, and the connection stays for another try",
         false,
         {{"PASS Secret1\r\n", "-ERR\r\n"}, kUserAlice, kPassAlice}},
        {"the password is checked as sent, so a lowercased one is wrong",
         true,
         {kUserAlice,
          {"PASS secret1\r\n", "-ERR\r\n"},
          {"STAT\r\n", "-ERR \r\n"},
          kPassAlice,
          {"STAT\r\n", "+OK 2 420\r\n"}}},
        {"command words and user names in any case; a trailing blank is no command",
         true,
         {{"uSeR ALICE\r\n", "+OK\r\n"},
          {"Pass Secret1\r\n", "+OK\r\n"},
          {"Stat\r\n", "+OK 2 420\r\n"},
          {"stat\r\n", "+OK 2 420\r\n"},
          {"STAT \r\n", "-ERR \r\n"},
          {"top 1 0\r\n", "+OK\r\nSubject: t\r\n\r\n.\r\n"},
          {"TOP 1 0 \r\n", "+OK\r\nSubject: t\r\n\r\n.\r\n"}}},
        {"STAT, LIST and UIDL over two messages",
         true,
         {kUserAlice,
          kPassAlice,
          {"STAT\r\n", "+OK 2 420\r\n"},
          {"LIST\r\n", "+OK 2\r\n1 120\r\n2 300\r\n.\r\n"},
          {"UIDL\r\n",
           "+OK uidl listing foliows\r\n1 B0000000007.msg\r\n2 B0000000009_001.msg\r\n.\r\n"},
          {"LIST 2\r\n", "+OK 2 300\r\n"},
          {"UIDL 1\r\n", "+OK 1 B0000000007.msg\r\n"},
          {"RETR 1\r\n", "+OK\r\n" + message7}}},
        {"numbers that name no message are refused, and nothing is deleted",
         true,
         {kUserAlice,
          kPassAlice,
          {"LIST 99\r\n", "-ERR \r\n"},
          {"LIST 3\r\n", "-ERR \r\n"},
          {"LIST 0\r\n", "-ERR \r\n"},
          {"LIST -1\r\n", "-ERR \r\n"},
          {"LIST +1\r\n", "-ERR \r\n"},
          {"LIST x\r\n", "-ERR \r\n"},
          {"LIST 1x\r\n", "-ERR \r\n"},
          {"LIST 4294967297\r\n", "-ERR \r\n"},
          {"UIDL 99\r\n", "-ERR \r\n"},
          {"UIDL 0\r\n", "-ERR \r\n"},
          {"UIDL -1\r\n", "-ERR \r\n"},
          {"RETR 99\r\n", "-ERR \r\n"},
          {"RETR 0\r\n", "-ERR \r\n"},
          {"RETR -1\r\n", "-ERR \r\n"},
          {"RETR 99999999999999999999\r\n", "-ERR \r\n"},
          {"TOP 99 0\r\n", "-ERR \r\n"},
          {"TOP 1\r\n", "-ERR \r\n"},
          {"TOP 1 -1\r\n", "-ERR \r\n"},
          {"TOP 1 x\r\n", "-ERR \r\n"},
          {"TOP 1 99999999999999999999\r\n", "-ERR \r\n"},
          {"TOP x 0\r\n", "-ERR \r\n"},
          {"DELE 99\r\n", "-ERR \r\n"},
          {"DELE 0\r\n", "-ERR \r\n"},
          {"DELE -1\r\n", "-ERR \r\n"},
          {"DELE 4294967297\r\n", "-ERR \r\n"},
          {"LIST 2 \r\n", "+OK 2 300\r\n"},
          {"QUIT\r\n", "+OK\r\n"},
          {"", kClosed}},
         [](Pop3Test& t) {
             // 4294967297 is 2^32 + 1 and would name message 1 if cut to 32 bits, and the twenty
             // nines do not fit in 64 bits either. Both files still being there after QUIT shows
             // that none of the refused DELE commands marked anything.
             EXPECT_TRUE(pop3test::fs::exists(t.Mailbox("alice") / "B0000000007.msg"));
             EXPECT_TRUE(pop3test::fs::exists(t.Mailbox("alice") / "B0000000009_001.msg"));
             // Refusals are logged as such.
             EXPECT_NE(t.PopLog().find("alice from 127.0.0.1 list NG"), std::string::npos);
         }},
        {"a message marked for deletion is gone for the rest of the session",
         true,
         {kUserAlice,
          kPassAlice,
          {"DELE 1\r\n", "+OK\r\n"},
          {"STAT\r\n", "+OK 1 300\r\n"},
          {"LIST\r\n", "+OK 1\r\n2 300\r\n.\r\n"},
          {"UIDL\r\n", "+OK uidl listing foliows\r\n2 B0000000009_001.msg\r\n.\r\n"},
          {"LIST 1\r\n", "-ERR \r\n"},
          {"UIDL 1\r\n", "-ERR \r\n"},
          {"RETR 1\r\n", "-ERR \r\n"},
          {"TOP 1 0\r\n", "-ERR \r\n"},
          {"DELE 1\r\n", "-ERR \r\n"},
          {"LIST 2\r\n", "+OK 2 300\r\n"},
          {"QUIT\r\n", "+OK\r\n"},
          {"", kClosed}},
         [](Pop3Test& t) {
             // Message 2 kept its number after DELE 1, and QUIT removed the marked file and no
             // other.
             EXPECT_FALSE(pop3test::fs::exists(t.Mailbox("alice") / "B0000000007.msg"));
             EXPECT_TRUE(pop3test::fs::exists(t.Mailbox("alice") / "B0000000009_001.msg"));
         }},
        {"USER after a login returns to the authorization state",
         true,
         {kUserAlice,
          kPassAlice,
          {"USER bob\r\n", "+OK\r\n"},
          {"STAT\r\n", "-ERR \r\n"},
          {"PASS pw\r\n", "+OK\r\n"},
          {"STAT\r\n", "+OK 0 0\r\n"},
          {"LIST\r\n", "+OK 0\r\n.\r\n"},
          {"UIDL\r\n", "+OK uidl listing foliows\r\n.\r\n"}}},
        {"DELE, then QUIT deletes the file",
         true,
         {kUserAlice,
          kPassAlice,
          {"RETR 1\r\n", "+OK\r\n" + message7},
          {"DELE 1\r\n", "+OK\r\n"},
          {"QUIT\r\n", "+OK\r\n"},
          {"", kClosed}},
         [](Pop3Test& t) {
             EXPECT_FALSE(pop3test::fs::exists(t.Mailbox("alice") / "B0000000007.msg"));
             EXPECT_TRUE(pop3test::fs::exists(t.Mailbox("alice") / "B0000000009_001.msg"));
         }},
        {"a line over 1024 bytes is refused and the session stays in step",
         true,
         {kUserAlice,
          kPassAlice,
          {Padded("LIST 1", 1025), "-ERR \r\n"},
          {Padded("LIST 1", 1024), "+OK 1 120\r\n"},
          {std::string(100000, 'A') + "\r\nSTAT\r\n", "-ERR \r\n+OK 2 420\r\n"},
          {"USER " + std::string(130, 'a') + "\r\n", "-ERR \r\n"},
          {"STAT\r\n", "-ERR \r\n"}}},
        {"other commands are refused in the transaction state",
         true,
         {kUserAlice,
          kPassAlice,
          {"APOP alice 0123456789abcdef\r\n", "-ERR \r\n"},
          {"NOOP 1\r\n", "-ERR \r\n"},
          {"DELE\r\n", "-ERR \r\n"},
          {"DELE \r\n", "-ERR \r\n"},
          {"quit \r\n", "-ERR \r\n"},
          {"STAT\n\r\n", "-ERR \r\n"},
          {"ST", ""},
          {"AT\r\nLIST 2\r\n", "+OK 2 420\r\n+OK 2 300\r\n"}}},
        {"a name that is no mail account is refused as a wrong password is",
         false,
         {{"USER ..\r\n", "+OK\r\n"}, {"PASS dots\r\n", "-ERR\r\n"}, {"STAT\r\n", "-ERR \r\n"}}},
        {"root does not log in, even with its own password",
         false,
         {{"USER root\r\n", "+OK\r\n"}, {"PASS toor\r\n", "-ERR\r\n"}, {"STAT\r\n", "-ERR \r\n"}},
         [](Pop3Test& t) { EXPECT_FALSE(pop3test::fs::exists(t.root / "root")); }},
        {"nor does a system account",
         false,
         {{"USER daemon\r\n", "+OK\r\n"}, {"PASS d\r\n", "-ERR\r\n"}, {"STAT\r\n", "-ERR \r\n"}},
         [](Pop3Test& t) { EXPECT_FALSE(pop3test::fs::exists(t.root / "daemon")); }},
    };
}

// All cases share the fixture and its directory, one connection each, so whatever a case leaves on
// disk has to go before the next.
TEST_F(Pop3Test, DialogueTable) {
    for (const DialogueCase& c : Cases()) {
        SCOPED_TRACE(c.label);
        if (c.aliceMailbox) {
            Deliver("alice", "B0000000007.msg", pop3test::MessageOfSize(120));
            Deliver("alice", "B0000000009_001.msg", pop3test::MessageOfSize(300, 'y'));
        }
        Connect();
        for (const Step& step : c.steps) {
            if (!step.send.empty()) {
                Send(step.send);
            }
            // The text is compared by content here, as expect is a std::string.
            if (step.expect == kClosed) {
                EXPECT_TRUE(Closed()) << step.send;
            } else {
                // Reads only as many bytes as are expected. Surplus bytes from the server are not
                // noticed in this step but turn up at the front of the next step's reply and fail
                // it there. An empty expect asks for no bytes, as after the half command "ST".
                EXPECT_EQ(Read(step.expect.size()), step.expect) << step.send;
            }
        }
        Finish();
        if (c.after) {
            c.after(*this);
        }
        // A case that wants no mailbox must not find the last one's messages, and bob's home
        // appears by his merely logging in.
        pop3test::fs::remove_all(root / "alice");
        pop3test::fs::remove_all(root / "bob");
    }
}

// The client's end of input can reach the server together with commands it has not yet carried
// out; these must still be worked through, QUIT's deletion included.
TEST_F(Pop3Test, QuitSentTogetherWithTheCloseIsCarriedOut) {
    Deliver("alice", "B0000000007.msg", pop3test::MessageOfSize(120));
    Connect();
    Send("USER alice\r\nPASS Secret1\r\nDELE 1\r\nQUIT\r\n");
    // Closes the sending half only, so the four replies can still be read.
    ASSERT_TRUE(client.ShutdownSend());
    ExpectReply("+OK\r\n+OK\r\n+OK\r\n+OK\r\n");
    Finish();
    EXPECT_FALSE(pop3test::fs::exists(Mailbox("alice") / "B0000000007.msg"));
}

// The counterpart of the test above: DELE only marks the message, and without a QUIT the mark is
// dropped with the connection.
TEST_F(Pop3Test, DroppingTheConnectionAfterDeleKeepsTheMessage) {
    Deliver("alice", "B0000000007.msg", pop3test::MessageOfSize(120));
    Connect();
    Send("USER alice\r\nPASS Secret1\r\nDELE 1\r\n");
    ExpectReply("+OK\r\n+OK\r\n+OK\r\n");
    // No QUIT has been sent at this point.
    Finish();
    EXPECT_TRUE(pop3test::fs::exists(Mailbox("alice") / "B0000000007.msg"));
}

// The list of messages is fixed at login. If it followed the directory instead, DELE 2 would hit a
// message the client has never been told about.
TEST_F(Pop3Test, NumbersHoldForTheSessionAndNewMailShowsAtTheNextLogin) {
    Deliver("alice", "B0000000007.msg", pop3test::MessageOfSize(120));
    Deliver("alice", "B0000000009_001.msg", pop3test::MessageOfSize(300));
    Connect();
    Send("USER alice\r\nPASS Secret1\r\n");
    ExpectReply("+OK\r\n+OK\r\n");
    // Sorts between the two: it would take number 2 if numbers followed the
    // directory.
    Deliver("alice", "B0000000008.msg", pop3test::MessageOfSize(200));
    // LIST must still show the two messages from the login, and number 2 must still mean
    // B0000000009_001.msg, not the file just delivered.
    Send("LIST\r\nDELE 2\r\nQUIT\r\n");
    ExpectReply("+OK 2\r\n1 120\r\n2 300\r\n.\r\n+OK\r\n+OK\r\n");
    EXPECT_TRUE(Closed());
    Finish();
    EXPECT_FALSE(pop3test::fs::exists(Mailbox("alice") / "B0000000009_001.msg"));

    // A new login numbers the directory afresh: the late message now has number 2, the place of
    // the deleted one.
    Connect();
    Send("USER alice\r\nPASS Secret1\r\nUIDL\r\n");
    ExpectReply(
        "+OK\r\n+OK\r\n+OK uidl listing foliows\r\n1 B0000000007.msg\r\n2 B0000000008.msg\r\n"
        ".\r\n");
}

TEST_F(Pop3Test, MarkedFileRemovedByAnotherSessionIsRefusedNotHung) {
    Deliver("alice", "B0000000007.msg", pop3test::MessageOfSize(120));
    Connect();
    Send("USER alice\r\nPASS Secret1\r\n");
    ExpectReply("+OK\r\n+OK\r\n");
    // Removed after the login has listed it, so the session still holds a number for a file that
    // is no longer there.
    pop3test::fs::remove(Mailbox("alice") / "B0000000007.msg");
    // All three are sent at once. The two refusals must be complete replies, and the session must
    // go on to answer QUIT.
    Send("RETR 1\r\nTOP 1 0\r\nQUIT\r\n");
    ExpectReply("-ERR \r\n-ERR \r\n+OK\r\n");
}

TEST_F(Pop3Test, MissingMailboxIsEmptyAndOnlyTheHomeIsCreated) {
    Connect();
    Send("USER bob\r\nPASS pw\r\nSTAT\r\n");
    ExpectReply("+OK\r\n+OK\r\n+OK 0 0\r\n");
    // Logging in makes the home directory; the missing mailbox is reported as empty and not
    // created.
    EXPECT_TRUE(pop3test::fs::is_directory(root / "bob"));
    EXPECT_FALSE(pop3test::fs::exists(Mailbox("bob")));
}

TEST_F(Pop3Test, SuccessfulLoginOnlyIsRecordedForRelaying) {
    const platform::IpAddress loopback = *platform::IpAddress::Parse("127.0.0.1");
    Connect();
    Send("USER bob\r\nPASS wrong\r\n");
    ExpectReply("+OK\r\n-ERR\r\n");
    // Asked between the two tries, because a record made by the wrong password would be hidden
    // once the right one succeeds.
    EXPECT_FALSE(registry->IsRecent(loopback));
    // No second USER is needed after a refused PASS; the name is kept.
    Send("PASS pw\r\n");
    ExpectReply("+OK\r\n");
    EXPECT_TRUE(registry->IsRecent(loopback));
}

TEST_F(Pop3Test, SilentClientIsDisconnectedAfterTheWait) {
    // Nothing is sent at all, so the close can come only from the server's own wait of 50 ms.
    Connect(/*waitMs=*/50);
    EXPECT_TRUE(Closed());
}

TEST_F(Pop3Test, LargeMessageWithDotLinesArrivesWhole) {
    std::string big;
    // Every other line begins with a dot, so stuffing is needed all through the 3 MB, wherever the
    // server happens to divide its sends.
    while (big.size() < 3 * 1024 * 1024) {
        big += ".dot line that needs stuffing\r\nplain line\r\n";
    }
    // The closing dot line is part of the stored message; the walk below stops short of these
    // three bytes.
    big += ".\r\n";
    Deliver("alice", "B0000000001.msg", big);
    Connect();
    Send("USER alice\r\nPASS Secret1\r\nRETR 1\r\n");
    ExpectReply("+OK\r\n+OK\r\n");
    std::string expected = "+OK\r\n";
    size_t at = 0;
    // Builds the expected bytes line by line: ".dot line" must arrive as "..dot line", a plain
    // line as it is. The last ".\r\n" is added after the loop without a second dot, because there
    // it ends the reply.
    while (at < big.size() - 3) {
        // Always found, since each line put into big ends with CR LF; the 2 takes the line end
        // along.
        size_t end = big.find("\r\n", at) + 2;
        if (big[at] == '.') {
            expected += '.';
        }
        expected.append(big, at, end - at);
        at = end;
    }
    expected += ".\r\n";
    std::string got;
    while (got.size() < expected.size()) {
        // Never asks for more than is still missing, so the loop cannot wait for bytes beyond the
        // reply.
        std::string piece = Read(std::min<size_t>(4096, expected.size() - got.size()));
        // An empty piece means that nothing more came; stopping here lets a short reply fail the
        // comparison instead of looping without end.
        if (piece.empty()) {
            break;
        }
        got += piece;
    }
    // EXPECT_TRUE instead of EXPECT_EQ, so that a failure prints two sizes and not megabytes of
    // text.
    EXPECT_TRUE(got == expected) << "got " << got.size() << " of " << expected.size() << " bytes";
}

TEST_F(Pop3Test, ClientThatStopsReadingEndsItsConnection) {
    // 32 MB, meant to be far more than the socket buffers of both sides take in, so that the
    // server's sending really comes to a stop.
    std::string big = pop3test::MessageOfSize(32 << 20);
    Deliver("alice", "B0000000001.msg", big);
    Connect(/*waitMs=*/100);
    Send("USER alice\r\nPASS Secret1\r\nRETR 1\r\n");
    // The client reads nothing more; the server must give up by itself.
    for (int i = 0; i < 1000 && !ended; ++i) {
        // Waits at most 1000 * 10 ms, ten seconds, and leaves as soon as the connection has ended.
        // The server's own wait is 100 ms, so the long bound only matters on failure.
        platform::SleepMs(10);
    }
    EXPECT_TRUE(ended);
    // A transfer that was cut off is logged as a failed RETR, not as a delivered message.
    EXPECT_NE(PopLog().find("alice from 127.0.0.1 retr NG"), std::string::npos);
}

}  // namespace
