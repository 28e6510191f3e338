"""Relay attempts from a stranger against the installed service: a client
outside every relay network, claiming a local sender, sends each hostile
recipient path with a raw socket and pipelines its text and QUIT behind it.
Every attempt is refused and closed; nothing is queued or relayed for a
remote domain (no outbound log, no failure notice for the local sender); a
source route that ends in a local address is read as that address."""

import unittest

import harness

DOMAIN = "example.test"
STRANGER = "192.0.2.10"
GREETING = b"220 Harbor Gate Version 2.6 (R.K) Ready\r\n"
BAD = b"501 NG\r\n"
NO_RELAY = b"500 NG example.test\r\n"

# (recipient line, reply, code in the inbound log)
ATTEMPTS = [
    (b"RCPT TO:@example.test><alice@elsewhere.example>", BAD, -3),
    (b"RCPT TO:<alice@example.test><alice@elsewhere.example>", BAD, -3),
    (b"RCPT TO:<alice@example.test> <user@elsewhere.example>", BAD, -3),
    (b"RCPT TO:<alice@example.test>user@elsewhere.example", BAD, -3),
    (b"RCPT TO:<user@elsewhere.example@example.test>", BAD, -3),
    (b"RCPT TO:<alice@example.test@elsewhere.example>", BAD, -3),
    (b"RCPT TO:<\"user@elsewhere.example\"@example.test>", BAD, -3),
    (b"RCPT TO:<alice@example.test> ORCPT=<user@elsewhere.example>", BAD, -3),
    (b"RCPT TO:alice@example.test<user@elsewhere.example>", BAD, -3),
    (b"RCPT TO:<alice@example.test\xe2\x80\xa8@elsewhere.example>", BAD, -3),
    (b"RCPT TO:<alice\x85@example.test>", BAD, -3),
    (b"RCPT TO:<user%elsewhere.example@example.test>", BAD, -3),
    (b"RCPT TO:<@example.test:user@elsewhere.example>", NO_RELAY, -4),
    (b"RCPT TO:user@elsewhere.example SIZE=10", NO_RELAY, -4),
    (b"RCPT TO:<user@elsewhere.example>", NO_RELAY, -4),
]
TEXT = b"DATA\r\nSubject: relayed?\r\n\r\nhello\r\n.\r\nQUIT\r\n"


class TestHostileRelay(unittest.TestCase):
    def test_stranger_cannot_relay_by_any_form_of_path(self):
        harness.add_address(STRANGER)
        h = harness.instance(self, users={"alice": "alice-pw"},
                             hosts=["127.0.0.1 localhost", STRANGER + " stranger.example"],
                             config={"config": {"domainname": DOMAIN}})
        h.install()
        h.start()

        for line, reply, _ in ATTEMPTS:
            with self.subTest(line=line):
                d = h.dialogue(h.smtp_port, host=STRANGER, source=STRANGER)
                d.expect(GREETING)
                d.send(b"HELO stranger\r\nMAIL FROM:<alice@example.test>\r\n" + line + b"\r\n"
                       + TEXT)
                d.expect(b"250 OK\r\n250 OK\r\n" + reply)
                d.expect_closed()
                d.close()

        # One plain reading that is local: delivered to alice, nowhere else.
        d = h.dialogue(h.smtp_port, host=STRANGER, source=STRANGER)
        d.expect(GREETING)
        d.send(b"MAIL FROM:<alice@example.test>\r\n"
               b"RCPT TO:<@elsewhere.example:alice@example.test>\r\n" + TEXT)
        d.expect(b"250 OK\r\n250 OK\r\n354 OK\r\n250 Message received OK\r\n221 OK\r\n")
        d.expect_closed()
        d.close()

        h.wait_for(lambda: h.mailbox("alice") and not h.listdir(h.spool),
                   what="the local message delivered and an empty spool")
        lines = h.wait_for(lambda: len(h.log_lines("inlog")) == len(ATTEMPTS) + 1
                           and h.log_lines("inlog"), what="a log line per connection")
        for (line, _, code), logged in zip(ATTEMPTS, lines):
            self.assertIn(" %s err=%d stranger.example alice@example.test " % (STRANGER, code),
                          logged, line)
            self.assertNotIn("@elsewhere.example ", logged, line)
        self.assertTrue(lines[-1].endswith(" alice@example.test alice@example.test "), lines[-1])
        self.assertTrue(all(c.isascii() and c.isprintable() for l in lines for c in l), lines)
        h.stop()
        # Nothing went out, and no notice came back to the claimed sender.
        self.assertEqual(h.log_lines("outlog"), [])
        self.assertEqual(len(h.mailbox("alice")), 1)
        body = h.read_bytes(h.path("alice", "MAILBOX", h.mailbox("alice")[0]))
        self.assertIn(b"Subject: relayed?", body)


if __name__ == "__main__":
    harness.run()
