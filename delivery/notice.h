// The delivery-failure notice, in one of two forms ([config] notice):
//
// - classic (the default): a short message in Japanese (Shift-JIS), written
//   straight into the sender's mailbox as "B%010d_%03d.msg" (message
//   number, the recipient's ordinal in its envelope), one per failed
//   recipient. Only a local account gets one: the return path's domain is
//   the local domain and its local part an account name.
// - dsn: one delivery status notification (RFC 3464 inside an RFC 6522
//   multipart/report, in English) per message, naming every failed
//   recipient with the exchanger's reply, and carrying the original
//   message's header block. It is queued in the spool as a message of its
//   own (a fresh number, the body synced, the envelope put in place last),
//   from the empty return path to the sender, so local and remote senders
//   both get it, and its own failure never makes another notice.
//
// A message with the empty return path never gets a notice in either form
// (a notice about a bounce would loop); the event log says so instead.
//
// Thread safety: every function may run on several delivery threads at
// once; each notice takes its own file names. Errors: the result says
// whether a notice was made; a failed recipient that no notice reaches is
// reported in the event log (the context's logEvent). Limits: replies are
// cut to kMaxNoticeReplyText characters, the copied header block to
// kMaxNoticeHeaderBytes, and a notice names at most kMaxNoticeRecipients.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "delivery/context.h"

// One reply line in a report stays well within a line's 998 characters.
constexpr size_t kMaxNoticeReplyText = 900;
// The original header block a report quotes: enough for any honest
// message's headers, and a bound on what a sender can make the report carry.
constexpr size_t kMaxNoticeHeaderBytes = 64 * 1024;
// An envelope holds at most a few dozen recipients; anything beyond this
// did not come from there.
constexpr size_t kMaxNoticeRecipients = 1000;

// One recipient that a message did not reach, and why.
struct FailedRecipient {
    // From 1, in the envelope's order: names the classic notice's file.
    int ordinal = 0;
    std::string address;
    // The exchanger's reply (all lines joined by " "), or a short reason
    // ("no answer from any name server"); empty when nothing is known.
    std::string reply;
    // The exchanger that gave the reply (its host name); empty: none did.
    std::string remoteMta;
    // Still deferred when the queue's lifetime ran out, rather than
    // refused: the report says it gave up after `lifetimeSeconds`.
    bool expired = false;
};

// The message those recipients belong to.
struct FailedMessage {
    // "B0000000042.RCP": numbers the classic notices.
    std::string envelopeName;
    std::string returnPath;
    // The spool's body file, whose header block the report quotes.
    std::string bodyPath;
    // When the message was accepted; 0: the body file's modification time.
    time_t arrival = 0;
    // How long the queue kept trying an expired recipient.
    long long lifetimeSeconds = 0;
};

// Makes the failure notice for `failed` (recipients of `message`), in the
// form [config] notice names. True when a notice was made: in the classic
// form, each recipient's file is in the mailbox; in the dsn form, the
// report is in the spool. False otherwise, after an event-log line: the
// empty return path (never a notice), a classic notice for a sender who is
// not a local account, or a file that could not be made.
bool MakeFailureNotice(SpoolWatcherContext* context, const FailedMessage& message,
                       const std::vector<FailedRecipient>& failed);

// The classic notice for one recipient, into the sender's mailbox. 1 when
// the notice is in the mailbox; 0 when the sender is not a local account
// (nothing is created) or the file cannot be made. Nothing is logged.
int WriteFailureNotice(SpoolWatcherContext* context, const std::string& returnPath,
                       const std::string& recipient, const std::string& noticeName);

// The classic notice's bytes for a time broken down as UTC and the local
// zone's standard-time name (which the Date line shows, though the time is
// UTC).
std::string FormatFailureNotice(const struct tm& utc, const std::string& zoneName,
                                const std::string& domainName, const std::string& returnPath,
                                const std::string& recipient);

// What a report needs beyond the message and its recipients.
struct DsnFrame {
    // The report's own Message-ID, "<B...@host>".
    std::string messageId;
    // The report's Date (the time it is made) and the Arrival-Date.
    time_t now = 0;
    time_t arrival = 0;  // 0: no Arrival-Date field
    // "MAILER-DAEMON@" this domain; the Reporting-MTA is the host name.
    std::string domainName;
    std::string hostName;
};

// The report's bytes as they lie in the spool (lines end in CR LF, the
// last line is the end-of-data line "."): headers, the human-readable
// part, the message/delivery-status part, and the original's header block
// (cut to kMaxNoticeHeaderBytes at a line's end) as text/rfc822-headers.
std::string FormatDeliveryReport(const DsnFrame& frame, const FailedMessage& message,
                                 const std::vector<FailedRecipient>& failed,
                                 const std::string& originalHeaders);

// The status code a recipient's report gives: the reply's enhanced code
// ("550 5.1.1 ..." gives "5.1.1") where it agrees with the reply code, else
// the reply code's class ("4.0.0", "5.0.0"), else "4.4.7" for an expired
// recipient and "5.0.0" for a refused one.
std::string DsnStatusOf(const FailedRecipient& recipient);
