#include "delivery/notice.h"

#include <string_view>

#include "core/address.h"
#include "core/mailbox.h"
#include "core/recipients.h"
#include "core/spool.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/timezone.h"

namespace {

// "配信エラー" (delivery error) in Shift-JIS (code page 932).
constexpr std::string_view kSubjectSjis = "\x94\x7A\x90\x4D\x83\x47\x83\x89\x81\x5B";
// "への配信は、失敗しました。" (delivery to ... has failed) in Shift-JIS.
constexpr std::string_view kFailedSjis =
    "\x82\xD6\x82\xCC\x94\x7A\x90\x4D\x82\xCD\x81\x41\x8E\xB8\x94\x73\x82\xB5\x82\xDC\x82\xB5"
    "\x82\xBD\x81\x42";
// The time is UTC while %Z names the local zone: that is the notice's
// format, and its readers take it as it is.
constexpr const char* kDateFormat = "%a, %d %b %y %H:%M:%S ";

}  // namespace

std::string FormatFailureNotice(const struct tm& utc, const std::string& zoneName,
                                const std::string& domainName, const std::string& returnPath,
                                const std::string& recipient) {
    std::string text = "Date: ";
    text += platform::FormatTime(kDateFormat, utc);
    text += zoneName;
    text += " \r\n";
    text += "From: sender@" + domainName + "\r\n";
    text += "To: " + returnPath + "\r\n";
    text += "Subject: ";
    text += kSubjectSjis;
    text += "\r\n";
    text += "\r\n";
    text += recipient;
    text += kFailedSjis;
    text += "\r\n";
    text += ".\r\n";
    return text;
}

int WriteFailureNotice(SpoolWatcherContext* context, const std::string& returnPath,
                       const std::string& recipient, const std::string& noticeName) {
    if (returnPath.size() > kMaxAddressText ||
        !RecipientsOf(*context->site)->IsLocalAccount(returnPath)) {
        return 0;
    }
    const SiteContext& site = *context->site;
    std::string mailbox;
    if (!PrepareMailbox(site, returnPath, mailbox)) {
        return 0;
    }
    const std::string text =
        FormatFailureNotice(platform::UniversalTime(platform::Now()), platform::StandardZoneName(),
                            site.domainName, returnPath, recipient);
    return WriteFileToMailbox(site, mailbox, noticeName, text) ? 1 : 0;
}

