"""POP3 against hostile input, end to end: a stored message with a "." after
a bare LF is read whole by poplib, fetchmail and curl, and the session stays
in step; root is refused whatever its password; wrong passwords are
answered after a growing delay."""

import os
import poplib
import subprocess
import tempfile
import time
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "Secret-Pw1"}
ROOT_PASSWORD = "root-pw"

# As curl's SMTP upload of an LF-only file could leave it: after the bare LF
# a "." line and what a client would take for commands or replies.
BARE_LF_MESSAGE = (b"Subject: bare LF\r\n\r\nfirst line\n.\r\n+OK fake reply\r\nQUIT\r\n"
                   b"middle\n.hidden dot\r\nlast line\r\n.\r\n")


class TestHostilePop3(unittest.TestCase):
    def setUp(self):
        self.h = harness.instance(self, users=USERS, config={"config": {"domainname": DOMAIN}})
        # root is an account PAM knows, with a password that PAM accepts.
        with open(os.path.join(self.h.root, "etc", "passdb"), "a") as f:
            f.write("root:%s:harbor\n" % ROOT_PASSWORD)
        self.h.install()
        self.h.start()
        self.work = tempfile.mkdtemp(prefix="harbor-hostile-pop3-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])

    def store(self, content, name="B0000000001.msg"):
        mailbox = self.h.path("alice", "MAILBOX")
        os.makedirs(mailbox, mode=0o700, exist_ok=True)
        with open(os.path.join(mailbox, name), "wb") as f:
            f.write(content)
        os.chmod(os.path.join(mailbox, name), 0o600)

    def login(self):
        p = self.h.pop3()
        p.user("alice")
        p.pass_(USERS["alice"])
        return p

    def test_bare_lf_dot_message_is_read_whole_by_poplib(self):
        self.store(BARE_LF_MESSAGE)
        p = self.login()
        lines = p.retr(1)[1]
        # poplib ends lines at LF and takes one dot off a stuffed line.
        expected = [l.rstrip(b"\r") for l in BARE_LF_MESSAGE[:-len(b".\r\n")].split(b"\n")][:-1]
        self.assertEqual(lines, expected)
        # TOP counts the stored CR LF lines: the header, the blank line and
        # two body lines, the first of which holds a bare LF.
        self.assertEqual(p.top(1, 2)[1], expected[:5])
        # In step: the next reply is STAT's, not the message's rest.
        self.assertEqual(p.stat(), (1, len(BARE_LF_MESSAGE)))
        p.quit()

    def test_bare_lf_dot_message_is_fetched_whole_by_fetchmail_and_kept_till_then(self):
        self.store(BARE_LF_MESSAGE)
        out = os.path.join(self.work, "delivered")
        rc = os.path.join(self.work, "fetchmailrc")
        with open(rc, "w") as f:
            # Stock settings but one: this server offers no TLS, which
            # fetchmail would otherwise demand.
            f.write('poll 127.0.0.1 protocol POP3 port %d user "alice" password "%s" '
                    'sslproto "" mda "cat > %s"\n' % (self.h.pop3_port, USERS["alice"], out))
        os.chmod(rc, 0o600)
        # Its lock and state files of its own, so that runs side by side
        # do not take each other for a second fetchmail.
        env = dict(os.environ, HOME=self.work, FETCHMAILHOME=self.work)
        r = subprocess.run(["fetchmail", "--nosyslog", "-f", rc, "-i",
                            os.path.join(self.work, "ids"), "--pidfile",
                            os.path.join(self.work, "fetchmail.pid")],
                           capture_output=True, timeout=120, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out, "rb") as f:
            delivered = f.read()
        # fetchmail hands the MDA LF line ends and puts its Received: lines
        # in front; the message itself must follow, every line of it.
        text = BARE_LF_MESSAGE[:-len(b".\r\n")].replace(b"\r\n", b"\n")
        self.assertTrue(delivered.endswith(text), delivered)
        # fetchmail deletes what it fetched, here only after a whole copy.
        self.h.wait_for(lambda: self.h.mailbox("alice") == [], what="fetchmail's deletion")

    def test_bare_lf_dot_message_is_read_whole_by_curl(self):
        self.store(BARE_LF_MESSAGE)
        r = subprocess.run(["curl", "-sS", "--max-time", "30", "-u", "alice:" + USERS["alice"],
                            "pop3://127.0.0.1:%d/1" % self.h.pop3_port],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        # curl ends lines at CR LF only: to it the dots after a bare LF are
        # inside a line, so it keeps the one the server put in front.
        expected = BARE_LF_MESSAGE[:-len(b".\r\n")].replace(b"\n.", b"\n..").replace(
            b"\r\n..", b"\r\n.")
        self.assertEqual(r.stdout, expected)

    def test_root_is_refused_as_a_wrong_password_is(self):
        for user, password in (("root", ROOT_PASSWORD), ("alice", "wrong")):
            d = self.h.dialogue(self.h.pop3_port)
            d.expect(b"+OK POP3 server ready\r\n")
            d.send_line("USER " + user)
            d.expect(b"+OK\r\n")
            d.send_line("PASS " + password)
            d.expect(b"-ERR\r\n")
            d.send_line("STAT")
            d.expect(b"-ERR \r\n")
            d.close()
        self.assertFalse(os.path.exists(self.h.path("root")))
        self.assertTrue(any(l.startswith("root from 127.0.0.1 pass NG")
                            for l in self.h.log_lines("pop3log")))

    def test_wrong_passwords_are_answered_after_a_growing_delay(self):
        delays = []
        for _ in range(2):
            p = self.h.pop3()
            p.user("alice")
            start = time.monotonic()
            with self.assertRaises(poplib.error_proto):
                p.pass_("wrong")
            delays.append(time.monotonic() - start)
            p.close()
        self.assertGreaterEqual(delays[0], 1.0)
        self.assertGreaterEqual(delays[1], 2.0)
        # The right password still gets in, and clears the address.
        self.login().quit()
        p = self.h.pop3()
        p.user("alice")
        start = time.monotonic()
        with self.assertRaises(poplib.error_proto):
            p.pass_("wrong")
        self.assertGreaterEqual(time.monotonic() - start, 1.0)
        p.close()


if __name__ == "__main__":
    harness.run()
