"""SMTP intake end to end: real clients (smtplib, curl) hand a message to
the installed service, it reaches the local mailbox, and the inbound log
holds one line per connection; a raw dialogue shows the exact replies."""

import re
import subprocess
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
HOSTS = ["127.0.0.1 localhost"]
GREETING = b"220 Harbor Gate Version 2.6 (R.K) Ready\r\n"
LOG_LINE = re.compile(r"^<B\d{10}@[^>]+> \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d\] "
                      r"127\.0\.0\.1 localhost carol@example\.org alice@example\.test $")


def started(testcase):
    h = harness.instance(testcase, users=USERS, hosts=HOSTS,
                         config={"config": {"domainname": DOMAIN}})
    h.install()
    h.start()
    return h


class TestSmtp(unittest.TestCase):
    def test_smtplib_and_curl_deliver_to_a_local_mailbox(self):
        h = started(self)
        # smtplib's EHLO gets "502 NG" and it falls back to HELO.
        with h.smtp() as s:
            s.sendmail("carol@example.org", ["alice@" + DOMAIN],
                       "Subject: one\r\n\r\nvia smtplib\r\n")
        curl = subprocess.run(
            ["curl", "-sS", "--max-time", "30", "--url", "smtp://127.0.0.1:%d" % h.smtp_port,
             "--mail-from", "carol@example.org", "--mail-rcpt", "alice@" + DOMAIN, "-T", "-"],
            input=b"Subject: two\r\n\r\nvia curl\r\n..dot\r\n", capture_output=True)
        self.assertEqual(curl.returncode, 0, curl.stderr)

        names = h.wait_for(lambda: len(h.mailbox("alice")) == 2 and h.mailbox("alice"),
                           what="two messages for alice")
        bodies = sorted(h.read_bytes(h.path("alice", "MAILBOX", n)) for n in names)
        self.assertIn(b"\r\n\r\nvia smtplib\r\n", bodies[0])
        self.assertIn(b"\r\n\r\nvia curl\r\n..dot\r\n", bodies[1])
        for body in bodies:
            self.assertTrue(body.endswith(b"\r\n.\r\n"), body)

        lines = h.wait_for(lambda: len(h.log_lines("inlog")) == 2 and h.log_lines("inlog"),
                           what="two inbound log lines")
        for line in lines:
            self.assertRegex(line, LOG_LINE)
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        h.stop()

    def test_raw_dialogue_with_pipelined_end_and_quit(self):
        h = started(self)
        d = h.dialogue(h.smtp_port)
        d.expect(GREETING)
        for line, reply in [("EHLO client", "502 NG"), ("HELO client", "250 OK"),
                            ("MAIL FROM:<carol@example.org>", "250 OK"),
                            ("RCPT TO:<Alice@Example.TEST>", "250 OK"),
                            ("DATA", "354 OK")]:
            d.send_line(line)
            d.expect(reply + "\r\n")
        d.send("Subject: raw\r\n\r\nhello\r\n.\r\nQUIT\r\n")
        d.expect("250 Message received OK\r\n221 OK\r\n")
        d.expect_closed()
        name = h.wait_for(lambda: h.mailbox("alice"), what="a message for alice")[0]
        self.assertEqual(h.read_bytes(h.path("alice", "MAILBOX", name)),
                         b"Subject: raw\r\n\r\nhello\r\n.\r\n")

        # A foreign sender may not relay, even from a relay network.
        d = h.dialogue(h.smtp_port)
        d.expect(GREETING)
        d.send("MAIL FROM:<carol@example.org>\r\nRCPT TO:<dave@far.example>\r\n")
        d.expect("250 OK\r\n500 NG %s\r\n" % DOMAIN)
        d.expect_closed()
        h.wait_for(lambda: any(" err=-4 localhost carol@example.org " in l
                               for l in h.log_lines("inlog")), what="the refusal's log line")
        h.stop()


if __name__ == "__main__":
    harness.run()
