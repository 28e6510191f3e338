// Message intake: the body file and the envelope file of one transaction
// in the spool (whose names and format are the spool module's).
//
// A message is queued only when both files are safe on disk: the body is
// written, named, synced and closed, then the envelope is written, put into
// place and synced, and the directory is synced. Both files are written
// without a name where the file system allows it, and named once whole;
// elsewhere the body is named from the start and the envelope is written
// under a name no spool scan matches and renamed into place. The envelope
// is never visible before its body is whole, and a transaction that fails
// leaves nothing behind.
// Thread safety: each connection thread writes only its own files; the
// numbers are handed out by the site's counter.
// Errors: every failure makes the transaction fail (false), never a
// half-queued message. Limits: body lines are handled in pieces of at most
// CLineReader::kMaxLine bytes; a text over the size limit, or whose header
// holds more than kMaxReceivedFields trace fields, is read to its end and
// refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/linereader.h"
#include "core/spool.h"
#include "platform/files.h"
#include "smtpd/commands.h"
#include "smtpd/connection.h"
#include "smtpd/envelope.h"
#include "smtpd/trace.h"

// The body file of one transaction, written through a user-space buffer so
// the text costs one write per buffer, not one per line.
class CBodyFile {
  public:
    static constexpr size_t kBufferSize = 64 * 1024;
    // Written bytes are sent on to the disk in steps of this size while the
    // text still comes, so the sync before the reply to a large text waits
    // for the last step, not for the whole text. Small texts never reach it.
    static constexpr uint64_t kWriteBackStep = 8 * 1024 * 1024;

    CBodyFile() = default;
    CBodyFile(const CBodyFile&) = delete;
    CBodyFile& operator=(const CBodyFile&) = delete;

    // Creates a file without a name in `dir`; false where the file system
    // has no such files.
    bool CreateUnnamed(const std::string& dir);
    // Creates `path`, which must not exist yet.
    bool Create(const std::string& path);
    // True from Create until Commit or Discard.
    bool IsOpen() const { return file.IsOpen(); }
    // True while a file is being written or was committed.
    bool HasFile() const { return file.IsOpen() || !path.empty(); }
    // An unnamed file not linked yet.
    bool NeedsName() const { return unnamed && path.empty() && file.IsOpen(); }
    // Buffered; without an open file nothing happens. A failure is kept and
    // reported by Commit.
    void Write(std::string_view bytes);
    // Flushes an unnamed file and gives it `path`, which must not exist.
    bool LinkAs(const std::string& path);
    // A write failed: the file can no longer be committed.
    bool Failed() const { return failed; }
    // Flushes, syncs and closes a named file: true when every byte is on disk.
    bool Commit();
    // Flushes a named file and writes its data to disk, durable only once a
    // later commit holds its size and blocks (on a file system that commits
    // in order, any file's fsync does), then closes it.
    bool WriteOut();
    // Closes and removes the file.
    void Discard();
    // The committed file is queued: it is no longer this object's to remove.
    void Keep() { path.clear(); }

  private:
    void Reset();
    bool Flush();
    // Writes bytes to the file, and starts the write-back of each full step.
    bool WriteThrough(std::string_view bytes);

    platform::File file;
    std::string path;
    std::string buffer;
    uint64_t written = 0;      // bytes written to the file
    uint64_t writtenBack = 0;  // of them, those whose write-back was started
    bool failed = false;
    bool unnamed = false;
};

// The number for a further transaction on the connection: from the
// site's counter, or the next one when it has none.
int32_t NextTransactionNumber(const SmtpConnection& record);

// The connection's first number, when the service gave it none: the
// service leaves the counter's file work to the connection's thread, so that
// accepting the next connection never waits for it.
void TakeConnectionNumber(SmtpConnection& record);

// Creates the body file of record.messageNumber, unnamed where it can be.
// A number whose body or envelope file already exists is never reused: the
// record moves on to the next number from the site's counter. False when no file
// could be created.
bool CreateBodyFile(SmtpConnection& record, CBodyFile& body);

// Names an unnamed body file under the same rule, then flushes, syncs and
// closes it: true when the body is on disk under record.messageNumber.
bool CommitBodyFile(SmtpConnection& record, CBodyFile& body);

// The end-of-data line ".\r\n".
bool IsEndOfData(std::string_view line);

