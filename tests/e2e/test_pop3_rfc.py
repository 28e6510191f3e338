"""POP3 as RFC 1939 and RFC 5034 have it, with Python's poplib against a TLS
instance: NOOP, RSET, DELE and QUIT as one table; a wrong password keeps the
connection (after the growing delay) until the third, and the event log
names the user, never the password; AUTH PLAIN over STLS and over POP3S,
with and without an initial response, refused before TLS."""

import base64
import os
import poplib
import time
import unittest

import harness
from test_tls import POP3S, USERS, client_context, tls_instance

PASSWORD = USERS["alice"]
# Three stored messages of different sizes, so that sizes tell them apart.
MESSAGES = [b"Subject: m%d\r\n\r\n%s\r\n.\r\n" % (i, b"x" * (10 * i)) for i in (1, 2, 3)]
ERR = "-ERR"  # the step must be refused


def plain(user, password, authzid=""):
    return base64.b64encode(("%s\0%s\0%s" % (authzid, user, password)).encode()).decode()


def auth_plain(p, response, initial=True):
    """AUTH PLAIN by hand (poplib has no AUTH): the server's last reply."""
    if initial:
        return p._shortcmd("AUTH PLAIN " + response)
    p._putcmd("AUTH PLAIN")
    challenge, _ = p._getline()
    if challenge != b"+ ":
        raise poplib.error_proto(challenge)
    return p._shortcmd(response)


