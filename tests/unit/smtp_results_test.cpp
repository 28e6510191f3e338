// The inbound log writes the result that ended a connection as a number;
// those numbers are part of the log's format and must never move.
#include <gtest/gtest.h>

#include "smtpd/commands.h"
#include "smtpd/inlog.h"

TEST(SmtpResults, EachResultKeepsItsLogNumberAndEndsTheConnectionOrNot) {
    struct Case {
        SmtpResult result;
        int logCode;
        bool ends;
    } cases[] = {
        {SmtpResult::kAnswered, 0, false},     {SmtpResult::kData, 1, false},
        {SmtpResult::kMailAccepted, 2, false}, {SmtpResult::kRcptAccepted, 3, false},
        {SmtpResult::kReset, 4, false},        {SmtpResult::kQuit, 9, true},
        {SmtpResult::kNoInput, -1, true},      {SmtpResult::kMailRefused, -2, true},
        {SmtpResult::kNoSuchUser, -3, true},   {SmtpResult::kRcptRefused, -4, true},
        {SmtpResult::kHostDenied, -98, true},  {SmtpResult::kAddressDenied, -99, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InboundLogCode(c.result), c.logCode) << c.logCode;
        EXPECT_EQ(EndsConnection(c.result), c.ends) << c.logCode;
    }
}
