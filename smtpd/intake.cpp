#include "smtpd/intake.h"

#include <algorithm>
#include <cstdio>

#include "core/address.h"
#include "core/spool.h"
#include "platform/clock.h"
#include "platform/pathprobe.h"
#include "smtpd/inlog.h"
#include "smtpd/smtpmetrics.h"
#include "smtpd/trace.h"

namespace {

// Taken numbers whose files exist before the intake gives up; only a counter
// set back by hand across a full spool comes near it.
constexpr int kMaxNumberProbes = 1000;

constexpr std::string_view kSubjectField = "subject:";
constexpr std::string_view kSpamMark = "(spam)";
constexpr std::string_view kReceivedField = "received";

// "Received:", in any case, with the blanks the obsolete syntax allows
// before the colon.
bool IsReceivedField(std::string_view line) {
    if (!StartsWithIgnoreCase(line, kReceivedField)) {
        return false;
    }
    size_t i = kReceivedField.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    return i < line.size() && line[i] == ':';
}

std::string SpoolDirectoryOf(const SmtpConnection& record) {
    const std::string& dir = record.site->spoolDirectory;
    return (!dir.empty() && dir.back() == '/') ? dir.substr(0, dir.size() - 1) : dir;
}

}  // namespace

bool CBodyFile::CreateUnnamed(const std::string& dir) {
    Reset();
    unnamed = file.OpenUnnamed(dir, kSpoolFileMode);
    return unnamed;
}

bool CBodyFile::Create(const std::string& newPath) {
    Reset();
    if (!file.Open(newPath, platform::File::Mode::kCreateNew, kSpoolFileMode)) {
        return false;
    }
    path = newPath;
    return true;
}

void CBodyFile::Reset() {
    failed = false;
    unnamed = false;
    written = 0;
    writtenBack = 0;
    path.clear();
    buffer.clear();
    buffer.reserve(kBufferSize);
}

bool CBodyFile::WriteThrough(std::string_view bytes) {
    if (!file.Write(bytes)) {
        return false;
    }
    written += bytes.size();
    if (written - writtenBack >= kWriteBackStep) {
        file.StartWriteBack(writtenBack, written - writtenBack);
        writtenBack = written;
    }
    return true;
}

bool CBodyFile::Flush() {
    if (!buffer.empty() && !failed && !WriteThrough(buffer)) {
        failed = true;
    }
    buffer.clear();
    return !failed;
}

void CBodyFile::Write(std::string_view bytes) {
    if (!file.IsOpen() || failed) {
        return;
    }
    if (buffer.size() + bytes.size() > kBufferSize) {
        Flush();
    }
    if (bytes.size() >= kBufferSize) {
        failed = failed || !WriteThrough(bytes);
        return;
    }
    buffer.append(bytes);
}

bool CBodyFile::LinkAs(const std::string& newPath) {
    if (!unnamed || !path.empty() || !Flush() || !file.LinkAs(newPath)) {
        return false;
    }
    path = newPath;
    return true;
}

bool CBodyFile::Commit() {
    if (!file.IsOpen() || (unnamed && path.empty())) {
        return false;
    }
    bool ok = Flush() && file.Sync();
    return file.Close() && ok;
}

bool CBodyFile::WriteOut() {
    if (!file.IsOpen() || (unnamed && path.empty())) {
        return false;
    }
    bool ok = Flush() && file.WriteOut();
    return file.Close() && ok;
}

void CBodyFile::Discard() {
    file.Close();
    if (!path.empty()) {
        platform::DeleteFile(path);
        path.clear();
    }
    buffer.clear();
}

int32_t NextTransactionNumber(const SmtpConnection& record) {
    return record.site->nextMessageNumber ? record.site->nextMessageNumber()
                                          : record.messageNumber + 1;
}

void TakeConnectionNumber(SmtpConnection& record) {
    if (record.messageNumber == 0 && record.site->nextMessageNumber != nullptr) {
        record.messageNumber = record.site->nextMessageNumber();
    }
}

