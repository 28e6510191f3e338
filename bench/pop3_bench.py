"""POP3 figures of the real service: logins/s, and messages/s and MB/s of
RETR for 4 KB and 1 MB messages, with 1 and 20 clients at once; the server's
resident memory while 20 clients retrieve 1 MB messages.

    HARBOR_BINARY_DIR=build python3 bench/pop3_bench.py [--quick]

Runs harbor through the e2e harness (private network namespace, accounts
from nss_wrapper and pam_wrapper) and drives it with bench/pop3load. The
mailboxes are filled directly, so only POP3 is measured. Prints figures;
asserts nothing about speed.
"""

import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

QUICK = "--quick" in sys.argv
if QUICK:
    sys.argv.remove("--quick")

USERS = 20
PASSWORD = "Bench-Pw1"
# Messages per mailbox: enough that a session spends its time retrieving.
CASES = [("4KB", 4 * 1024, 5 if QUICK else 50), ("1MB", 1 << 20, 2 if QUICK else 8)]
LOGIN_SESSIONS = 200 if QUICK else 4000


def message(size, number):
    head = "Subject: bench %d\r\nFrom: a@example.test\r\n\r\n" % number
    line = "." + "x" * 70 + "\r\n"  # dot lines, so every retrieval stuffs
    body = (line * (size // len(line) + 1))[: size - len(head) - 5]
    return (head + body + "\r\n.\r\n").encode()


def pop3load():
    build = os.environ.get("HARBOR_BINARY_DIR") or os.path.dirname(harness.binary())
    return os.path.join(build, "bench", "pop3load")


class Sampler(threading.Thread):
    """Largest resident set of a process while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_kb = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                with open("/proc/%d/status" % self.pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.peak_kb = max(self.peak_kb, int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.01)


class Pop3Bench(unittest.TestCase):
    def test_figures(self):
        users = {"pop%d" % i: PASSWORD for i in range(1, USERS + 1)}
        h = harness.instance(self, users=users)
        h.install()
        h.start()
        pid = h.status()["pid"]

        def load(clients, sessions, mode, expect=-1):
            args = [pop3load(), "--port", str(h.pop3_port), "--clients", str(clients),
                    "--sessions", str(sessions), "--users", str(USERS), "--user-format",
                    "pop%d", "--password", PASSWORD, "--mode", mode, "--expect", str(expect),
                    "--timeout-ms", "30000", "--max-seconds", "120"]
            r = subprocess.run(args, capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return dict(kv.split("=", 1) for kv in r.stdout.split())

        with open("/proc/%d/status" % pid) as f:
            idle = [l.split()[1] for l in f if l.startswith("VmRSS:")][0]
        print("\nharbor POP3, %d accounts through pam_wrapper; idle RSS %s kB" % (USERS, idle))
        for clients in (1, 20):
            r = load(clients, LOGIN_SESSIONS, "login")
            print("logins   clients=%-2d  %8s logins/s  (p50 %s ms, p99 %s ms)" %
                  (clients, r["logins_per_s"], r["login_p50_ms"], r["login_p99_ms"]))
        for label, size, count in CASES:
            for i in range(1, USERS + 1):
                box = h.path("pop%d" % i, "MAILBOX")
                if os.path.isdir(box):
                    for name in os.listdir(box):
                        os.remove(os.path.join(box, name))
                os.makedirs(box, exist_ok=True)
                for n in range(count):
                    with open(os.path.join(box, "B%010d.msg" % (n + 1)), "wb") as f:
                        f.write(message(size, n))
            for clients in (1, 20):
                sampler = Sampler(pid)
                sampler.start()
                r = load(clients, max(clients * 2, 10 if QUICK else 40), "full", count)
                sampler.halt.set()
                sampler.join()
                print("RETR %-3s clients=%-2d  %8s msg/s  %8s MB/s  peak RSS %d kB" %
                      (label, clients, r["msg_per_s"], r["mb_per_s"], sampler.peak_kb))
        h.stop()


if __name__ == "__main__":
    harness.run()
