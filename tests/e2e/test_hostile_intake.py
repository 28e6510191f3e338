"""Hostile message texts against the installed service, over raw sockets:
texts that try to end early and smuggle a second, forged message in; texts
whose end an older reader never saw; a text larger than the limit poured
at a small disk; a message that has gone round a mail loop.

Runs in a private mount namespace as well (as every harness run), where
it mounts a small tmpfs as the instance directory."""

import os
import re
import shutil
import subprocess
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw", "bob": "bob-pw"}
HOSTS = ["127.0.0.1 localhost"]
GREETING = b"220 Harbor Gate Version 2.6 (R.K) Ready\r\n"
ACCEPTED = b"250 Message received OK\r\n"
# A second transaction hidden in the text: alice forged as the sender, to bob.
FORGED = (b"MAIL FROM:<alice@example.test>\r\nRCPT TO:<bob@example.test>\r\nDATA\r\n"
          b"Subject: forged\r\n\r\nforged\r\n")
KILO = b"x" * 1024


def started(testcase, config=None, tmpfs_room=None):
    """An instance; with tmpfs_room, its directory is a tmpfs with that many
    bytes free beside the executable and its files."""
    settings = {"config": dict({"domainname": DOMAIN}, **(config or {}))}
    h = harness.instance(testcase, users=USERS, hosts=HOSTS, config=settings)
    if tmpfs_room is not None:
        saved = h.root + "/saved"
        shutil.copytree(h.dir, saved)
        size = sum(os.path.getsize(os.path.join(saved, n)) for n in os.listdir(saved))
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % (size + tmpfs_room),
                        "tmpfs", h.dir], check=True)
        for name in os.listdir(saved):
            shutil.copy2(os.path.join(saved, name), h.dir)
    h.install()
    h.start()
    return h


def open_text(h, recipient="alice"):
    """A dialogue up to "354 OK"."""
    d = h.dialogue(h.smtp_port)
    d.expect(GREETING)
    for line in ["HELO client", "MAIL FROM:<carol@example.org>",
                 "RCPT TO:<%s@%s>" % (recipient, DOMAIN)]:
        d.send_line(line)
        d.expect(b"250 OK\r\n")
    d.send_line("DATA")
    d.expect(b"354 OK\r\n")
    return d


def send_text(h, text):
    """One transaction with this text (its end line included): the answer
    to the text, after which the session still answers QUIT."""
    with open_text(h) as d:
        d.send(text)
        answer = d.read_line()
        d.send_line("QUIT")
        d.expect(b"221 OK\r\n")
        d.expect_closed()
    return answer


def free_bytes(path):
    vfs = os.statvfs(path)
    return vfs.f_bavail * vfs.f_frsize


def messages(h, user):
    return [h.read_bytes(h.path(user, "MAILBOX", n)) for n in h.mailbox(user)]


class TestHostileIntake(unittest.TestCase):
    def test_a_text_ends_only_at_a_line_of_one_dot(self):
        h = started(self)
        cases = [
            # label, text after DATA; each is stored exactly as sent
            ("a forged message after a dot line inside a line",
             b"Subject: real\r\n\r\n" + KILO + b".\r\n" + FORGED + b".\r\n"),
            ("a dot line at the second piece boundary",
             KILO + KILO + b".\r\n" + FORGED + b".\r\n"),
            ("a bare LF ending a piece, then a dot line",
             b"x" * 1023 + b"\n.\r\n" + FORGED + b".\r\n"),
            ("a last line of 1023 bytes", b"y" * 1023 + b"\r\n.\r\n"),
            ("a last line of 1023 + 1024 bytes", b"y" * 2047 + b"\r\n.\r\n"),
            ("LF dot LF", b"hi\n.\n" + FORGED + b".\r\n"),
            ("LF dot CR LF", b"hi\n.\r\n" + FORGED + b".\r\n"),
            ("CR LF dot LF", b"hi\r\n.\n" + FORGED + b".\r\n"),
            ("CR dot CR LF", b"hi\r.\r\n" + FORGED + b".\r\n"),
        ]
        for i, (label, text) in enumerate(cases):
            with self.subTest(label):
                text = b"X-Case: %d\r\n" % i + text
                self.assertEqual(send_text(h, text), ACCEPTED)
                h.wait_for(lambda: text in messages(h, "alice"), what="the text for alice")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(len(h.mailbox("alice")), len(cases))
        self.assertEqual(h.mailbox("bob"), [])
        h.stop()

    def test_an_oversize_text_fills_no_disk_and_the_service_goes_on(self):
        room = 4 << 20
        limit = 1 << 20
        h = started(self, config={"maxmessagesize": limit}, tmpfs_room=room)
        before = free_bytes(h.dir)
        poured = 16 << 20
        line = b"z" * 1022 + b"\r\n"
        with open_text(h) as big:
            least = before
            for _ in range(poured // (64 * len(line))):
                big.send(line * 64)
                least = min(least, free_bytes(h.dir))
            # Meanwhile another client is served, and its message is stored.
            self.assertEqual(send_text(h, b"Subject: small\r\n\r\nsmall\r\n.\r\n"), ACCEPTED)
            big.send(b".\r\n")
            self.assertEqual(big.read_line(), b"552 NG\r\n")
            big.send_line("NOOP")
            self.assertEqual(big.read_line(), b"250 OK\r\n")
        # At most the limit and a buffer were ever on disk for the big text.
        self.assertGreater(least, before - limit - (512 << 10))
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual([re.search(rb"\r\n\r\n(\w+)", m).group(1) for m in messages(h, "alice")],
                         [b"small"])
        self.assertGreater(free_bytes(h.dir), before - (256 << 10))
        h.stop()

    def test_a_text_the_disk_cannot_hold_is_given_back_at_once(self):
        # No limit: the disk fills in the middle of the text.
        h = started(self, config={"maxmessagesize": 0}, tmpfs_room=4 << 20)
        before = free_bytes(h.dir)
        line = b"z" * 1022 + b"\r\n"
        with open_text(h) as big:
            for _ in range(8 << 10):  # 8 MB
                big.send(line)
            # The failed text's space is free again before its end, and
            # others can send.
            h.wait_for(lambda: free_bytes(h.dir) > before - (256 << 10), what="the space back")
            self.assertEqual(send_text(h, b"Subject: small\r\n\r\nsmall\r\n.\r\n"), ACCEPTED)
            big.send(b".\r\n")
            self.assertRegex(big.read_line(), rb"^4\d\d NG\r\n$")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(len(h.mailbox("alice")), 1)
        self.assertGreater(free_bytes(h.dir), before - (256 << 10))
        h.stop()

    def test_a_message_that_went_round_a_loop_is_refused(self):
        h = started(self)
        received = b"Received: from a.example by b.example; Mon, 1 Jan 2026 00:00:00 +0000\r\n"
        cases = [
            ("30 trace fields", received * 30, ACCEPTED),
            ("31 trace fields", received * 31, b"554 NG\r\n"),
        ]
        for label, header, answer in cases:
            with self.subTest(label):
                self.assertEqual(send_text(h, header + b"\r\nbody\r\n.\r\n"), answer)
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual([m.count(b"Received:") for m in messages(h, "alice")], [30])
        h.stop()


if __name__ == "__main__":
    harness.run()
