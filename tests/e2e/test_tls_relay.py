"""Relaying with opportunistic TLS, against exchangers of the test's own
built on Python's ssl module (OpenSSL on the server side, a certificate made
at run time): one that offers STARTTLS gets the message over TLS, greeted
again with EHLO; one whose handshake fails gets it in the clear on a second
connection; one that does not know EHLO gets HELO. The message and its
envelope arrive byte for byte alike every way, the outbound log line keeps
its form, and the event log says what relaying did about TLS.

The name server and the host names are those of test_remote: mx1.example.net
(127.0.0.11) takes the mail for example.net."""

import os
import re
import ssl
import subprocess
import tempfile
import unittest

import harness
from test_remote import HOSTNAME, HOSTS, MX1, DOMAIN, NameServer

USERS = {"alice": "alice-pw"}
EHLO_LINES = b"250-mx1.example.net\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 STARTTLS\r\n"


def make_server_context(directory):
    key = os.path.join(directory, "mx.key")
    cert = os.path.join(directory, "mx.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=mx1.example.net", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class TlsExchanger(harness.ExchangerBase):
    """An SMTP sink on port 25 of one address. mode: "tls" offers STARTTLS
    and runs the handshake; "garbage" offers it, then answers the handshake
    with text; "helo-only" refuses EHLO with 502. Each session keeps its
    command lines (with whether they came over TLS), the un-stuffed mail data,
    the server name the client asked for and the TLS version."""

    def __init__(self, address, mode, context):
        self.mode = mode
        self.context = context
        self.sessions = []
        super().__init__(address)

    def serve(self, conn):
        session = {"commands": [], "data": b"", "tls": None, "sni": None, "done": False}
        self.sessions.append(session)
        try:
            self.serve_session(conn, session)
        except (OSError, ssl.SSLError):
            pass
        finally:
            session["done"] = True

    def serve_session(self, conn, session):
        conn.settimeout(harness.DEFAULT_TIMEOUT)
        conn.sendall(b"220 sink ready\r\n")
        reader = conn.makefile("rb")
        in_data = False
        while True:
            line = reader.readline()
            if not line:
                return
            line = line.rstrip(b"\r\n")
            if in_data:
                if line == b".":
                    in_data = False
                    conn.sendall(b"250 queued\r\n")
                else:
                    session["data"] += (line[1:] if line.startswith(b".") else line) + b"\r\n"
                continue
            over_tls = isinstance(conn, ssl.SSLSocket)
            session["commands"].append((b"tls: " if over_tls else b"") + line)
            verb = line.split(b" ")[0].upper()
            if verb == b"EHLO":
                if self.mode == "helo-only":
                    conn.sendall(b"502 what\r\n")
                else:
                    conn.sendall(EHLO_LINES if not over_tls else b"250-mx1\r\n250 8BITMIME\r\n")
            elif verb == b"STARTTLS" and not over_tls:
                conn.sendall(b"220 go ahead\r\n")
                if self.mode == "garbage":
                    conn.sendall(b"this is no TLS record\r\n")
                    return
                names = []
                self.context.sni_callback = lambda sock, name, ctx: names.append(name)
                conn = self.context.wrap_socket(conn, server_side=True)
                session["tls"] = conn.version()
                session["sni"] = names[0] if names else None
                reader = conn.makefile("rb")
            elif verb == b"DATA":
                in_data = True
                conn.sendall(b"354 go ahead\r\n")
            elif line:
                conn.sendall(b"250 ok\r\n")
            else:
                conn.sendall(b"500 empty\r\n")


# 8-bit text, a dot line and enough bytes for many TLS records.
BODY = (b"Subject: sealed\r\n\r\n" + "caf\u00e9 \u00fcber\r\n".encode("utf-8") +
        b".a line with a dot\r\n" + b"".join(b"line %05d %s\r\n" % (i, b"x" * 60)
                                            for i in range(3000)))


class TestTlsRelay(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.context = make_server_context(self.dir.name)
        ns = NameServer()
        self.addCleanup(ns.close)

    def relay(self, mode):
        """Relays BODY through a fresh instance to an exchanger in `mode`:
        the exchanger and the instance, once the exchanger took the message."""
        mx = TlsExchanger(MX1[0], mode, self.context)
        self.addCleanup(mx.close)
        h = harness.instance(self, users=USERS, hosts=HOSTS, hostname=HOSTNAME,
                             resolv_conf="nameserver 127.0.0.53\n",
                             config={"config": {"domainname": DOMAIN, "smtpport": 2525}})
        h.install()
        h.start()
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net"], BODY)
        h.wait_for(lambda: any(s["data"] for s in mx.sessions) and
                   all(s["done"] for s in mx.sessions), what="the exchanger's transaction")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(h.mailbox("alice"), [], "delivered: no notice")
        return mx, h

    def assert_transaction(self, session, prefix=b""):
        # After the data: QUIT, and nothing else.
        self.assertEqual(session["commands"][-4:],
                         [prefix + b"MAIL From: <alice@example.test>",
                          prefix + b"RCPT TO: <bob@example.net>", prefix + b"DATA",
                          prefix + b"QUIT"])
        # The intake's own mark on the subject aside, what was stored.
        subject, rest = session["data"].split(b"\r\n", 1)
        self.assertRegex(subject, rb"^Subject: .*sealed$")
        self.assertEqual(rest, BODY.split(b"\r\n", 1)[1])

    def assert_log_line(self, h):
        lines = h.wait_for(lambda: h.log_lines("outlog"), what="the outbound log line")
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"\] 127\.0\.0\.11 mx1\.example\.net from alice@example\.test "
                                   r"to bob@example\.net$")

    def test_an_exchanger_offering_starttls_gets_the_message_over_tls(self):
        mx, h = self.relay("tls")
        self.assertEqual(len(mx.sessions), 1)
        session = mx.sessions[0]
        ehlo = b"EHLO " + HOSTNAME.encode()
        self.assertEqual(session["commands"][:3], [ehlo, b"STARTTLS", b"tls: " + ehlo])
        self.assertEqual(session["tls"], "TLSv1.3")
        self.assertEqual(session["sni"], "mx1.example.net")
        self.assert_transaction(session, b"tls: ")
        self.assert_log_line(h)
        self.assertRegex(h.event_log(), r"INFO Relaying to mx1\.example\.net uses TLS "
                                        r"\(TLSv1\.3, TLS_\w+\)\n")
        h.stop()

    def test_a_failed_handshake_is_followed_by_the_message_in_the_clear(self):
        mx, h = self.relay("garbage")
        self.assertEqual(len(mx.sessions), 2, "one more connection, without TLS")
        ehlo = b"EHLO " + HOSTNAME.encode()
        self.assertEqual(mx.sessions[0]["commands"], [ehlo, b"STARTTLS"])
        self.assertEqual(mx.sessions[1]["commands"][0], ehlo)
        self.assertNotIn(b"STARTTLS", mx.sessions[1]["commands"])
        self.assert_transaction(mx.sessions[1])
        self.assert_log_line(h)
        log = h.event_log()
        self.assertRegex(log, r"ERROR Relaying to mx1\.example\.net is in the clear: TLS failed "
                              r"\(handshake: [^)]+\), so the connection was made again without "
                              r"it\n")
        self.assertNotIn("uses TLS", log)
        h.stop()

    def test_an_exchanger_refusing_ehlo_gets_helo(self):
        mx, h = self.relay("helo-only")
        self.assertEqual(len(mx.sessions), 1)
        session = mx.sessions[0]
        self.assertEqual(session["commands"][:2],
                         [b"EHLO " + HOSTNAME.encode(), b"HELO " + HOSTNAME.encode()])
        self.assert_transaction(session)
        self.assertIn("INFO Relaying to mx1.example.net is in the clear: it offers no STARTTLS\n",
                      h.event_log())
        h.stop()


if __name__ == "__main__":
    harness.run()
