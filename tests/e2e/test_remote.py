"""Relaying end to end: a local user's message to bob@example.net goes to
the exchanger the test's own name server gives the lowest preference, and
the outbound log holds its line; when every exchanger refuses, the sender's
mailbox holds the notice.

Harbor listens on another SMTP port, so the test's exchangers can have port
25 of their own addresses; their names resolve through the same name
server, and nss_wrapper's hosts file (which names them too) is not asked."""

import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
NAME_SERVER = "127.0.0.53"
MX1 = ("127.0.0.11", "mx1.example.net")  # preference 10
MX2 = ("127.0.0.12", "mx2.example.net")  # preference 20, listed first
HOSTS = ["%s %s" % MX1, "%s %s" % MX2]
HOSTNAME = "relay.example.test"


def NameServer():
    """MX records for example.net, preference 20 first, and the exchangers'
    addresses."""
    return harness.NameServer(NAME_SERVER, mx={"example.net": [(20, MX2[1]), (10, MX1[1])]},
                              hosts={MX1[1]: [MX1[0]], MX2[1]: [MX2[0]]})


class Exchanger(harness.ExchangerBase):
    """An SMTP sink on port 25 of one address, keeping what each connection
    sent."""

    def __init__(self, address, rcpt_reply=b"250 ok\r\n"):
        self.sessions = []
        self.rcpt_reply = rcpt_reply
        super().__init__(address)

    def serve(self, conn):
        conn.settimeout(harness.DEFAULT_TIMEOUT)
        session = {"commands": [], "data": b"", "done": False}
        self.sessions.append(session)
        conn.sendall(b"220 sink ready\r\n")
        in_data = False
        try:
            for line in self.lines(conn):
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
                elif line.startswith(b"RCPT"):
                    conn.sendall(self.rcpt_reply)
                elif line == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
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
        self.assertEqual(session["commands"][4:], [b"QUIT"], "after the data, QUIT alone")
        self.assertEqual(mx2.sessions, [])
        self.assertEqual(ns.queries, [("example.net", harness.DNS_MX),
                                      ("mx1.example.net", harness.DNS_A),
                                      ("mx1.example.net", harness.DNS_AAAA)])

        lines = h.wait_for(lambda: h.log_lines("outlog"), what="the outbound log line")
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0],
                         r"^<%s/B\d{10}\.msg@%s> sent on\[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d\] "
                         r"127\.0\.0\.11 mx1\.example\.net from alice@example\.test "
                         r"to bob@example\.net$" % (h.spool.replace(".", r"\."), DOMAIN))
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(h.mailbox("alice"), [], "a delivered message gets no notice")
        h.stop()

    def test_a_refused_recipient_gets_the_notice_and_a_refused_line(self):
        self.serve(NameServer())
        mx1 = self.serve(Exchanger(MX1[0], rcpt_reply=b"550 5.1.1 no such user\r\n"))
        h = self.harbor()
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net"], "Subject: lost\r\n\r\nx\r\n")
        names = h.wait_for(lambda: h.mailbox("alice"), what="the notice in alice's mailbox")
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^B\d{10}_001\.msg$")
        notice = h.read_bytes(h.path("alice", "MAILBOX", names[0]))
        self.assertIn(b"To: alice@example.test\r\n", notice)
        self.assertIn(b"\r\nbob@example.net", notice)
        self.assertEqual(mx1.sessions[0]["commands"][-1], b"QUIT")
        lines = h.wait_for(lambda: h.log_lines("outlog"), what="the outbound log line")
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^<\S+/B\d{10}\.msg@example\.test> refused on\[[^]]+\] "
                                   r"127\.0\.0\.11 mx1\.example\.net from alice@example\.test "
                                   r"to bob@example\.net \(550 5\.1\.1 no such user\)$")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        h.stop()


if __name__ == "__main__":
    harness.run()
