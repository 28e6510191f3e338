"""Clients that try to use up the service: more connections than its caps
or its descriptors allow, and bytes trickled so slowly that each wait on its
own would be satisfied. The service refuses past its caps at once, does not
spin when descriptors run out, answers others once they are back, and ends
a trickle at its line's or its session's deadline."""

import concurrent.futures
import os
import resource
import select
import socket
import time
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
HOSTS = ["127.0.0.1 localhost"]
SMTP_GREETING = b"220 Harbor Gate Version 2.6 (R.K) Ready\r\n"
POP3_GREETING = b"+OK POP3 server ready\r\n"
SMTP_REFUSAL = b"421 NG\r\n"
POP3_REFUSAL = b"-ERR too many connections\r\n"
ACCEPTED = b"250 Message received OK\r\n"
# Sanitized builds start threads and answer more slowly.
SLACK = {None: 1, "asan": 2, "tsan": 3}


def started(testcase, settings, preexec_fn=None):
    h = harness.instance(testcase, users=USERS, hosts=HOSTS,
                         config={"config": dict({"domainname": DOMAIN}, **settings)})
    h.install()
    if preexec_fn is None:
        h.start()
    else:
        # The service is spawned by -start and inherits its limits.
        r = h.run("-start", preexec_fn=preexec_fn)
        testcase.assertEqual(r.returncode, 0, r)
        h.wait_for_state(harness.RUNNING)
    return h


def connect(port, source="127.0.0.1", timeout=30):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def first_line(s):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = s.recv(256)
        if not chunk:
            break
        data += chunk
    return data


