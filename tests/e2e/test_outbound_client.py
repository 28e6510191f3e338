"""The standard outbound client through the real binary: what goes on the
wire (EHLO, MAIL, RCPT, DATA, the text, its end, QUIT and nothing else),
the outbound log line of each outcome (delivered, deferred, refused) with
the exchanger's reply, an IPv6-only exchanger on ::1 found through the MX
name server's AAAA answer, and ipv6=no.

Harbor listens on another SMTP port, so the test's exchangers can have port
25 of their own addresses, and loopback is not taken for a mail loop."""

import re
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
NAME_SERVER = "127.0.0.53"
HOSTNAME = "relay.example.test"


def name_server():
    return harness.NameServer(
        NAME_SERVER,
        mx={"example.net": [(10, "mx1.example.net")],
            "grey.example": [(10, "mx.grey.example")],
            "v6.example": [(10, "mx6.example.net")],
            "nullmx.example": "null"},
        hosts={"mx1.example.net": ["127.0.0.11"], "mx.grey.example": ["127.0.0.21"],
               "mx6.example.net": ["::1"]},
        rcode={"broken.example": 2})


class Recorder(harness.ExchangerBase):
    """An exchanger that keeps every byte each session sent, as it came;
    RCPT gets `rcpt_reply`."""

    def __init__(self, address, rcpt_reply=b"250 2.1.5 ok\r\n"):
        self.rcpt_reply = rcpt_reply
        self.sessions = []
        super().__init__(address)

    def serve(self, conn):
        conn.settimeout(harness.DEFAULT_TIMEOUT)
        session = {"wire": b"", "done": False}
        self.sessions.append(session)
        conn.sendall(b"220 mx ready\r\n")
        reader = conn.makefile("rb")
        in_data = False
        try:
            while True:
                line = reader.readline()
                if not line:
                    break
                session["wire"] += line
                if in_data:
                    if line == b".\r\n":
                        in_data = False
                        conn.sendall(b"250 2.0.0 queued\r\n")
                    continue
                verb = line[:4].upper()
                if verb == b"RCPT":
                    conn.sendall(self.rcpt_reply)
                elif verb == b"DATA":
                    in_data = True
                    conn.sendall(b"354 go ahead\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass
        session["done"] = True


class TestOutboundClient(unittest.TestCase):
    def serve(self, thing):
        self.addCleanup(thing.close)
        return thing

    def harbor(self, **config):
        config.update({"domainname": DOMAIN, "smtpport": 2525})
        h = harness.instance(self, users=USERS, hostname=HOSTNAME,
                             resolv_conf="nameserver %s\n" % NAME_SERVER,
                             config={"config": config})
        h.install()
        h.start()
        return h

    def line_for(self, h, recipient):
        def find():
            return [l for l in h.log_lines("outlog") if l.endswith(" to " + recipient) or
                    (" to %s (" % recipient) in l]
        return h.wait_for(find, what="the outbound line for " + recipient)

    def test_the_wire_and_the_line_of_each_outcome(self):
        self.serve(name_server())
        mx1 = self.serve(Recorder("127.0.0.11"))
        grey = self.serve(Recorder("127.0.0.21", b"451 4.7.1 greylisted, try again later\r\n"))
        mx6 = self.serve(Recorder("::1"))
        h = self.harbor()
        rows = [
            ("bob@example.net", "sent", r"127\.0\.0\.11 mx1\.example\.net", None),
            ("bob@v6.example", "sent", r"::1 mx6\.example\.net", None),
            ("bob@grey.example", "deferred", r"127\.0\.0\.21 mx\.grey\.example",
             "451 4.7.1 greylisted, try again later"),
            ("bob@nowhere.example", "refused", "- -", "domain nowhere.example does not exist"),
            ("bob@nullmx.example", "refused", "- -",
             "domain nullmx.example accepts no mail (null MX)"),
            ("bob@broken.example", "deferred", "- -",
             "the name servers failed to answer for broken.example"),
        ]
        text = "Subject: out\r\n\r\nfirst\r\n.dot\r\n"
        for recipient, _, _, _ in rows:
            with h.smtp() as s:
                s.sendmail("alice@" + DOMAIN, [recipient], text)
        for recipient, verb, exchanger, reply in rows:
            with self.subTest(recipient):
                lines = self.line_for(h, recipient)
                self.assertEqual(len(lines), 1, lines)
                pattern = (r"^<\S+/B\d{10}\.msg@example\.test> %s on\[[^]]+\] %s "
                           r"from alice@example\.test to %s" % (verb, exchanger,
                                                                  re.escape(recipient)))
                if reply is not None:
                    pattern += r" \(%s\)" % re.escape(reply)
                self.assertRegex(lines[0], pattern + "$")

        for mx in (mx1, mx6):
            h.wait_for(lambda: mx.sessions and mx.sessions[0]["done"], what="the transaction")
            wire = mx.sessions[0]["wire"]
            commands, data = wire.split(b"DATA\r\n", 1)
            recipient = b"bob@example.net" if mx is mx1 else b"bob@v6.example"
            self.assertEqual(commands, b"EHLO " + HOSTNAME.encode() + b"\r\n"
                             b"MAIL From: <alice@example.test>\r\n"
                             b"RCPT TO: <" + recipient + b">\r\n")
            # The text ends at its one "." line; QUIT follows, and nothing else.
            self.assertTrue(data.endswith(b"\r\nfirst\r\n..dot\r\n.\r\nQUIT\r\n"), data)
            self.assertEqual(data.count(b"\r\n.\r\n"), 1, data)
        self.assertEqual(grey.sessions[0]["wire"].split(b"\r\n")[-2], b"QUIT")
        h.stop()

    def test_ipv6_no_keeps_to_ipv4(self):
        ns = self.serve(name_server())
        mx6 = self.serve(Recorder("::1"))
        h = self.harbor(ipv6="no")
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@v6.example"], "Subject: v6\r\n\r\nx\r\n")
        lines = self.line_for(h, "bob@v6.example")
        self.assertRegex(lines[0], r" refused on\[[^]]+\] - - from alice@example\.test "
                                   r"to bob@v6\.example \(no address for mx6\.example\.net\)$")
        # Refused: the sender hears of it at once.
        names = h.wait_for(lambda: h.mailbox("alice"), what="the notice")
        self.assertEqual(len(names), 1, names)
        self.assertEqual(mx6.sessions, [])
        self.assertNotIn(("mx6.example.net", harness.DNS_AAAA), ns.queries)
        self.assertIn("ipv6=no", h.event_log())
        h.stop()


if __name__ == "__main__":
    harness.run()