namespace {

// "MAILER-DAEMON@" the local domain sends the reports.
constexpr std::string_view kReportSender = "MAILER-DAEMON@";
constexpr const char* kRfc5322DateFormat = "%a, %d %b %Y %H:%M:%S +0000";
// Numbers tried for a report's spool files before giving up; the counter
// skips taken ones, so a few suffice even while intakes run.
constexpr int kMaxReportNumberProbes = 1000;
constexpr std::string_view kCrLf = "\r\n";

void LogEvent(const SpoolWatcherContext* context, const std::string& text, bool isError) {
    if (context->logEvent != nullptr) {
        context->logEvent(text, isError);
    }
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Printable ASCII only, cut to `most`: a reply or an address may carry
// anything, and a report's fields are 7-bit lines.
std::string Printable(std::string_view text, size_t most) {
    std::string out;
    out.reserve(std::min(text.size(), most));
    for (char c : text) {
        if (out.size() >= most) {
            break;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        out += u == '\t' || u == '\r' || u == '\n' ? ' ' : (u < 0x20 || u > 0x7E ? '?' : c);
    }
    return out;
}

std::string DateText(time_t t) {
    return platform::FormatTime(kRfc5322DateFormat, platform::UniversalTime(t));
}

// "N days" (or hours, minutes, seconds for a short lifetime), rounded down.
std::string DurationText(long long seconds) {
    struct Unit {
        long long seconds;
        const char* name;
    };
    constexpr Unit kUnits[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    if (seconds < 1) {
        seconds = 0;
    }
    for (const Unit& unit : kUnits) {
        if (seconds >= unit.seconds || unit.seconds == 1) {
            const long long n = seconds / unit.seconds;
            return std::to_string(n) + " " + unit.name + (n == 1 ? "" : "s");
        }
    }
    return "0 seconds";
}

// "550 ..." at the start of a reply: the code, else 0.
int ReplyCodeOf(std::string_view reply) {
    if (reply.size() < 3 || !IsDigit(reply[0]) || !IsDigit(reply[1]) || !IsDigit(reply[2]) ||
        (reply.size() > 3 && reply[3] != ' ' && reply[3] != '-')) {
        return 0;
    }
    return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

// "5.1.1" just after the reply code, when it is an enhanced code of class
// `cls`; empty otherwise.
std::string EnhancedCodeOf(std::string_view reply, char cls) {
    if (reply.size() < 4) {
        return "";
    }
    std::string_view rest = reply.substr(4);
    if (rest.size() < 5 || rest[0] != cls || rest[1] != '.') {
        return "";
    }
    size_t i = 2;
    for (int part = 0; part < 2; ++part) {
        const size_t first = i;
        while (i < rest.size() && IsDigit(rest[i]) && i - first < 3) {
            ++i;
        }
        if (i == first) {
            return "";
        }
        if (part == 0) {
            if (i >= rest.size() || rest[i] != '.') {
                return "";
            }
            ++i;
        }
    }
    if (i < rest.size() && rest[i] != ' ') {
        return "";
    }
    return std::string(rest.substr(0, i));
}

// A line of a header block: a field's first line ("Name:") or a folded
// continuation (leading blank).
bool IsHeaderLine(std::string_view line) {
    if (line.empty()) {
        return false;
    }
    if (line[0] == ' ' || line[0] == '\t') {
        return true;
    }
    for (size_t i = 0; i < line.size(); ++i) {
        const unsigned char u = static_cast<unsigned char>(line[i]);
        if (u == ':') {
            return i > 0;
        }
        if ((u == ' ' || u == '\t') && i > 0) {
            // The obsolete syntax's blanks before the colon.
            const size_t colon = line.find_first_not_of(" \t", i);
            return colon != std::string_view::npos && line[colon] == ':';
        }
        if (u <= 0x20 || u >= 0x7F) {
            return false;
        }
    }
    return false;
}

// The original's header block, read from its first bytes only: up to the
// empty line that ends it or the first line that is not a header line, cut
// at a line's end so it holds at most kMaxNoticeHeaderBytes. Lines keep or
// gain their CR LF. Empty when the body cannot be read.
std::string ReadHeaderBlock(const std::string& bodyPath) {
    platform::File file;
    if (!file.Open(bodyPath, platform::File::Mode::kRead)) {
        return "";
    }
    std::string head(kMaxNoticeHeaderBytes + 2, '\0');
    size_t have = 0;
    while (have < head.size()) {
        const long n = file.Read(head.data() + have, head.size() - have);
        if (n <= 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    head.resize(have);
    std::string block;
    size_t at = 0;
    while (at < head.size()) {
        const size_t end = head.find('\n', at);
        if (end == std::string::npos) {
            break;  // a line cut by the read bound, or one without its end
        }
        std::string_view line(head.data() + at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!IsHeaderLine(line) || block.size() + line.size() + 2 > kMaxNoticeHeaderBytes) {
            break;
        }
        block += line;
        block += kCrLf;
        at = end + 1;
    }
    return block;
}

bool HasEightBit(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return true;
        }
    }
    return false;
}

// What the human-readable part says of one recipient, indented below its
// address.
std::string Explanation(const FailedRecipient& recipient, const FailedMessage& message) {
    const std::string reply = Printable(recipient.reply, kMaxNoticeReplyText);
    const std::string mta = Printable(recipient.remoteMta, kMaxAddressText);
    if (recipient.expired) {
        std::string text = "gave up after " + DurationText(message.lifetimeSeconds);
        if (reply.empty()) {
            return text + " of trying";
        }
        return text + "; the last attempt" + (mta.empty() ? "" : " (" + mta + ")") + ": " + reply;
    }
    if (reply.empty()) {
        return "failed (no reason is known)";
    }
    if (ReplyCodeOf(reply) == 0) {
        return "failed: " + reply;
    }
    return (mta.empty() ? std::string("the exchanger") : mta) + " replied: " + reply;
}

std::string ReporterDomain(const DsnFrame& frame) {
    return frame.domainName.empty() ? frame.hostName : frame.domainName;
}

// The report's bytes with a given boundary (its three parts only; the
// caller makes sure the boundary occurs in none of them).
std::string AssembleReport(const DsnFrame& frame, const FailedMessage& message,
                           const std::string& human, const std::string& status,
                           const std::string& headers, const std::string& boundary) {
    const bool eightBit = HasEightBit(headers);
    std::string text;
    text.reserve(human.size() + status.size() + headers.size() + 1024);
    text += "Date: " + DateText(frame.now) + "\r\n";
    text += "From: ";
    text += kReportSender;
    text += ReporterDomain(frame) + "\r\n";
    text += "To: " + Printable(message.returnPath, kMaxAddressText) + "\r\n";
    text += "Subject: Mail delivery failed\r\n";
    text += "Message-ID: " + frame.messageId + "\r\n";
    // RFC 3834: automatic, so that responders do not answer it.
    text += "Auto-Submitted: auto-replied\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: multipart/report; report-type=delivery-status;\r\n";
    text += "\tboundary=\"" + boundary + "\"\r\n";
    if (eightBit) {
        text += "Content-Transfer-Encoding: 8bit\r\n";
    }
    text += "\r\nThis is a MIME-encapsulated delivery status notification.\r\n";

    text += "\r\n--" + boundary + "\r\n";
    text += "Content-Type: text/plain; charset=us-ascii\r\n";
    text += "Content-Description: Notification\r\n\r\n";
    text += human;

    text += "\r\n--" + boundary + "\r\n";
    text += "Content-Type: message/delivery-status\r\n";
    text += "Content-Description: Delivery report\r\n\r\n";
    text += status;

    text += "\r\n--" + boundary + "\r\n";
    text += "Content-Type: text/rfc822-headers\r\n";
    text += "Content-Description: Undelivered message headers\r\n";
    if (eightBit) {
        text += "Content-Transfer-Encoding: 8bit\r\n";
    }
    text += "\r\n";
    text += headers;

    text += "\r\n--" + boundary + "--\r\n";
    // The spool keeps the end-of-data line as a message's last line.
    text += ".\r\n";
    return text;
}

// Queues `text(messageId)` in the spool as a message of its own from the
// empty return path to `recipient`: the body under a fresh number, synced,
// then the envelope, put in place last and synced with the directory.
template <typename Compose>
bool QueueReport(const SiteContext& site, const std::string& recipient, Compose compose) {
    const std::string& spool = site.spoolDirectory;
    int32_t number =
        site.nextMessageNumber != nullptr ? site.nextMessageNumber() : HighestNumberIn(spool) + 1;
    platform::File body;
    std::string bodyPath;
    for (int probe = 0;; ++probe) {
        if (number <= 0 || probe >= kMaxReportNumberProbes) {
            return false;
        }
        bodyPath = SpoolFilePath(spool, number, SpoolFile::kBody);
        if (!SpoolNumberTaken(spool, number) &&
            body.Open(bodyPath, platform::File::Mode::kCreateNew, kSpoolFileMode)) {
            break;
        }
        if (!SpoolNumberTaken(spool, number)) {
            return false;  // not a taken name: the spool cannot be written
        }
        number = site.nextMessageNumber != nullptr ? site.nextMessageNumber() : number + 1;
    }
    bool ok = body.Write(compose(MessageId(number, site.hostName))) && body.Sync();
    ok = body.Close() && ok;
    const std::string empty;
    const std::string recipients[] = {recipient};
    if (!ok || !WriteEnvelopeFile(spool, number,
                                  FormatEnvelope(number, site.hostName, &empty, recipients))) {
        platform::DeleteFile(bodyPath);
        return false;
    }
    return true;
}

bool MakeDeliveryReport(SpoolWatcherContext* context, const FailedMessage& message,
                        const std::vector<FailedRecipient>& failed) {
    const SiteContext& site = *context->site;
    DsnFrame frame;
    frame.now = platform::Now();
    frame.arrival =
        message.arrival != 0
            ? message.arrival
            : static_cast<time_t>(platform::FileModifiedTime(message.bodyPath).value_or(0));
    frame.domainName = site.domainName;
    frame.hostName = site.hostName;
    const std::string headers = ReadHeaderBlock(message.bodyPath);
    return QueueReport(site, message.returnPath, [&](const std::string& messageId) {
        frame.messageId = messageId;
        return FormatDeliveryReport(frame, message, failed, headers);
    });
}

}  // namespace

std::string DsnStatusOf(const FailedRecipient& recipient) {
    const std::string_view reply = recipient.reply;
    const int code = ReplyCodeOf(reply);
    if (code >= 400 && code < 600) {
        const char cls = reply[0];
        std::string enhanced = EnhancedCodeOf(reply, cls);
        return enhanced.empty() ? std::string(1, cls) + ".0.0" : enhanced;
    }
    // RFC 3463: 4.4.7 is "delivery time expired".
    return recipient.expired ? "4.4.7" : "5.0.0";
}

std::string FormatDeliveryReport(const DsnFrame& frame, const FailedMessage& message,
                                 const std::vector<FailedRecipient>& failed,
                                 const std::string& originalHeaders) {
    const size_t shown = std::min(failed.size(), kMaxNoticeRecipients);
    const std::string host = Printable(frame.hostName, kMaxAddressText);

    std::string human = "This is the mail system at " + host + ".\r\n\r\n";
    human += shown == 1 ? "Your message could not be delivered to this recipient:\r\n"
                        : "Your message could not be delivered to these recipients:\r\n";
    for (size_t i = 0; i < shown; ++i) {
        human += "\r\n<" + Printable(failed[i].address, kMaxAddressText) + ">\r\n";
        human += "    " + Explanation(failed[i], message) + "\r\n";
    }
    if (shown < failed.size()) {
        human += "\r\n... and " + std::to_string(failed.size() - shown) + " more.\r\n";
    }
    human += "\r\nThe headers of your message follow this notice.\r\n";

    std::string status = "Reporting-MTA: dns; " + host + "\r\n";
    if (frame.arrival != 0) {
        status += "Arrival-Date: " + DateText(frame.arrival) + "\r\n";
    }
    for (size_t i = 0; i < shown; ++i) {
        const FailedRecipient& recipient = failed[i];
        status += "\r\nFinal-Recipient: rfc822; " + Printable(recipient.address, kMaxAddressText) +
                  "\r\n";
        status += "Action: failed\r\n";
        status += "Status: " + DsnStatusOf(recipient) + "\r\n";
        if (!recipient.remoteMta.empty()) {
            status +=
                "Remote-MTA: dns; " + Printable(recipient.remoteMta, kMaxAddressText) + "\r\n";
        }
        const std::string reply = Printable(recipient.reply, kMaxNoticeReplyText);
        if (!reply.empty()) {
            // An SMTP reply is the exchanger's; anything else is our reason.
            status += std::string("Diagnostic-Code: ") +
                      (ReplyCodeOf(reply) != 0 ? "smtp; " : "X-Harbor; ") + reply + "\r\n";
        }
    }

    // The boundary must occur in no part; only the quoted headers are the
    // sender's (and the addresses), and each try that fails needs a longer match in them.
    const std::string base = "=_report_" + std::to_string(frame.now) + "_" +
                             std::to_string(NumberOfName(message.envelopeName));
    std::string boundary = base;
    for (int i = 1;
         originalHeaders.find(boundary) != std::string::npos ||
         human.find(boundary) != std::string::npos || status.find(boundary) != std::string::npos;
         ++i) {
        boundary = base + "." + std::to_string(i);
    }
    return AssembleReport(frame, message, human, status, originalHeaders, boundary);
}

bool MakeFailureNotice(SpoolWatcherContext* context, const FailedMessage& message,
                       const std::vector<FailedRecipient>& failed) {
    if (failed.empty()) {
        return true;
    }
    if (message.returnPath.empty()) {
        // A bounce that cannot be delivered is told to nobody: a notice
        // about it would have nowhere to go, or loop.
        for (const FailedRecipient& recipient : failed) {
            LogEvent(context,
                     "Delivery of " + message.bodyPath + " to " + recipient.address + " failed (" +
                         Printable(recipient.reply, kMaxNoticeReplyText) +
                         "); the message has the empty return path, so no failure notice is made",
                     false);
        }
        return false;
    }
    const MailSettings::NoticeForm form = context->site->settings
                                              ? context->site->settings->notice
                                              : MailSettings::NoticeForm::kClassic;
    if (form == MailSettings::NoticeForm::kDsn) {
        if (MakeDeliveryReport(context, message, failed)) {
            return true;
        }
        for (const FailedRecipient& recipient : failed) {
            LogEvent(context,
                     "Delivery of " + message.bodyPath + " to " + recipient.address +
                         " failed, and no delivery report could be queued for the sender \"" +
                         message.returnPath + "\"",
                     true);
        }
        return false;
    }
    bool all = true;
    for (const FailedRecipient& recipient : failed) {
        if (!WriteFailureNotice(
                context, message.returnPath, recipient.address,
                NoticeFileName(NameStem(message.envelopeName), recipient.ordinal))) {
            // Nobody learns of it otherwise.
            LogEvent(context,
                     "Delivery of " + message.bodyPath + " to " + recipient.address +
                         " failed, and no failure notice could be written for the sender \"" +
                         message.returnPath + "\"",
                     true);
            all = false;
        }
    }
    return all;
}
