"""POP3 end to end: mail sent with smtplib is listed, retrieved and deleted
with Python's poplib and with curl, against passwords checked through PAM;
a wrong password leaves the connection open for the right one; a session's
message numbers hold while new mail arrives."""

import poplib
import subprocess
import unittest

import harness

DOMAIN = "example.test"
# A password with capitals: it must reach PAM exactly as typed.
USERS = {"alice": "Secret-Pw1", "bob": "bob-pw"}


def body(subject, lines):
    return "Subject: %s\r\n\r\n%s\r\n" % (subject, "\r\n".join(lines))


class TestPop3(unittest.TestCase):
    def setUp(self):
        self.h = harness.instance(self, users=USERS, config={"config": {"domainname": DOMAIN}})
        self.h.install()
        self.h.start()

    def send(self, text, to="alice"):
        before = len(self.h.mailbox(to))
        with self.h.smtp() as s:
            s.sendmail("bob@" + DOMAIN, [to + "@" + DOMAIN], text)
        self.h.wait_for(lambda: len(self.h.mailbox(to)) > before, what="delivery to " + to)

    def login(self, user="alice"):
        p = self.h.pop3()
        self.assertEqual(p.getwelcome(), b"+OK POP3 server ready")
        p.user(user)
        p.pass_(USERS[user])
        return p

    def test_poplib_lists_retrieves_and_deletes(self):
        self.send(body("first", ["hello", ".starts with a dot", "."]))
        p = self.login()
        count, size = p.stat()
        self.assertEqual(count, 1)
        names = self.h.mailbox("alice")
        stored = self.h.read_bytes(self.h.path("alice", "MAILBOX", names[0]))
        self.assertEqual(size, len(stored))
        self.assertEqual(p.list()[1], [b"1 %d" % len(stored)])
        self.assertEqual(p.uidl()[1], [b"1 " + names[0].encode()])
        lines = p.retr(1)[1]
        self.assertIn(b"Subject: first", lines)
        self.assertEqual(lines[-3:], [b"hello", b".starts with a dot", b"."])
        top = p.top(1, 0)[1]
        self.assertIn(b"Subject: first", top)
        self.assertEqual(top[-1], b"")
        self.assertNotIn(b"hello", top)
        p.dele(1)
        self.assertEqual(self.h.mailbox("alice"), names)  # only QUIT deletes
        p.quit()
        self.h.wait_for(lambda: self.h.mailbox("alice") == [], what="the deletion")
        # The QUIT line follows the reply.
        log = self.h.wait_for(lambda: [l for l in self.h.log_lines("pop3log") if " quit " in l]
                              and self.h.log_lines("pop3log"), what="the QUIT log line")
        for word in ("user OK", "pass OK", "stat OK", "retr OK", "dele OK", "quit OK"):
            self.assertTrue(any("alice from 127.0.0.1 " + word in l for l in log), (word, log))

    def test_wrong_or_lowercased_password_is_refused_and_the_right_one_gets_in(self):
        p = self.h.pop3()
        p.user("alice")
        for password in ("nope", USERS["alice"].lower()):
            with self.assertRaises(poplib.error_proto) as refused:
                p.pass_(password)
            self.assertEqual(refused.exception.args[0], b"-ERR")
            with self.assertRaises(poplib.error_proto):
                p.stat()
        # The same connection takes the right password.
        p.pass_(USERS["alice"])
        self.assertEqual(p.stat(), (0, 0))
        p.quit()
        self.assertTrue(any(l.startswith("alice from 127.0.0.1 pass NG")
                            for l in self.h.log_lines("pop3log")))

    def test_curl_lists_retrieves_and_deletes(self):
        self.send(body("by curl", ["line one", "line two"]))
        url = "pop3://127.0.0.1:%d/" % self.h.pop3_port
        auth = ["-u", "alice:" + USERS["alice"]]

        def curl(*args):
            r = subprocess.run(["curl", "-sS", "--max-time", "30", *auth, *args],
                               capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout

        stored = self.h.read_bytes(self.h.path("alice", "MAILBOX", self.h.mailbox("alice")[0]))
        self.assertEqual(curl(url), b"1 %d\r\n" % len(stored))
        retrieved = curl(url + "1")
        self.assertIn(b"Subject: by curl\r\n\r\nline one\r\nline two\r\n", retrieved)
        curl("-X", "DELE", "-I", url + "1")
        self.h.wait_for(lambda: self.h.mailbox("alice") == [], what="the deletion by curl")

    def test_numbers_hold_while_mail_arrives_during_a_session(self):
        self.send(body("old", ["one"]))
        p = self.login()
        first = p.uidl()[1]
        self.assertEqual(len(first), 1)
        self.send(body("new", ["two"]))
        self.assertEqual(len(self.h.mailbox("alice")), 2)
        self.assertEqual(p.stat()[0], 1)
        self.assertEqual(p.uidl()[1], first)
        self.assertIn(b"Subject: old", p.retr(1)[1])
        with self.assertRaises(poplib.error_proto):
            p.retr(2)
        p.dele(1)
        p.quit()
        self.h.wait_for(lambda: len(self.h.mailbox("alice")) == 1, what="the deletion")
        p = self.login()
        self.assertEqual(p.stat()[0], 1)
        self.assertIn(b"Subject: new", p.retr(1)[1])
        p.quit()


if __name__ == "__main__":
    harness.run()
