#include "delivery/notice.h"

#include "core/address.h"
#include "core/mailbox.h"
#include "core/spool.h"
#include "platform/clock.h"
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
        !IsLocalAccountAddress(returnPath, context->site->domainName,
                               context->site->userList.get())) {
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

void LogEvent(const SpoolWatcherContext* context, const std::string& text, bool isError) {
    if (context->logEvent != nullptr) {
        context->logEvent(text, isError);
    }
}

}  // namespace

bool MakeFailureNotice(SpoolWatcherContext* context, const FailedMessage& message,
                       const std::vector<FailedRecipient>& failed) {
    if (failed.empty()) {
        return true;
    }
    if (message.returnPath.empty()) {
        // A bounce that cannot be delivered is told to nobody: its notice
        // would go to the empty return path, or loop.
        for (const FailedRecipient& recipient : failed) {
            LogEvent(context,
                     "Delivery of " + message.bodyPath + " to " + recipient.address +
                         " failed; the message has the empty return path, so no failure "
                         "notice is made",
                     false);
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
