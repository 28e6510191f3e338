"""Resources under hostile clients: idle connections do not delay others, an
endless line or body does not grow the server's memory, a full disk gives
refusals instead of acknowledgements and loses nothing accepted, and a POP3
client that stops reading does not hold anyone else up.

Runs in a private mount namespace as well (as every harness run), where
it mounts a small tmpfs as the instance directory."""

import os
import re
import resource
import shutil
import socket
import subprocess
import time
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw", "bob": "bob-pw"}
HOSTS = ["127.0.0.1 localhost"]
GREETING = b"220 Harbor Gate Version 2.6 (R.K) Ready\r\n"
ACCEPTED = b"250 Message received OK\r\n"
IDLE_CLIENTS = 1000
# A normal client's every reply comes within this, however many others
# sit idle or stalled: a generous bound on a functional promise, not a
# measure of speed. Sanitized builds get more; ThreadSanitizer's runtime
# alone takes milliseconds to start each of the idle clients' threads.
REPLY_DEADLINE = 1.0
SANITIZED_FACTOR = {None: 1, "asan": 5, "tsan": 20}
# How much the server's resident memory may grow while a client pours an
# endless line or body at it: a few buffers, not what was sent.
MEMORY_BOUND = 16 << 20
POURED = 64 << 20


def reply_deadline(h):
    return REPLY_DEADLINE * SANITIZED_FACTOR[harness.sanitizer(h.exe)]


def started(testcase, settings=None, **kwargs):
    config = {"config": dict({"domainname": DOMAIN}, **(settings or {}))}
    h = harness.instance(testcase, users=USERS, hosts=HOSTS, config=config, **kwargs)
    h.install()
    h.start()
    return h


def service_pid(h):
    return h.status()["pid"]


def memory_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def send_message(h, recipient, body, timeout):
    """One transaction on a fresh connection, each reply bounded by timeout:
    the replies, the last of which is the answer to the final dot."""
    replies = []
    with h.dialogue(h.smtp_port, timeout=timeout) as d:
        replies.append(d.read_line())
        for line in ["HELO client", "MAIL FROM:<carol@example.org>",
                     "RCPT TO:<%s@%s>" % (recipient, DOMAIN), "DATA"]:
            d.send_line(line)
            replies.append(d.read_line())
            if not replies[-1].startswith((b"250 ", b"354 ")):
                return replies
        d.send(body + b".\r\n")
        replies.append(d.read_line())
        d.send_line("QUIT")
    return replies