namespace {

// Moves record.messageNumber past every number whose body or envelope file
// exists, until `claim` takes the body's name. A failure other than the name
// being taken meanwhile ends the search.
template <typename Claim>
bool ClaimBodyName(SmtpConnection& record, Claim claim) {
    for (int probe = 0; probe < kMaxNumberProbes; ++probe) {
        if (record.messageNumber <= 0) {
            return false;  // no number left: the counter is at its end
        }
        const std::string spool = SpoolDirectoryOf(record);
        std::string bodyPath = SpoolFilePath(spool, record.messageNumber, SpoolFile::kBody);
        if (!SpoolNumberTaken(spool, record.messageNumber)) {
            if (claim(bodyPath)) {
                return true;
            }
            if (!platform::PathExistsExactly(bodyPath)) {
                return false;
            }
        }
        record.messageNumber = NextTransactionNumber(record);
    }
    return false;
}

}  // namespace

bool CreateBodyFile(SmtpConnection& record, CBodyFile& body) {
    // An unnamed file is given its name by CommitBodyFile, once it is whole.
    return body.CreateUnnamed(SpoolDirectoryOf(record)) ||
           ClaimBodyName(record, [&body](const std::string& path) { return body.Create(path); });
}

namespace {

bool NameBodyFile(SmtpConnection& record, CBodyFile& body) {
    return !body.NeedsName() ||
           ClaimBodyName(record, [&body](const std::string& path) { return body.LinkAs(path); });
}

}  // namespace

bool CommitBodyFile(SmtpConnection& record, CBodyFile& body) {
    return NameBodyFile(record, body) && body.Commit();
}

bool IsEndOfData(std::string_view line) {
    return line == ".\r\n";
}

void WriteToFile(CBodyFile& body, std::string_view piece, bool lookupFailed) {
    if (piece.starts_with("..")) {
        body.Write(piece.substr(1));
        return;
    }
    if (lookupFailed && StartsWithIgnoreCase(piece, kSubjectField)) {
        size_t k = kSubjectField.size();
        while (k < piece.size() && piece[k] == ' ') {
            ++k;
        }
        body.Write(piece.substr(0, k));
        body.Write(kSpamMark);
        body.Write(piece.substr(k));
        return;
    }
    body.Write(piece);
}

bool CMessageText::Take(std::string_view piece, CBodyFile& body) {
    const bool beginsLine = atLineStart;
    atLineStart = piece.ends_with("\r\n");
    if (beginsLine && IsEndOfData(piece)) {
        return true;
    }
    size += piece.size();
    if (maxSize != 0 && size > maxSize) {
        Refuse(Verdict::kTooLarge, body);
    }
    if (beginsLine && inHeader) {
        if (piece == "\r\n") {
            inHeader = false;
        } else if (IsReceivedField(piece) && ++receivedFields > kMaxReceivedFields) {
            Refuse(Verdict::kLooping, body);
        }
    }
    if (body.Failed() && body.HasFile()) {
        // The text cannot be stored: its space is given back at once.
        body.Discard();
    }
    if (verdict != Verdict::kAccepted) {
        return false;
    }
    if (beginsLine) {
        WriteToFile(body, piece, lookupFailed);
    } else {
        body.Write(piece);
    }
    return false;
}

bool CMessageText::TakePieces(std::string_view text, CBodyFile& body, size_t& used) {
    size_t at = 0;
    while (at < text.size()) {
        std::string_view rest = text.substr(at);
        size_t length;
        if (atLineStart &&
            (inHeader || rest[0] == '.' || (lookupFailed && (rest[0] | 0x20) == 's'))) {
            // A line the rules look at: its first piece, as the reader
            // would cut it.
            size_t crlf = rest.find("\r\n");
            length = crlf == std::string_view::npos ? rest.size() : crlf + 2;
            if (length > maxPiece) {
                length = maxPiece > 1 && rest[maxPiece - 1] == '\r' ? maxPiece - 1 : maxPiece;
            }
            if (Take(rest.substr(0, length), body)) {
                used = at + length;
                return true;
            }
        } else {
            // Lines no rule looks at, stored as sent: up to the next line
            // that begins with a dot, or up to the next line where every line
            // is looked at (the header, and a client marked for spam).
            size_t next = rest.find(inHeader || lookupFailed ? std::string_view("\r\n") : "\r\n.");
            length = next == std::string_view::npos ? rest.size() : next + 2;
            TakeRun(rest.substr(0, length), body);
        }
        at += length;
    }
    used = text.size();
    return false;
}

