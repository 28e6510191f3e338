"""Relaying to domains whose MX answers do not fit 512 bytes, with dnsmasq
as the name server: a dozen exchangers (an answer that EDNS(0) carries over
UDP) and sixty (one that only TCP carries whole). dnsmasq fills a cut-off
answer with the records that fit and lists them in the reverse order of its
settings, so the one exchanger that listens, with the lowest preference, is
set first and comes last: only the whole answer names it; the others lie
on addresses where nothing listens."""

import os
import socket
import struct
import subprocess
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
NAME_SERVER = "127.0.0.53"
LISTENING = "127.0.0.11"
HOSTNAME = "relay.example.test"
# domain -> how many exchangers dnsmasq gives it
DOMAINS = {"example.org": 12, "example.net": 60}


def exchangers(domain, count):
    """(preference, name, address) with the listening exchanger first."""
    out = [(1, "exchanger-with-a-long-name-00." + domain, LISTENING)]
    for i in range(1, count):
        out.append((10 + i, "exchanger-with-a-long-name-%02d.%s" % (i, domain),
                    "127.0.1.%d" % i))
    return out


def dnsmasq_argv(log):
    argv = ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--listen-address=" + NAME_SERVER, "--bind-interfaces", "--port=53",
            "--log-queries", "--log-facility=" + log]
    for domain, count in DOMAINS.items():
        for preference, name, address in exchangers(domain, count):
            argv.append("--mx-host=%s,%s,%d" % (domain, name, preference))
            argv.append("--host-record=%s,%s" % (name, address))
    return argv


def ask(name, edns, tcp=False, timeout=harness.DEFAULT_TIMEOUT):
    """(length, TC, ANCOUNT) of dnsmasq's answer to an MX query."""
    question = harness.encode_name(name) + struct.pack(">HH", harness.DNS_MX, 1)
    query = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 1 if edns else 0) + question
    if edns:
        query += b"\0" + struct.pack(">HHIH", 41, 1232, 0, 0)
    if tcp:
        with socket.create_connection((NAME_SERVER, 53), timeout=timeout) as s:
            s.sendall(struct.pack(">H", len(query)) + query)
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            answer = data[2:]
    else:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.sendto(query, (NAME_SERVER, 53))
            answer = s.recv(65536)
    flags, _, ancount = struct.unpack(">HHH", answer[2:8])
    return len(answer), bool(flags & 0x0200), ancount


class Sink(harness.ExchangerBase):
    """An SMTP sink keeping each transaction's RCPT lines."""

    def __init__(self, address):
        self.recipients = []
        super().__init__(address)

    def serve(self, conn):
        conn.settimeout(harness.DEFAULT_TIMEOUT)
        conn.sendall(b"220 sink\r\n")
        in_data = False
        try:
            for line in self.lines(conn):
                if in_data:
                    if line == b".":
                        in_data = False
                        conn.sendall(b"250 queued\r\n")
                    continue
                if line.startswith(b"RCPT"):
                    self.recipients.append(line.decode())
                if line == b"DATA":
                    in_data = True
                    conn.sendall(b"354 go ahead\r\n")
                elif line == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass


class TestDnsLarge(unittest.TestCase):
    def setUp(self):
        harness.add_loopback(NAME_SERVER)
        self.log = os.path.join("/tmp", "dnsmasq-%d.log" % os.getpid())
        with open(self.log + ".err", "wb") as err:
            self.dnsmasq = subprocess.Popen(dnsmasq_argv(self.log), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(self.stop_dnsmasq)
        harness.wait_for(self.answers, what="dnsmasq answering")

    def answers(self):
        if self.dnsmasq.poll() is not None:
            with open(self.log + ".err") as err:
                self.fail("dnsmasq ended: " + err.read())
        try:
            return ask("example.org", edns=True, timeout=0.2)
        except OSError:
            return None

    def stop_dnsmasq(self):
        self.dnsmasq.terminate()
        try:
            self.dnsmasq.wait(timeout=harness.DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.dnsmasq.kill()
            self.dnsmasq.wait()

    def test_each_domain_reaches_the_exchanger_only_the_whole_answer_names(self):
        # The answers are as this test needs them: cut off at 512 bytes
        # without the listening exchanger; whole with EDNS (a dozen) or
        # only over TCP (sixty).
        for domain, count in DOMAINS.items():
            length, truncated, ancount = ask(domain, edns=False)
            self.assertTrue(truncated and ancount < count, (domain, length, ancount))
            length, truncated, ancount = ask(domain, edns=True)
            self.assertEqual(truncated, count == 60, (domain, length, ancount))
            self.assertEqual(ask(domain, edns=True, tcp=True)[1:], (False, count), domain)

        sink = Sink(LISTENING)
        self.addCleanup(sink.close)
        h = harness.instance(self, users=USERS, hostname=HOSTNAME,
                             resolv_conf="nameserver %s\n" % NAME_SERVER,
                             config={"config": {"domainname": DOMAIN, "smtpport": 2525}})
        h.install()
        h.start()
        recipients = ["bob@" + domain for domain in DOMAINS]
        for recipient in recipients:
            with h.smtp() as s:
                s.sendmail("alice@" + DOMAIN, [recipient], "Subject: big\r\n\r\nanswers\r\n")
        lines = h.wait_for(lambda: len(h.log_lines("outlog")) == 2 and h.log_lines("outlog"),
                           what="two outbound log lines")
        for recipient in recipients:
            self.assertTrue(any(" sent on[" in line and " %s exchanger-with-a-long-name-00." %
                                LISTENING in line and line.endswith(" to " + recipient)
                                for line in lines), (recipient, lines))
        self.assertEqual(sorted(sink.recipients),
                         sorted("RCPT TO: <%s>" % r for r in recipients))
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(h.mailbox("alice"), [], "no notice")
        h.stop()


if __name__ == "__main__":
    harness.run()
