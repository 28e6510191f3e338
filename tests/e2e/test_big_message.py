"""One large message in over SMTP and out with RETR, in plain POP3 and over
TLS: every byte comes back exactly (lines that begin with a dot, 8-bit
bytes, lines far longer than any buffer, a last line sent without its line
break), and the server's peak resident size stays far below the message's
size, since no stage holds the text whole."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
POP3S = 995
# Big enough that a stage holding the text whole shows at once in the peak.
SIZE = 32 * 1024 * 1024
# The peak may grow by this much over the resident size before the text: a
# few buffers of a few tens of KB, the allocator's slack and the TLS state.
MAX_GROWTH = 8 * 1024 * 1024


def make_text():
    """The message as the client hands it over: CR LF lines, the last one
    without its line break."""
    lines = [b"Subject: big", b"From: <bob@example.org>", b""]
    kinds = [b".", b"..", b".leading dot", b"", b"caf\xe9 \xff\x80 8-bit",
             b"x" * 5000, b"." + b"y" * 40000, b"plain text of the message " * 3]
    size = sum(len(line) + 2 for line in lines)
    i = 0
    while size < SIZE:
        line = kinds[i % len(kinds)] + (b" %d" % i if i % 3 else b"")
        lines.append(line)
        size += len(line) + 2
        i += 1
    lines.append(b"the last line, sent without its line break")
    return b"\r\n".join(lines)


def stuffed(text):
    """What RETR must send after its status line: the text with its line
    break, every line that begins with a dot given one more, the end line."""
    out = [b"." + line if line.startswith(b".") else line
           for line in (text + b"\r\n").split(b"\r\n")[:-1]]
    return b"\r\n".join(out) + b"\r\n.\r\n"


def make_pair(directory):
    cert = os.path.join(directory, "server.crt")
    key = os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (key, pid))


def reset_peak(pid):
    """Sets VmHWM back to the resident size now; false where not allowed."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def retrieve(sock, number):
    """RETR's whole reply after its status line, read as it came."""
    sock.sendall(b"RETR %d\r\n" % number)
    data = bytearray()
    while not data.endswith(b"\r\n.\r\n"):
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise AssertionError("RETR cut short after %d bytes" % len(data))
        data += chunk
    status, _, rest = bytes(data).partition(b"\r\n")
    return status, rest


class TestBigMessage(unittest.TestCase):
    def setUp(self):
        work = tempfile.mkdtemp(prefix="harbor-big-")
        self.addCleanup(shutil.rmtree, work, True)
        cert, key = make_pair(work)
        self.h = harness.instance(self, users=USERS, config={
            "config": {"domainname": DOMAIN, "maxmessagesize": str(2 * SIZE)},
            "tls": {"certificate": cert, "key": key}})
        self.h.install()
        self.h.start()
        self.h.wait_for(lambda: self.listening(POP3S), what="the POP3S port")
        self.sanitized = harness.sanitizer(self.h.exe) is not None

    def listening(self, port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def pid(self):
        return int(self.h.status()["pid"])

    def login(self, tls):
        sock = socket.create_connection(("127.0.0.1", POP3S if tls else self.h.pop3_port),
                                        timeout=harness.DEFAULT_TIMEOUT)
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock)
        reader = sock.makefile("rb")
        for line in (None, b"USER alice", b"PASS " + USERS["alice"].encode()):
            if line:
                sock.sendall(line + b"\r\n")
            self.assertTrue(reader.readline().startswith(b"+OK"), line)
        # Unbuffered from here: RETR's reply is read off the socket itself.
        return sock

    def test_a_big_message_comes_back_byte_for_byte_without_being_held(self):
        text = make_text()
        expected = stuffed(text)
        pid = self.pid()
        reset_peak(pid)
        before = status_kb(pid, "VmRSS")
        with self.h.smtp() as s:
            s.sendmail("bob@example.org", ["alice@" + DOMAIN], text)
        self.h.wait_for(lambda: self.h.mailbox("alice"), what="the delivery")
        for label, tls in (("POP3", False), ("POP3 over TLS", True)):
            with self.subTest(label):
                sock = self.login(tls)
                try:
                    status, reply = retrieve(sock, 1)
                finally:
                    sock.close()
                self.assertTrue(status.startswith(b"+OK"), status)
                if reply != expected:
                    at = next((i for i, (a, b) in enumerate(zip(reply, expected)) if a != b),
                              min(len(reply), len(expected)))
                    self.fail("%d bytes for %d; they differ from byte %d: %r for %r" % (
                        len(reply), len(expected), at, reply[at:at + 40], expected[at:at + 40]))
        if self.sanitized:
            return  # the sanitizers' own memory would hide what is measured here
        # Without the reset the peak since the start counts, which only
        # makes the bound stricter.
        peak = status_kb(pid, "VmHWM")
        self.assertLess((peak - before) * 1024, MAX_GROWTH,
                        "the peak grew by %d kB for a text of %d kB" % (peak - before, SIZE // 1024))


if __name__ == "__main__":
    harness.run()