void CMessageText::TakeRun(std::string_view run, CBodyFile& body) {
    atLineStart = run.ends_with("\r\n");
    size += run.size();
    if (maxSize != 0 && size > maxSize) {
        Refuse(Verdict::kTooLarge, body);
    }
    if (body.Failed() && body.HasFile()) {
        body.Discard();
    }
    if (verdict == Verdict::kAccepted) {
        body.Write(run);
    }
}

void CMessageText::Refuse(Verdict why, CBodyFile& body) {
    if (verdict == Verdict::kAccepted) {
        verdict = why;
        body.Discard();
    }
}

bool WriteEnvelopeFile(const SmtpConnection& record, const SmtpEnvelope& envelope,
                       EnvelopeSync sync) {
    const std::string text = FormatEnvelope(record.messageNumber, record.site->hostName,
                                            envelope.GetReversePath(), envelope.Recipients());
    return WriteEnvelopeFile(SpoolDirectoryOf(record), record.messageNumber, text, sync);
}

bool StoreMessage(SmtpConnection& record, CBodyFile& body, const SmtpEnvelope& envelope) {
    if (!record.site->spoolCommitsInOrder) {
        return CommitBodyFile(record, body) && WriteEnvelopeFile(record, envelope);
    }
    // The body's data is on disk before the envelope names it, and the
    // envelope's fsync commits the body's size and blocks and both names
    // with its own (the journal commits in order): one commit where body,
    // envelope and directory would each wait for one. A failed write-back
    // is reported by WriteOut.
    return NameBodyFile(record, body) && body.WriteOut() &&
           WriteEnvelopeFile(record, envelope, EnvelopeSync::kInOrder);
}

TextOutcome ReceiveMessageText(CLineReader& reader, SmtpConnection& record,
                               const SmtpEnvelope& envelope, CBodyFile& body, bool lookupFailed,
                               int64_t* endOfDataUs, TraceField trace) {
    // Without a body file the text is still read to its end, then refused.
    CreateBodyFile(record, body);
    if (trace != TraceField::kNone) {
        // Once the file has its number: the field names it.
        body.Write(ReceivedFieldOf(record, platform::Now(), trace == TraceField::kAuthenticated));
    }
    const uint64_t maxSize = record.site->settings ? record.site->settings->maxMessageSize
                                                   : MailSettings::kDefaultMaxMessageSize;
    CMessageText text(maxSize, lookupFailed, reader.MaxLine());
    for (;;) {
        // Taken in place, many lines at a time: a long text costs a scan
        // for the lines that begin with a dot, not a copy and a call per line.
        std::string_view pieces;
        if (reader.PeekPieces(pieces, record.waitMs) != CLineReader::Status::kLine) {
            return TextOutcome::kNoInput;
        }
        size_t used = 0;
        bool ended = text.TakePieces(pieces, body, used);
        reader.Consume(used);
        if (ended) {
            break;
        }
    }
    if (endOfDataUs != nullptr) {
        *endOfDataUs = platform::MonotonicUs();
    }
    TextOutcome outcome = TextOutcome::kNotStored;
    if (text.GetVerdict() == CMessageText::Verdict::kTooLarge) {
        outcome = TextOutcome::kTooLarge;
    } else if (text.GetVerdict() == CMessageText::Verdict::kLooping) {
        outcome = TextOutcome::kLooping;
    } else {
        // The end-of-data line is kept as the file's last line.
        body.Write(".\r\n");
        // The counter need not be on disk yet: a restart counts past the
        // names in the spool, and the envelope leaves it only once the
        // counter is.
        if (StoreMessage(record, body, envelope)) {
            outcome = TextOutcome::kQueued;
        }
    }
    if (outcome == TextOutcome::kQueued) {
        body.Keep();
    } else {
        body.Discard();
    }
    return outcome;
}

void EndSession(SmtpConnection& record, const SmtpEnvelope& envelope, CBodyFile& body,
                SmtpResult code) {
    if (body.HasFile()) {
        body.Discard();
    }
    CountSessionEnd(code);
    WriteInboundLogLine(record, envelope, code);
}
