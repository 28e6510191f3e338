// The trace field: its form for each kind of session, and a client's
// HELO name that tries to write the field's syntax or lines of its own.
#include <gtest/gtest.h>

#include "smtpd/trace.h"

namespace {

TEST(TraceField, FormAndHostileHeloNames) {
    struct Case {
        const char* label;
        std::string helo;
        std::optional<std::string> host;
        bool extended, tls, authenticated;
        // An empty string marks the row whose name is too long; its expected line is built in the
        // loop from kMaxTraceName.
        const char* first;  // the field's first line
        // The name grows with the flags: E for EHLO, then S for TLS, then A for a login, so all
        // three give ESMTPSA.
        const char* protocol;
        // The default fills the rows that stop before it; only the IPv6 row gives its own address.
        const char* address = "192.0.2.1";
    } cases[] = {
        {"HELO, no name in the DNS", "client.example", std::nullopt, false, false, false,
         "Received: from client.example ([192.0.2.1])", "SMTP"},
        {"EHLO with a DNS name", "client.example", "mx.example.org", true, false, false,
         "Received: from client.example (mx.example.org [192.0.2.1])", "ESMTP"},
        {"EHLO over TLS, authenticated", "c", std::nullopt, true, true, true,
         "Received: from c ([192.0.2.1])", "ESMTPSA"},
        {"no HELO at all: the address literal", "", std::nullopt, false, false, false,
         "Received: from [192.0.2.1] ([192.0.2.1])", "SMTP"},
        {"syntax and controls in the name", "a(b);c\r\nX-Evil: 1\\", std::nullopt, true, true,
         false, "Received: from a?b??c??X-Evil:?1? ([192.0.2.1])", "ESMTPS"},
        {"an IPv6 client", "c", std::nullopt, true, false, false,
         "Received: from c ([IPv6:2001:db8::1])", "ESMTP", "2001:db8::1"},
        {"a name past the bound", std::string(300, 'n'), std::nullopt, true, false, false, "",
         "ESMTP"},
    };
    for (const Case& c : cases) {
        TraceInfo trace{c.helo,
                        *platform::IpAddress::Parse(c.address),
                        c.host,
                        "mail.example.test",
                        TraceProtocol(c.extended, c.tls, c.authenticated),
                        42,
                        1700000000};
        std::string field = ReceivedField(trace);
        // Cut at the first line break, so a break let through from the HELO name would shorten
        // this line and fail the comparison.
        std::string first = field.substr(0, field.find("\r\n"));
        if (*c.first != '\0') {
            EXPECT_EQ(first, c.first) << c.label;
        } else {
            EXPECT_EQ(first, "Received: from " + std::string(kMaxTraceName, 'n') + " ([192.0.2.1])")
                << c.label;
        }
        // Compares all that follows, so an added line would show. 42 is padded to ten digits after
        // the B, and the time 1700000000 is written in UTC.
        EXPECT_EQ(field.substr(first.size()),
                  std::string("\r\n\tby mail.example.test with ") + c.protocol +
                      " id B0000000042;\r\n\tTue, 14 Nov 2023 22:13:20 +0000\r\n")
            << c.label;
    }
}

}  // namespace
