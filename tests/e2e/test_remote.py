"""Relaying end to end: a local user's message to bob@example.net goes to
the exchanger the test's own name server gives the lowest preference, and
the outbound log holds its line; when every exchanger refuses, the sender's
mailbox holds the notice.

Harbor listens on another SMTP port, so the test's exchangers can have port
25 of their own addresses; their names resolve through nss_wrapper."""

import socket
import struct
import threading
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
NAME_SERVER = "127.0.0.53"
MX1 = ("127.0.0.11", "mx1.example.net")  # preference 10
MX2 = ("127.0.0.12", "mx2.example.net")  # preference 20, listed first
HOSTS = ["%s %s" % MX1, "%s %s" % MX2]
HOSTNAME = "relay.example.test"


class NameServer:
    """Answers MX queries for example.net with two records, preference 20
    first; anything else gets a name error."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((NAME_SERVER, 53))
        self.sock.settimeout(0.1)
        self.queries = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            end = query.index(b"\0", 12) + 5  # the name, QTYPE and QCLASS
            question = query[12:end]
            self.queries.append(question)
            if question.lower() == harness.encode_name("example.net") + struct.pack(">HH", 15, 1):
                records = b""
                for preference, name in ((20, MX2[1]), (10, MX1[1])):
                    rdata = struct.pack(">H", preference) + harness.encode_name(name)
                    records += b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 3600, len(rdata)) + rdata
                header = query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 2, 0, 0)
            else:
                records = b""
                header = query[:2] + b"\x81\x83" + struct.pack(">HHHH", 1, 0, 0, 0)
            self.sock.sendto(header + question + records, peer)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class Exchanger(harness.ExchangerBase):
    """An SMTP sink on port 25 of one address, keeping what each connection
    sent."""

    def __init__(self, address):
        self.sessions = []
        super().__init__(address)

    def serve(self, conn):
        conn.settimeout(harness.DEFAULT_TIMEOUT)
        session = {"commands": [], "data": b"", "done": False}
        self.sessions.append(session)
        conn.sendall(b"220 sink ready\r\n")
        buffer = b""
        in_data = False
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buffer += chunk
                while b"\r\n" in buffer:
                    line, buffer = buffer.split(b"\r\n", 1)
                    if in_data:
                        if line == b".":
                            in_data = False
                            conn.sendall(b"250 queued\r\n")
                        else:
                            session["data"] += line + b"\r\n"
                        continue
                    session["commands"].append(line)
                    if line == b"DATA":
                        in_data = True
                        conn.sendall(b"354 go ahead\r\n")
                    elif line:
                        conn.sendall(b"250 ok\r\n")
                    else:
                        conn.sendall(b"500 empty\r\n")
        except OSError:
            pass
        session["done"] = True


class TestRemote(unittest.TestCase):
    def harbor(self):
        h = harness.instance(self, users=USERS, hosts=HOSTS, hostname=HOSTNAME,
                             resolv_conf="nameserver %s\n" % NAME_SERVER,
                             config={"config": {"domainname": DOMAIN, "smtpport": 2525}})
        h.install()
        h.start()
        return h

    def serve(self, thing):
        self.addCleanup(thing.close)
        return thing

    def test_the_preference_10_exchanger_receives_it_and_the_log_has_its_line(self):
        ns = self.serve(NameServer())
        mx1 = self.serve(Exchanger(MX1[0]))
        mx2 = self.serve(Exchanger(MX2[0]))
        h = self.harbor()
        body = "Subject: out\r\n\r\nfirst line\r\n.starts with a dot\r\n"
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net"], body)
        h.wait_for(lambda: mx1.sessions and mx1.sessions[0]["done"], what="mx1's transaction")
        session = mx1.sessions[0]
        self.assertEqual(session["commands"][:4], [
            b"EHLO " + HOSTNAME.encode(), b"MAIL From: <alice@example.test>",
            b"RCPT TO: <bob@example.net>", b"DATA"])
        self.assertIn(b"\r\nfirst line\r\n..starts with a dot\r\n", session["data"])
        self.assertEqual(mx2.sessions, [])
        self.assertEqual(ns.queries, [harness.encode_name("example.net") + b"\0\x0f\0\x01"])

        lines = h.wait_for(lambda: h.log_lines("outlog"), what="the outbound log line")
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0],
                         r"^<%s/B\d{10}\.MSG@%s> sent on\[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d\] "
                         r"127\.0\.0\.11 mx1\.example\.net from alice@example\.test "
                         r"to bob@example\.net$" % (h.spool.replace(".", r"\."), DOMAIN))
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(h.mailbox("alice"), [], "a delivered message gets no notice")
        h.stop()

    def test_with_every_exchanger_refusing_the_sender_gets_the_notice(self):
        self.serve(NameServer())
        h = self.harbor()
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net"], "Subject: lost\r\n\r\nx\r\n")
        names = h.wait_for(lambda: h.mailbox("alice"), what="the notice in alice's mailbox")
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^B\d{10}_001\.msg$")
        notice = h.read_bytes(h.path("alice", "MAILBOX", names[0]))
        self.assertIn(b"To: alice@example.test\r\n", notice)
        self.assertIn(b"\r\nbob@example.net", notice)
        self.assertEqual(h.log_lines("outlog"), [], "no connection, no log line")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        h.stop()


if __name__ == "__main__":
    harness.run()