def closed_by_peer(s):
    """True once the peer has closed: end of file or a reset, no more bytes."""
    try:
        return s.recv(256) == b""
    except ConnectionResetError:
        return True


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def limits(pid, name):
    """Soft and hard limit of the process, by the name /proc gives it."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith(name + " "):
                return [int(v) for v in line[len(name):].split()[:2]]
    raise AssertionError("no limit %r for %d" % (name, pid))


def send_message(h, token, timeout=30):
    with h.dialogue(h.smtp_port, timeout=timeout) as d:
        replies = [d.read_line()]
        for line in ["HELO client", "MAIL FROM:<carol@example.org>",
                     "RCPT TO:<alice@%s>" % DOMAIN, "DATA"]:
            d.send_line(line)
            replies.append(d.read_line())
        d.send(b"Subject: %s\r\n\r\n%s\r\n.\r\n" % (token, token))
        replies.append(d.read_line())
        d.send_line("QUIT")
        return replies


class TestHostileResources(unittest.TestCase):
    def test_caps_in_total_and_per_address_for_each_service(self):
        for address in ["127.0.0.2", "127.0.0.3"]:
            harness.add_loopback(address)
        h = started(self, {"maxconnections": "4", "maxconnectionsperip": "2"})
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        # In order, each held open; SMTP's stay open while POP3 is tried, so
        # the two count apart.
        table = [
            ("127.0.0.1", True), ("127.0.0.1", True),
            ("127.0.0.1", False),  # the third from one address
            ("127.0.0.2", True), ("127.0.0.2", True),
            ("127.0.0.3", False),  # the fifth in all
        ]
        for label, port, greeting, refusal in [
                ("SMTP", h.smtp_port, SMTP_GREETING, SMTP_REFUSAL),
                ("POP3", h.pop3_port, POP3_GREETING, POP3_REFUSAL)]:
            for i, (source, admitted) in enumerate(table):
                with self.subTest(service=label, row=i, source=source):
                    s = connect(port, source)
                    if admitted:
                        self.assertEqual(first_line(s), greeting)
                        held.append(s)
                    else:
                        self.assertEqual(first_line(s), refusal)
                        self.assertTrue(closed_by_peer(s))
                        s.close()

        # One ends: its address gets in again (its slot comes back when its
        # thread ends, a moment after the close), and only up to the cap.
        first = held.pop(0)
        first.sendall(b"QUIT\r\n")
        self.assertEqual(first_line(first), b"221 OK\r\n")
        first.close()

        def admitted_again():
            s = connect(h.smtp_port)
            line = first_line(s)
            if line == SMTP_GREETING:
                held.append(s)
                return True
            s.close()
            return False
        h.wait_for(admitted_again, what="a connection admitted once one has ended")
        s = connect(h.smtp_port, "127.0.0.3")
        self.assertEqual(first_line(s), SMTP_REFUSAL)
        s.close()

        # The refused left no inbound log line, only event-log entries.
        self.assertEqual([l for l in h.log_lines("inlog") if "127.0.0.3" in l], [])
        log = h.event_log()
        self.assertIn("maxconnections=4, maxconnectionsperip=2, commandtimeout=180, "
                      "sessiontimeout=1800", log)
        self.assertEqual(log.count("SMTP connections refused at the caps"), 1, log)
        self.assertEqual(log.count("POP3 connections refused at the caps"), 1, log)

    def test_more_connections_than_descriptors(self):
        hard = 200
        h = started(self, {"maxconnections": "1000", "maxconnectionsperip": "1000"},
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard)))
        pid = h.status()["pid"]
        # The soft limit was raised to the hard one at start, and no core
        # file can be written.
        self.assertEqual(limits(pid, "Max open files"), [hard, hard])
        self.assertEqual(limits(pid, "Max core file size"), [0, 0])

        # One after the other, so that no two sessions open their files at
        # once: only the connections themselves take the descriptors.
        idle, refused = [], 0
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(hard + 100):
            s = connect(h.smtp_port)
            line = first_line(s)
            if line == SMTP_GREETING:
                idle.append(s)
            else:
                self.assertEqual(line, SMTP_REFUSAL)
                self.assertTrue(closed_by_peer(s))
                s.close()
                refused += 1
        # Some descriptors stay with the service; the rest are refused at
        # once rather than left waiting, and nothing spins meanwhile.
        self.assertGreater(refused, 100)
        self.assertGreater(len(idle), hard // 2)
        # A session still busy after its greeting (its reverse look-up) holds
        # a descriptor for a moment; one it frees may take a probe. Such a
        # probe is kept open, and the next must be refused.
        probes = []
        self.addCleanup(lambda: [s.close() for s in probes])
        for port, greeting, refusal in [(h.smtp_port, SMTP_GREETING, SMTP_REFUSAL),
                                        (h.pop3_port, POP3_GREETING, POP3_REFUSAL)]:
            for _ in range(5):
                s = connect(port)
                line = first_line(s)
                if line != greeting:
                    break
                probes.append(s)
            s.close()
            self.assertEqual(line, refusal)
        for s in probes:
            s.close()
        probes.clear()
        start = cpu_seconds(pid)
        time.sleep(2)
        spent = cpu_seconds(pid) - start
        self.assertLess(spent, 0.2 * SLACK[harness.sanitizer(h.exe)],
                        "%.2f s of processor time in 2 s" % spent)

        for s in idle:
            s.sendall(b"QUIT\r\n")
            self.assertEqual(first_line(s), b"221 OK\r\n")
            self.assertTrue(closed_by_peer(s))
            s.close()
        idle.clear()
        replies = send_message(h, b"after-the-flood")
        self.assertEqual(replies[0], SMTP_GREETING)
        self.assertEqual(replies[-1], ACCEPTED)
        with h.dialogue(h.pop3_port) as d:
            self.assertEqual(d.read_line(), POP3_GREETING)
        h.wait_for(lambda: h.mailbox("alice"), what="the message in alice's mailbox")
        # Told in the event log: the limit too low for the caps at start,
        # and the refusals.
        log = h.event_log()
        self.assertIn("The open-file limit of %d is below" % hard, log)
        self.assertIn("Connections refused to keep descriptors for the service's own work: ", log)

    def test_a_trickle_ends_at_its_lines_or_its_sessions_deadline(self):
        command, session = 2, 5
        h = started(self, {"commandtimeout": str(command), "sessiontimeout": str(session)})
        margin = 3 * SLACK[harness.sanitizer(h.exe)]
        transaction = ["HELO trickle", "MAIL FROM:<carol@example.org>",
                       "RCPT TO:<alice@%s>" % DOMAIN, "DATA"]
        # label, port, greeting, lines before the trickle, what is sent in
        # one go, every how many seconds, and which deadline ends it. Each
        # trickle would last far longer than its deadline.
        long_line = b"x" * 60 + b"\r\n"
        cases = [
            ("SMTP command a byte at a time", h.smtp_port, SMTP_GREETING, [],
             [bytes([c]) for c in b"HELO " + long_line], 0.5, "line"),
            ("POP3 command a byte at a time", h.pop3_port, POP3_GREETING, [],
             [bytes([c]) for c in b"USER " + long_line], 0.5, "line"),
            ("SMTP text a byte at a time", h.smtp_port, SMTP_GREETING, transaction,
             [bytes([c]) for c in long_line], 0.5, "line"),
            ("SMTP commands, each in time", h.smtp_port, SMTP_GREETING, [],
             [b"NOOP\r\n"] * 30, 1.0, "session"),
            ("SMTP text lines, each in time", h.smtp_port, SMTP_GREETING, transaction,
             [b"a line of text\r\n"] * 30, 1.0, "session"),
            ("POP3 commands, each in time", h.pop3_port, POP3_GREETING, [],
             [b"USER alice\r\n"] * 30, 1.0, "session"),
        ]

        def trickle(case):
            label, port, greeting, lines, units, every, _ = case
            connected = time.monotonic()
            s = connect(port)
            try:
                self.assertEqual(first_line(s), greeting, label)
                for line in lines:
                    s.sendall(line.encode() + b"\r\n")
                    self.assertRegex(first_line(s), rb"^(250|354) ", label)
                first_byte = time.monotonic()
                for unit in units:
                    try:
                        s.sendall(unit)
                    except (BrokenPipeError, ConnectionResetError):
                        break
                    wait_until = time.monotonic() + every
                    while (left := wait_until - time.monotonic()) > 0:
                        if select.select([s], [], [], left)[0] and closed_by_peer(s):
                            return label, time.monotonic() - first_byte, \
                                time.monotonic() - connected
                return label, None, None
            finally:
                s.close()

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(trickle, cases))
        for case, (label, since_first_byte, since_connect) in zip(cases, results):
            with self.subTest(label):
                self.assertIsNotNone(since_first_byte, "%s: never closed" % label)
                took, deadline = ((since_first_byte, command) if case[-1] == "line"
                                  else (since_connect, session))
                self.assertGreaterEqual(took, deadline - 0.1, label)
                self.assertLess(took, deadline + margin, label)
        # Text given up half way is not queued.
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(h.mailbox("alice"), [])


if __name__ == "__main__":
    harness.run()