class TestPop3Rfc(unittest.TestCase):
    def setUp(self):
        self.h, self.work, _, _ = tls_instance(self)
        self.h.start()

    def store(self):
        mailbox = self.h.path("alice", "MAILBOX")
        os.makedirs(mailbox, mode=0o700, exist_ok=True)
        for name in self.h.mailbox("alice"):
            os.remove(os.path.join(mailbox, name))
        names = ["B000000000%d.msg" % i for i in (1, 2, 3)]
        for name, text in zip(names, MESSAGES):
            with open(os.path.join(mailbox, name), "wb") as f:
                f.write(text)
        return names

    def test_noop_rset_dele_quit(self):
        size = [len(m) for m in MESSAGES]
        uid = [b"B000000000%d.msg" % i for i in (1, 2, 3)]

        def listing(numbers):
            return [b"%d %d" % (n, size[n - 1]) for n in numbers]

        # (label, log in first, steps of (call, expected or ERR), messages
        # left after the session: by number)
        cases = [
            ("QUIT before login answers +OK", False,
             [(lambda p: p.quit(), b"+OK")], [1, 2, 3]),
            ("NOOP only after login", False,
             [(lambda p: p.noop(), ERR), (lambda p: p.user("alice"), b"+OK"),
              (lambda p: p.pass_(PASSWORD), b"+OK"), (lambda p: p.noop(), b"+OK"),
              (lambda p: p.quit(), b"+OK")], [1, 2, 3]),
            ("a marked message is gone for the session; QUIT deletes it", True,
             [(lambda p: p.dele(2), b"+OK"),
              (lambda p: p.stat(), (2, size[0] + size[2])),
              (lambda p: p.list()[1], listing([1, 3])),
              (lambda p: p.uidl()[1], [b"1 " + uid[0], b"3 " + uid[2]]),
              (lambda p: p.list(2), ERR), (lambda p: p.uidl(2), ERR),
              (lambda p: p.retr(2), ERR), (lambda p: p.top(2, 0), ERR),
              (lambda p: p.dele(2), ERR),
              (lambda p: p.retr(3)[1][-1], b"x" * 30),
              (lambda p: p.quit(), b"+OK")], [1, 3]),
            ("RSET unmarks every message", True,
             [(lambda p: p.dele(1), b"+OK"), (lambda p: p.dele(3), b"+OK"),
              (lambda p: p.stat(), (1, size[1])),
              (lambda p: p.rset(), b"+OK"),
              (lambda p: p.stat(), (3, sum(size))),
              (lambda p: p.list()[1], listing([1, 2, 3])),
              (lambda p: p.retr(1)[1][-1], b"x" * 10),
              (lambda p: p.dele(3), b"+OK"),
              (lambda p: p.quit(), b"+OK")], [1, 2]),
            ("RSET before login is refused", False,
             [(lambda p: p.rset(), ERR), (lambda p: p.quit(), b"+OK")], [1, 2, 3]),
            ("without QUIT nothing is deleted", True,
             [(lambda p: p.dele(1), b"+OK"), (lambda p: p.close(), None)], [1, 2, 3]),
        ]
        for label, login, steps, left in cases:
            with self.subTest(label):
                names = self.store()
                p = self.h.pop3()
                if login:
                    p.user("alice")
                    p.pass_(PASSWORD)
                for call, expected in steps:
                    if expected == ERR:
                        with self.assertRaises(poplib.error_proto):
                            call(p)
                    else:
                        self.assertEqual(call(p), expected)
                p.close()
                expected_left = [names[n - 1] for n in left]
                self.h.wait_for(lambda: self.h.mailbox("alice") == expected_left,
                                what="the mailbox after the session: %s" % expected_left)

        # QUIT before login also closes the connection.
        d = self.h.dialogue(110)
        d.expect(b"+OK POP3 server ready\r\n")
        d.send_line("QUIT")
        d.expect(b"+OK\r\n")
        d.expect_closed()
        d.close()

    def test_wrong_password_keeps_the_connection_until_the_third(self):
        wrong = ["Wrong-One-%d" % i for i in (1, 2, 3)]
        p = self.h.pop3()
        p.user("alice")
        delays = []
        for password in wrong:
            start = time.monotonic()
            with self.assertRaises(poplib.error_proto) as refused:
                p.pass_(password)
            delays.append(time.monotonic() - start)
            self.assertEqual(refused.exception.args[0], b"-ERR")
        # The throttle's delay grows on the same connection too.
        self.assertGreaterEqual(delays[0], 1.0)
        self.assertGreaterEqual(delays[1], 2.0)
        # The third refusal closes the connection.
        with self.assertRaises((EOFError, poplib.error_proto, OSError)):
            p.stat()
        p.close()
        # Each line is written before its refusal is sent.
        events = [l for l in self.h.event_log().splitlines() if "authentication failed" in l]
        self.assertEqual(len(events), 3, events)
        for line in events:
            self.assertTrue(line.endswith(
                "authentication failed: service=pop3 address=127.0.0.1 user=alice"), line)
        everything = self.h.event_log() + "\n".join(self.h.log_lines("pop3log"))
        for password in wrong:
            self.assertNotIn(password, everything)

    def test_auth_plain(self):
        names = self.store()
        right = plain("alice", PASSWORD)

        def stls():
            p = self.h.pop3()
            self.assertNotIn("SASL", p.capa())
            p.stls(client_context())
            return p

        def pop3s():
            return poplib.POP3_SSL("127.0.0.1", POP3S, context=client_context(), timeout=30)

        # (label, connect, response, initial response or after the
        # challenge, the reply)
        cases = [
            ("STLS, initial response", stls, right, True, b"+OK"),
            ("STLS, after the challenge", stls, right, False, b"+OK"),
            ("POP3S, initial response", pop3s, right, True, b"+OK"),
            ("POP3S, after the challenge", pop3s, right, False, b"+OK"),
            ("POP3S, with the domain", pop3s, plain("alice@example.test", PASSWORD), True,
             b"+OK"),
            ("cancelled", pop3s, "*", False, b"-ERR "),
            ("wrong password", pop3s, plain("alice", "Not-" + PASSWORD), True, b"-ERR"),
            ("for another identity", pop3s, plain("alice", PASSWORD, "bob"), True, b"-ERR"),
            ("before TLS, even on loopback where USER is allowed", self.h.pop3, right, True,
             b"-ERR Logins in the clear are refused here: use STLS first"),
        ]
        for label, connect, response, initial, reply in cases:
            with self.subTest(label):
                p = connect()
                if reply == b"+OK":
                    self.assertEqual(p.capa().get("SASL"), ["PLAIN"])
                    self.assertEqual(auth_plain(p, response, initial), b"+OK")
                    self.assertNotIn("SASL", p.capa())
                    self.assertEqual(p.stat(), (3, sum(len(m) for m in MESSAGES)))
                    p.quit()
                else:
                    with self.assertRaises(poplib.error_proto) as refused:
                        auth_plain(p, response, initial)
                    self.assertEqual(refused.exception.args[0], reply)
                    # Still before login, and still open.
                    with self.assertRaises(poplib.error_proto):
                        p.stat()
                    self.assertEqual(p.quit(), b"+OK")
        self.assertEqual(self.h.mailbox("alice"), names)
        events = [l for l in self.h.event_log().splitlines() if "authentication failed" in l]
        self.assertEqual(len(events), 2, events)
        self.assertNotIn("Not-" + PASSWORD, self.h.event_log())


if __name__ == "__main__":
    harness.run()
