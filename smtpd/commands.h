// The SMTP command interpreter: one table of commands, the MAIL FROM and
// RCPT TO rules (local recipients, relaying), and the result codes.
//
// Thread safety: pure functions over the caller's line and scratch space;
// the record's shared parts (user list, settings, POP-before-SMTP registry)
// are read-only or synchronised. Errors are replies and negative codes.
// Limits: addresses, domains and local parts over kMaxAddressText are
// refused; an address with control bytes is refused, since it would break
// the lines of the envelope file and of the inbound log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records.h"
#include "smtpd/envelope.h"

// Result codes of a command or of a read; the one that ends a connection is
// written to the inbound log, so the values are fixed.
constexpr int kSmtpAnswered = 0;      // reply sent, next command
constexpr int kSmtpData = 1;          // "354 OK", the text follows
constexpr int kSmtpMailAccepted = 2;  // reverse path stored
constexpr int kSmtpRcptAccepted = 3;  // recipient stored
constexpr int kSmtpReset = 4;         // RSET: the envelope is cleared
constexpr int kSmtpQuit = 9;          // "221 OK", connection ends
constexpr int kSmtpNoInput = -1;      // time-out, close or network error
constexpr int kSmtpMailRefused = -2;  // connection ends
constexpr int kSmtpNoSuchUser = -3;   // recipient stored all the same; ends
constexpr int kSmtpRcptRefused = -4;  // no MAIL FROM, or no relaying; ends
constexpr int kSmtpHostDenied = -98;  // denied host name; nothing more sent
constexpr int kSmtpAddressDenied = -99;

// Replies that are not tied to one row of the command table.
constexpr std::string_view kReplyGreeting = "220 Harbor Gate Version 2.6 (R.K) Ready\r\n";
constexpr std::string_view kReplyLineTooLong = "500 NG\r\n";
constexpr std::string_view kReplyMessageStored = "250 Message received OK\r\n";
// The text could not be made safe on disk; nothing was queued.
constexpr std::string_view kReplyMessageNotStored = "451 NG\r\n";
// The text was over [config] maxmessagesize; nothing was queued.
constexpr std::string_view kReplyMessageTooLarge = "552 NG\r\n";
// Too many trace fields: the message is going round a loop; not queued.
constexpr std::string_view kReplyMessageLoops = "554 NG\r\n";

// Reusable buffers, so a command costs no allocation once they have grown.
struct SmtpScratch {
    std::string domain;
    std::string localPart;
    std::string address;  // after MAIL FROM / RCPT TO: the command's address
};

// 10/8, 172.16/12, 192.168/16; the address in network byte order.
bool IsPrivateAddress(uint32_t address);

// The address of a MAIL FROM or RCPT TO line (without its CR LF): what
// follows the first ":" and one blank, or, when it holds a "<", the text
// after the first "<" up to the last ">".
void ExtractAddress(std::string_view line, std::string& out);

// True when the address may go into the envelope: not over kMaxAddressText
// and free of control bytes.
bool IsStorableAddress(std::string_view address);

// The line's local part ("<" up to "@") is an account name.
bool IsLocalUser(std::string_view line, const SmtpConnection& record, std::string& localPart);

// Lowercases `line` (without its CR LF) in place, picks the command and
// writes its reply into `reply`; sends nothing and changes no envelope.
// `transaction` is the envelope of the open transaction, or null when no
// MAIL FROM has opened one. Leaves the address of MAIL FROM / RCPT TO in
// scratch.address.
int InterpretCommand(std::string& line, std::string& reply, const SmtpConnection& record,
                     const SmtpEnvelope* transaction, SmtpScratch& scratch);