// Writes one piece of text that begins a line (the line with its CR LF, or
// the first part of a longer line): the first dot of ".." taken away, and
// "(spam)" inserted after "subject:" and its blanks when the client's name
// was not found.
void WriteToFile(CBodyFile& body, std::string_view piece, bool lookupFailed);

// More trace fields than this mean the message goes round in a loop
// (RFC 5321's loop detection): real paths take a handful of hops.
constexpr int kMaxReceivedFields = 30;

// The text of one message as CLineReader::ReadPiece hands it over (which
// never splits a CR LF, so a piece begins a line exactly when the one
// before it ended with CR LF). Only a piece that begins a line can end the
// text, lose a stuffed dot or be marked "(spam)"; the rest of a long line
// is stored as sent. Once the text is refused, or a write to its body file
// failed, the body file is discarded and the rest is only read.
class CMessageText {
  public:
    enum class Verdict { kAccepted, kTooLarge, kLooping };

    // maxSize: bytes of text before the end-of-data line; 0 for no limit.
    // maxPiece: the reader's longest piece (CLineReader::MaxLine).
    CMessageText(uint64_t maxSize, bool lookupFailed, size_t maxPiece = CLineReader::kMaxLine)
        : maxSize(maxSize), lookupFailed(lookupFailed), maxPiece(maxPiece) {}

    // Takes the next piece into `body`: true when it ends the text (the
    // end-of-data line itself is not written).
    bool Take(std::string_view piece, CBodyFile& body);
    // The same for whole pieces one after another (CLineReader::PeekPieces),
    // with the same result as taking them one by one; `used` gets how many
    // bytes belong to the text, its end-of-data line included.
    bool TakePieces(std::string_view text, CBodyFile& body, size_t& used);
    Verdict GetVerdict() const { return verdict; }

  private:
    void Refuse(Verdict why, CBodyFile& body);
    // Bytes no rule looks at: within a line, or whole lines of the body
    // that do not begin with a dot.
    void TakeRun(std::string_view run, CBodyFile& body);

    const uint64_t maxSize;
    const bool lookupFailed;
    const size_t maxPiece;
    uint64_t size = 0;
    int receivedFields = 0;
    bool atLineStart = true;  // the DATA line ended with CR LF
    bool inHeader = true;     // up to the first empty line
    Verdict verdict = Verdict::kAccepted;
};

// Writes the transaction's envelope into the spool (the spool module's
// WriteEnvelopeFile); false, leaving no envelope file, when any step failed.
bool WriteEnvelopeFile(const SmtpConnection& record, const SmtpEnvelope& envelope,
                       EnvelopeSync sync = EnvelopeSync::kWithDirectory);

// Makes body and envelope durable, the envelope named last: the body
// committed, then the envelope, then the spool directory synced; on a spool
// whose file system commits in order (SiteContext::spoolCommitsInOrder), the
// body's data written out and every change committed by the envelope's one
// sync. False, leaving no envelope, when any step failed; the body is then
// the caller's to discard.
bool StoreMessage(SmtpConnection& record, CBodyFile& body, const SmtpEnvelope& envelope);

// What became of one message's text (ReceiveMessageText).
enum class TextOutcome {
    kQueued,     // body and envelope are safe on disk
    kNotStored,  // no body file, or a failed write or sync: nothing queued
    kTooLarge,   // over [config] maxmessagesize: read to its end, not queued
    kLooping,    // over kMaxReceivedFields: read to its end, not queued
    kNoInput,    // the client went away mid-text; the caller discards body
};

// The text after the go-ahead on every SMTP port: a body file of
// record.messageNumber (CreateBodyFile), each piece through CMessageText
// under the site's size limit, then, at the end-of-data line, the body
// committed and the envelope written. The pieces are taken in the reader's
// buffer.
// endOfDataUs, when given, gets platform::MonotonicUs at the end-of-data
// line, for the intake latency. `trace`: the Received field (smtpd/trace.h)
// in front of the text, or none.
TextOutcome ReceiveMessageText(CLineReader& reader, SmtpConnection& record,
                               const SmtpEnvelope& envelope, CBodyFile& body, bool lookupFailed,
                               int64_t* endOfDataUs = nullptr,
                               TraceField trace = TraceField::kNone);

// The end of a session on every SMTP port, whatever ended it (code): a text
// cut off by the client is discarded, as it can never be delivered, then
// the session is counted and its inbound log line written.
void EndSession(SmtpConnection& record, const SmtpEnvelope& envelope, CBodyFile& body,
                SmtpResult code);