def body_with(token, size=0):
    text = b"Subject: %s\r\nX-Token: %s\r\n\r\n" % (token, token)
    line = b"x" * 78 + b"\r\n"
    return text + line * (size // len(line))


def tokens_in_mailbox(h, user):
    found = []
    for name in h.mailbox(user):
        if name.startswith("."):
            continue  # a delivery in progress, under its partial name
        data = h.read_bytes(h.path(user, "MAILBOX", name))
        match = re.search(rb"X-Token: (\S+)\r\n", data)
        if match and data.endswith(b"\r\n.\r\n"):
            found.append(match.group(1))
    return found


class TestResources(unittest.TestCase):
    def test_idle_connections_do_not_delay_a_normal_client(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = min(hard, 4 * IDLE_CLIENTS)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # All from one address, and all to be served: caps above them.
        caps = str(2 * IDLE_CLIENTS)
        h = started(self, {"maxconnections": caps, "maxconnectionsperip": caps})
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(IDLE_CLIENTS):
            idle.append(socket.create_connection(("127.0.0.1", h.smtp_port), timeout=30))

        deadline = reply_deadline(h)
        replies = send_message(h, "alice", body_with(b"among-the-idle"), deadline)
        self.assertEqual(replies[0], GREETING)
        self.assertEqual(replies[-1], ACCEPTED)
        h.wait_for(lambda: tokens_in_mailbox(h, "alice") == [b"among-the-idle"],
                   what="the message in alice's mailbox")
        # The idle ones were served all along: the last one still gets its
        # greeting and can end its session.
        last = idle[-1]
        last.settimeout(30)
        self.assertEqual(last.recv(len(GREETING), socket.MSG_WAITALL), GREETING)
        last.sendall(b"QUIT\r\n")
        self.assertEqual(last.recv(64), b"221 OK\r\n")

    def test_endless_line_or_body_does_not_grow_memory(self):
        h = started(self)
        pid = service_pid(h)
        chunk = b"A" * (1 << 20)
        cases = [
            # label, dialogue before the pour, what is poured
            ("command line", [], chunk),
            ("body line", ["HELO client", "MAIL FROM:<carol@example.org>",
                           "RCPT TO:<alice@%s>" % DOMAIN, "DATA"], chunk),
            ("body of lines", ["HELO client", "MAIL FROM:<carol@example.org>",
                               "RCPT TO:<alice@%s>" % DOMAIN, "DATA"],
             (b"B" * 1022 + b"\r\n") * 1024),
        ]
        # Warm up: the threads and buffers of one ordinary session.
        self.assertEqual(send_message(h, "bob", body_with(b"warm-up"), 30)[-1], ACCEPTED)
        before = memory_kb(pid, "VmRSS") * 1024
        for label, lines, piece in cases:
            with self.subTest(label), h.dialogue(h.smtp_port) as d:
                d.expect(GREETING)
                for line in lines:
                    d.send_line(line)
                    d.read_line()
                for _ in range(POURED // len(piece)):
                    d.send(piece)
                peak = memory_kb(pid, "VmHWM") * 1024
                self.assertLess(peak - before, MEMORY_BOUND,
                                "%s: VmRSS %d before, peak %d" % (label, before, peak))
                if not lines:
                    # The over-long line ends and is refused; the session
                    # goes on.
                    d.send(b"\r\nNOOP\r\n")
                    self.assertEqual(d.read_line(), b"500 NG\r\n")
                    self.assertEqual(d.read_line(), b"250 OK\r\n")
        # A body given up half way leaves nothing in the spool.
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(tokens_in_mailbox(h, "bob"), [b"warm-up"])

    def test_a_full_disk_refuses_and_loses_nothing_accepted(self):
        h = harness.instance(self, users=USERS, hosts=HOSTS,
                             config={"config": {"domainname": DOMAIN}})
        # The instance directory becomes a small tmpfs: the executable, its
        # files and a little room for mail.
        saved = h.root + "/saved"
        shutil.copytree(h.dir, saved)
        room = 2 << 20
        size = sum(os.path.getsize(os.path.join(saved, n)) for n in os.listdir(saved)) + room
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", h.dir],
                       check=True)
        for name in os.listdir(saved):
            shutil.copy2(os.path.join(saved, name), h.dir)
        h.install()
        h.start()
        # Mail arrives while there is room; a ballast then takes the rest.
        accepted = []
        for i in range(3):
            token = b"before-%d" % i
            self.assertEqual(send_message(h, "alice", body_with(token, 16 << 10), 30)[-1],
                             ACCEPTED)
            accepted.append(token)
        h.wait_for(lambda: len(tokens_in_mailbox(h, "alice")) == 3, what="three messages")
        # A ballast then takes all but room for a few more: the disk fills
        # during the burst that follows, in the middle of some message.
        ballast = h.path("ballast")
        vfs = os.statvfs(h.dir)
        left = vfs.f_bavail * vfs.f_frsize - (200 << 10)
        fd = os.open(ballast, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while left > 0:
                left -= os.write(fd, b"\0" * min(left, 1 << 16))
        except OSError:
            pass  # no space left
        finally:
            os.close(fd)

        refused = 0
        replies = set()
        for i in range(20):
            token = b"full-%d" % i
            dialogue = send_message(h, "alice", body_with(token, 64 << 10), 30)
            last = dialogue[-1]
            if last == ACCEPTED:
                accepted.append(token)
            else:
                replies.add(last)
                # The intake says NG at DATA's end (or an earlier command does).
                self.assertRegex(last, rb"^[45]\d\d NG", dialogue)
                refused += 1
        self.assertGreater(refused, 0, "a full disk acknowledged every message")

        # Room again: everything acknowledged reaches the mailbox.
        os.unlink(ballast)
        self.assertEqual(send_message(h, "alice", body_with(b"after"), 30)[-1], ACCEPTED)
        accepted.append(b"after")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(sorted(tokens_in_mailbox(h, "alice")), sorted(accepted))
        self.assertIn("[config]", h.read_text("config.ini"))
        self.assertEqual(h.config_value("domainname"), DOMAIN)
        h.stop()

    def test_a_delivery_waits_while_the_disk_is_full(self):
        h = harness.instance(self, users=dict(USERS, carol="carol-pw"), hosts=HOSTS,
                             config={"config": {"domainname": DOMAIN}})
        # A tmpfs with few inodes: carol's home and mailbox cannot be made
        # once a ballast has taken the rest.
        saved = h.root + "/saved"
        shutil.copytree(h.dir, saved)
        size = sum(os.path.getsize(os.path.join(saved, n)) for n in os.listdir(saved)) + (4 << 20)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,nr_inodes=200,mode=0755" % size,
                        "tmpfs", h.dir], check=True)
        for name in os.listdir(saved):
            shutil.copy2(os.path.join(saved, name), h.dir)
        h.install()
        h.start()
        h.stop()
        # A message from a remote sender, queued while the service was down:
        # a failure would lose it without a word to anyone.
        with open(os.path.join(h.spool, "B0000000500.MSG"), "wb") as f:
            f.write(b"Subject: waiting\r\n\r\nX-Token: waiting\r\n.\r\n")
        with open(os.path.join(h.spool, "B0000000500.RCP"), "wb") as f:
            f.write(b"Message-ID: <B0000000500@localhost>\r\nReturn-path: a@example.org\r\n"
                    b"Recipient: carol@" + DOMAIN.encode() + b"\r\n")
        ballast = h.path("ballast")
        os.mkdir(ballast)
        try:
            for i in range(1000):
                open(os.path.join(ballast, str(i)), "w").close()
        except OSError:
            pass  # no inode left
        h.start()
        # Several scans while the disk is full: the envelope stays.
        time.sleep(2.5)
        self.assertIn("B0000000500.RCP", h.listdir(h.spool))
        self.assertFalse(os.path.exists(h.path("carol")))
        shutil.rmtree(ballast)
        h.wait_for(lambda: not h.listdir(h.spool), what="the waiting message delivered")
        self.assertEqual(tokens_in_mailbox(h, "carol"), [b"waiting"])
        h.stop()

    def test_a_stalled_pop3_reader_holds_no_one_up(self):
        h = started(self)
        big = body_with(b"big", 32 << 20)
        self.assertEqual(send_message(h, "alice", big, 60)[-1], ACCEPTED)
        self.assertEqual(send_message(h, "bob", body_with(b"small"), 30)[-1], ACCEPTED)
        h.wait_for(lambda: tokens_in_mailbox(h, "alice") and tokens_in_mailbox(h, "bob"),
                   what="both messages delivered")

        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.settimeout(30)
        stalled.connect(("127.0.0.1", h.pop3_port))
        self.addCleanup(stalled.close)
        for line in [b"USER alice", b"PASS alice-pw", b"RETR 1"]:
            stalled.sendall(line + b"\r\n")
        # It reads the start of the answer and then nothing more.
        self.assertTrue(stalled.recv(64).startswith(b"+OK"))

        deadline = reply_deadline(h)
        p = h.pop3(timeout=deadline)
        p.user("bob")
        p.pass_("bob-pw")
        _, lines, _ = p.retr(1)
        self.assertIn(b"X-Token: small", lines)
        p.quit()
        # Intake and delivery, even to the stalled reader's own mailbox.
        replies = send_message(h, "alice", body_with(b"meanwhile"), deadline)
        self.assertEqual(replies[-1], ACCEPTED)
        h.wait_for(lambda: b"meanwhile" in tokens_in_mailbox(h, "alice"),
                   what="the new message in alice's mailbox")


if __name__ == "__main__":
    harness.run()
