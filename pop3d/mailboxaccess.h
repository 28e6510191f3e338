// Mailbox access for POP3: the listing taken at login (the mailbox module's
// layout and listing) and the sending of a message or its top.
//
// A listing is a snapshot: names and sizes as the directory held them when
// it was taken, sorted by name without regard to case, so message numbers
// hold for the whole session. Positions count from 0; a negative position or
// one beyond the listing finds no entry.
//
// Messages are streamed in pieces as they are read, never held whole: each
// piece is byte-stuffed by CDotStuffer (a line, after CR LF or a bare LF,
// that begins with "." gets one more), the file's own last line "." CR LF is
// kept as the end of the multi-line reply, and an end line is added when the
// file lacks one.
//
// Thread safety: a listing belongs to one session (its entries are shared
// read-only with others); the functions share nothing else. Errors: a message that cannot be opened
// is kNoMessage, so the caller can refuse it before anything was sent; a read or send failure once
// sending has begun is kFailed and ends the connection. Limits: sizes are
// 64-bit; a retrieval holds about twice kMessageChunk whatever the size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mailboxlistings.h"
#include "platform/files.h"
#include "pop3d/connection.h"

struct MailboxListing {
    std::string directory;
    // Shared with the other sessions of the mailbox, and never changed.
    CMailboxListings::Snapshot entries;
};

// The mailbox directory of `userName` (the mailbox module's
// MailboxForLogin: its home directory is created when missing); false when
// the name is refused as a home directory.
bool ResolveMailboxDirectory(const std::string& userName, const Pop3Connection& record,
                             std::string& mailbox);

// The mailbox module's listing of `directory` as it is now (kept in memory
// between logins by `listings`, the shared ones by default); empty when it
// does not exist.
MailboxListing TakeMailboxListing(const std::string& directory,
                                  CMailboxListings& listings = SharedMailboxListings());

int CountMessages(const MailboxListing& listing);
uint64_t GetMessageSize(const MailboxListing& listing, int64_t position);
// The size; `name` is empty when there is no entry.
uint64_t GetMessageName(const MailboxListing& listing, int64_t position, std::string& name);
// Directory + "/" + name; empty when there is no entry.
void GetMessagePath(const MailboxListing& listing, int64_t position, std::string& path);

// Hands bytes to the client; false when they could not be sent in time.
using SendFunction = std::function<bool(std::string_view)>;

enum class SendResult { kSent, kNoMessage, kFailed };

// Bytes read from a message file per piece: large pieces mean few reads and
// sends, and a session's memory stays near twice this however large the
// message.
constexpr size_t kMessageChunk = 64 * 1024;

// Sends `status` followed by the whole message. Nothing is sent when the
// message is missing or cannot be opened (kNoMessage).
SendResult SendMessageFile(const MailboxListing& listing, int64_t position, std::string_view status,
                           const SendFunction& send, size_t chunkSize = kMessageChunk);

// Sends `status`, the header, the blank line after it and the first
// `lineCount` lines of the body (none when it is 0 or negative), then the end
// line; the whole message when it has no blank line or no more body lines.
SendResult SendMessageTop(const MailboxListing& listing, int64_t position, int64_t lineCount,
                          std::string_view status, const SendFunction& send,
                          size_t chunkSize = kMessageChunk);
