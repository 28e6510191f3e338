"""Delivery reports (notice=dsn) end to end: a refused recipient makes one
RFC 3464 report, which Python's email package reads as a multipart/report
of three parts; a local sender fetches it over POP3, a remote one gets it
relayed from the null sender; and neither a bounce nor a report that
fails is ever answered.

Harbor listens on another SMTP port, so the test's exchanger has port 25
of its own address; its name resolves through the test's name server."""

import email
import email.policy
import os
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
NAME_SERVER = "127.0.0.53"
MX = ("127.0.0.11", "mx1.example.net")
HOSTNAME = "relay.example.test"
REFUSAL = b"550 5.1.1 <bob@example.net>: no such user"


def NameServer():
    """Answers the MX query for example.net with MX, and MX's address."""
    return harness.NameServer(NAME_SERVER, mx={"example.net": [(10, MX[1])]},
                              hosts={MX[1]: [MX[0]]})


class Exchanger(harness.ExchangerBase):
    """Refuses RCPT for the addresses in `refused` with REFUSAL and takes
    everything else; keeps each session's MAIL, RCPT and message text."""

    def __init__(self, address, refused):
        self.refused = {r.lower() for r in refused}
        self.sessions = []
        super().__init__(address)

    def serve(self, conn):
        conn.settimeout(harness.DEFAULT_TIMEOUT)
        session = {"mail": None, "rcpt": [], "data": None}
        self.sessions.append(session)
        conn.sendall(b"220 sink ready\r\n")
        reader = conn.makefile("rb")
        data = None
        try:
            for raw in reader:
                line = raw.rstrip(b"\r\n")
                if data is not None:
                    if line == b".":
                        session["data"] = b"".join(data)
                        data = None
                        conn.sendall(b"250 queued\r\n")
                    else:
                        data.append(line[1:] + b"\r\n" if line.startswith(b"..")
                                    else line + b"\r\n")
                    continue
                verb = line[:4].upper()
                if verb == b"MAIL":
                    session["mail"] = line
                    conn.sendall(b"250 ok\r\n")
                elif verb == b"RCPT":
                    address = line.split(b"<", 1)[-1].rstrip(b">").decode().lower()
                    session["rcpt"].append(address)
                    conn.sendall(REFUSAL + b"\r\n" if address in self.refused else b"250 ok\r\n")
                elif verb == b"DATA":
                    data = []
                    conn.sendall(b"354 go ahead\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    break
                elif line:
                    conn.sendall(b"250 ok\r\n")
                else:
                    conn.sendall(b"500 empty\r\n")
        except OSError:
            pass


def parse_report(testcase, text, sender):
    """The report's three parts, after the checks every report passes."""
    report = email.message_from_bytes(text, policy=email.policy.compat32)
    testcase.assertEqual(report["From"], "MAILER-DAEMON@" + DOMAIN)
    testcase.assertEqual(report["To"], sender)
    testcase.assertEqual(report["Auto-Submitted"], "auto-replied")
    testcase.assertEqual(report.get_content_type(), "multipart/report")
    testcase.assertEqual(report.get_param("report-type"), "delivery-status")
    self_defects = [d for part in report.walk() for d in part.defects]
    testcase.assertEqual(self_defects, [])
    parts = report.get_payload()
    testcase.assertEqual([p.get_content_type() for p in parts],
                         ["text/plain", "message/delivery-status", "text/rfc822-headers"])
    return parts


class TestDeliveryReports(unittest.TestCase):
    def harbor(self, **config):
        settings = {"domainname": DOMAIN, "smtpport": 2525, "notice": "dsn"}
        settings.update(config)
        h = harness.instance(self, users=USERS, hostname=HOSTNAME,
                             resolv_conf="nameserver %s\n" % NAME_SERVER,
                             config={"config": settings})
        h.install()
        return h

    def serve(self, thing):
        self.addCleanup(thing.close)
        return thing

    def queue(self, h, number, return_path, recipients, text):
        """A message in the spool as the intake leaves it, before the start."""
        os.makedirs(h.spool, exist_ok=True)
        stem = os.path.join(h.spool, "B%010d" % number)
        with open(stem + ".MSG", "wb") as f:
            f.write(text + b".\r\n")
        with open(stem + ".RCP", "wb") as f:
            f.write(b"Message-ID: <B%010d@%s>\r\nReturn-path: %s\r\n" % (
                number, HOSTNAME.encode(), return_path.encode()))
            for r in recipients:
                f.write(b"Recipient: %s\r\n" % r.encode())

    def test_a_local_sender_fetches_the_report_over_pop3(self):
        self.serve(NameServer())
        mx = self.serve(Exchanger(MX[0], refused=["bob@example.net"]))
        h = self.harbor()
        h.start()
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net"],
                       "Subject: lunch\r\nX-Tag: mine\r\n\r\nsecret body\r\n")
        names = h.wait_for(lambda: h.mailbox("alice"), what="the report in alice's mailbox")
        self.assertEqual(len(names), 1, names)
        # By the spool, like any message: its own number, no "_001" name.
        self.assertRegex(names[0], r"^B\d{10}\.msg$")
        pop = h.pop3()
        pop.user("alice")
        pop.pass_("alice-pw")
        _, lines, _ = pop.retr(1)
        pop.quit()
        parts = parse_report(self, b"\r\n".join(lines) + b"\r\n", "alice@" + DOMAIN)

        human = parts[0].get_payload()
        self.assertIn("<bob@example.net>", human)
        fields = parts[1].get_payload()
        self.assertEqual(fields[0]["Reporting-MTA"], "dns; " + HOSTNAME)
        self.assertIsNotNone(fields[0]["Arrival-Date"])
        self.assertEqual(len(fields), 2, [f.items() for f in fields])
        self.assertEqual(fields[1]["Final-Recipient"], "rfc822; bob@example.net")
        self.assertEqual(fields[1]["Action"], "failed")
        self.assertEqual(fields[1]["Status"], "5.1.1")
        self.assertEqual(fields[1]["Diagnostic-Code"], "smtp; " + REFUSAL.decode())
        headers = parts[2].get_payload()
        self.assertRegex(headers, r"^(Received: .*\r\n)*Subject: .*lunch\r\nX-Tag: mine\r\n$")
        self.assertNotIn("secret body", b"\r\n".join(lines).decode("latin-1"))
        self.assertEqual(len(mx.sessions), 1, "the report stays here")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        h.stop()

    def test_a_remote_sender_gets_the_report_from_the_null_sender(self):
        self.serve(NameServer())
        mx = self.serve(Exchanger(MX[0], refused=["bob@example.net"]))
        h = self.harbor()
        self.queue(h, 500, "carol@example.net", ["bob@example.net"],
                   b"Subject: from afar\r\nMessage-ID: <c1@example.net>\r\n\r\nhello\r\n")
        h.start()
        h.wait_for(lambda: len(mx.sessions) >= 2 and mx.sessions[1]["data"] is not None,
                   what="the report relayed to carol's exchanger")
        refused, report = mx.sessions[:2]
        self.assertEqual(refused["mail"], b"MAIL From: <carol@example.net>")
        self.assertEqual(report["mail"], b"MAIL From: <>")
        self.assertEqual(report["rcpt"], ["carol@example.net"])
        parts = parse_report(self, report["data"], "carol@example.net")
        fields = parts[1].get_payload()
        self.assertEqual(fields[1]["Final-Recipient"], "rfc822; bob@example.net")
        self.assertIn("Subject: from afar\r\nMessage-ID: <c1@example.net>\r\n",
                      parts[2].get_payload())
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(len(mx.sessions), 2)
        h.stop()

    def test_a_bounce_or_a_report_that_fails_is_never_answered(self):
        self.serve(NameServer())
        mx = self.serve(Exchanger(MX[0], refused=["bob@example.net", "nobody@example.net"]))
        for form in ("dsn", "classic"):
            with self.subTest(notice=form):
                mx.sessions.clear()
                h = self.harbor(notice=form)
                # A bounce to bob; and nobody's message to bob, whose report
                # (in the dsn form) nobody's exchanger refuses too.
                self.queue(h, 600, "", ["bob@example.net"], b"Subject: a bounce\r\n\r\nx\r\n")
                self.queue(h, 601, "nobody@example.net", ["bob@example.net"],
                           b"Subject: y\r\n\r\ny\r\n")
                h.start()
                h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
                log = h.wait_for(
                    lambda: [line for line in h.event_log().splitlines()
                             if "the empty return path, so no failure notice is made" in line],
                    what="the event log's word on the untold failures")
                h.stop()
                mails = [s["mail"] for s in mx.sessions]
                if form == "dsn":
                    self.assertEqual(sorted(mails), [b"MAIL From: <>", b"MAIL From: <>",
                                                     b"MAIL From: <nobody@example.net>"])
                    self.assertEqual(len(log), 2, log)
                else:
                    # The classic notice reaches local accounts only.
                    self.assertEqual(sorted(mails), [b"MAIL From: <>",
                                                     b"MAIL From: <nobody@example.net>"])
                    self.assertEqual(len(log), 1, log)
                self.assertIn(" INFO Delivery of ", log[0])
                self.assertEqual(h.listdir(h.path("nobody")), [])


if __name__ == "__main__":
    harness.run()
