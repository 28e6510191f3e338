"""TLS on the way in: STARTTLS on SMTP, STLS and POP3S on POP3, with real
clients against an instance whose certificate and key are made here; the
hostile sides (bytes pipelined behind STARTTLS, garbage or silence instead
of a handshake, clear logins from the network); a broken [tls] pair stops
the start; and without [tls] the dialogue is what it always was."""

import os
import poplib
import shutil
import smtplib
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
STRANGER = "192.0.2.10"
POP3S = 995
TIMEOUT = 2  # [config] commandtimeout for these instances: the handshake's bound too
MESSAGE = "Subject: over tls\r\n\r\nsealed\r\n"


def make_pair(directory, name="server"):
    """A throwaway self-signed certificate and key for localhost."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def client_context():
    """Encrypts without checking the certificate, as curl -k does."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def tls_instance(testcase, tls=None, config=None, **kwargs):
    work = tempfile.mkdtemp(prefix="harbor-tls-")
    testcase.addCleanup(shutil.rmtree, work, True)
    cert, key = make_pair(work)
    sections = {"config": {"domainname": DOMAIN, "commandtimeout": TIMEOUT},
                "tls": {"certificate": cert, "key": key}}
    for section, keys in (config or {}).items():
        sections.setdefault(section, {}).update(keys)
    if tls is not None:
        sections["tls"] = tls
    h = harness.instance(testcase, users=USERS, config=sections, **kwargs)
    h.install()
    return h, work, cert, key


def run(argv, stdin=b"", env=None):
    return subprocess.run(argv, input=stdin, capture_output=True, timeout=60, env=env)


class TlsClients(unittest.TestCase):
    """Each real client sends or fetches over TLS with its usual settings."""

    def setUp(self):
        self.h, self.work, self.cert, _ = tls_instance(self)
        self.h.start()

    def empty_mailbox(self):
        for name in self.h.mailbox("alice"):
            os.remove(self.h.path("alice", "MAILBOX", name))

    def deliver(self):
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            s.sendmail("bob@elsewhere.example", ["alice@" + DOMAIN], MESSAGE)
        self.h.wait_for(lambda: self.h.mailbox("alice"), what="the message")

    def test_senders(self):
        def smtplib_starttls():
            with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
                code, text = s.ehlo("client.example")
                self.assertEqual(code, 250)
                self.assertIn(b"STARTTLS", text)
                s.starttls(context=client_context())
                code, text = s.ehlo("client.example")
                self.assertNotIn(b"STARTTLS", text)
                s.sendmail("bob@elsewhere.example", ["alice@" + DOMAIN], MESSAGE)
            return None

        def curl_smtp():
            msg = os.path.join(self.work, "msg")
            with open(msg, "w") as f:
                f.write(MESSAGE)
            return run(["curl", "-sS", "--max-time", "30", "--ssl-reqd", "-k",
                        "smtp://127.0.0.1:25", "--mail-from", "bob@elsewhere.example",
                        "--mail-rcpt", "alice@" + DOMAIN, "-T", msg])

        def s_client_smtp():
            lines = ("EHLO client.example\nMAIL FROM:<bob@elsewhere.example>\n"
                     "RCPT TO:<alice@%s>\nDATA\n%s.\nQUIT\n" % (DOMAIN, MESSAGE.replace(
                         "\r\n", "\n")))
            r = run(["openssl", "s_client", "-starttls", "smtp", "-connect", "127.0.0.1:25",
                     "-crlf", "-quiet", "-ign_eof"], lines.encode())
            self.assertIn(b"250 Message received OK", r.stdout, r)
            return r

        def msmtp():
            if not shutil.which("msmtp"):
                self.skipTest("msmtp is not installed")
            return run(["msmtp", "--host=127.0.0.1", "--port=25", "--tls=on",
                        "--tls-starttls=on", "--tls-trust-file=" + self.cert,
                        "--from=bob@elsewhere.example", "alice@" + DOMAIN], MESSAGE.encode())

        for name, send in [("smtplib", smtplib_starttls), ("curl", curl_smtp),
                           ("openssl s_client", s_client_smtp), ("msmtp", msmtp)]:
            with self.subTest(client=name):
                self.empty_mailbox()
                r = send()
                if r is not None:
                    self.assertEqual(r.returncode, 0, r)
                self.h.wait_for(lambda: self.h.mailbox("alice"), what="the message")
                self.assertIn(b"sealed", self.h.read_bytes(
                    os.path.join("alice", "MAILBOX", self.h.mailbox("alice")[0])))

    def test_readers(self):
        password = USERS["alice"]

        def poplib_stls():
            p = poplib.POP3("127.0.0.1", 110, timeout=30)
            self.assertIn("STLS", p.capa())
            p.stls(client_context())
            self.assertNotIn("STLS", p.capa())
            p.user("alice")
            p.pass_(password)
            body = b"\r\n".join(p.retr(1)[1])
            p.quit()
            return body

        def poplib_ssl():
            p = poplib.POP3_SSL("127.0.0.1", POP3S, context=client_context(), timeout=30)
            p.user("alice")
            p.pass_(password)
            body = b"\r\n".join(p.retr(1)[1])
            p.quit()
            return body

        def curl(url, *extra):
            r = run(["curl", "-sS", "--max-time", "30", "-k", *extra, "-u",
                     "alice:" + password, url])
            self.assertEqual(r.returncode, 0, r)
            return r.stdout

        def s_client_pop3():
            r = run(["openssl", "s_client", "-starttls", "pop3", "-connect", "127.0.0.1:110",
                     "-crlf", "-quiet", "-ign_eof"],
                    ("USER alice\nPASS %s\nRETR 1\nQUIT\n" % password).encode())
            return r.stdout

        def fetchmail():
            out = os.path.join(self.work, "fetched")
            rc = os.path.join(self.work, "fetchmailrc")
            with open(rc, "w") as f:
                # Stock settings: fetchmail demands STLS and checks the
                # certificate, which it is given to trust.
                f.write('poll localhost via 127.0.0.1 protocol POP3 user "alice" password "%s" '
                        'sslcertfile "%s" keep mda "cat > %s"\n' % (password, self.cert, out))
            os.chmod(rc, 0o600)
            env = dict(os.environ, HOME=self.work, FETCHMAILHOME=self.work)
            r = run(["fetchmail", "--nosyslog", "-f", rc, "-i", os.path.join(self.work, "ids"),
                     "--pidfile", os.path.join(self.work, "fetchmail.pid")], env=env)
            self.assertEqual(r.returncode, 0, r)
            with open(out, "rb") as f:
                return f.read()

        def mpop():
            if not shutil.which("mpop"):
                self.skipTest("mpop is not installed")
            out = os.path.join(self.work, "mpop.mbox")
            open(out, "w").close()
            r = run(["mpop", "--host=localhost", "--port=110", "--tls=on", "--tls-starttls=on",
                     "--tls-trust-file=" + self.cert, "--user=alice",
                     "--passwordeval=echo " + password, "--keep=on", "--only-new=off",
                     "--delivery=mbox," + out, "--uidls-file=" + out + ".uidls"],
                    env=dict(os.environ, HOME=self.work))
            self.assertEqual(r.returncode, 0, r)
            with open(out, "rb") as f:
                return f.read()

        readers = [
            ("poplib stls", poplib_stls), ("poplib POP3_SSL", poplib_ssl),
            ("curl pop3 --ssl-reqd", lambda: curl("pop3://127.0.0.1:110/1", "--ssl-reqd")),
            ("curl pop3s", lambda: curl("pop3s://127.0.0.1:%d/1" % POP3S)),
            ("openssl s_client", s_client_pop3), ("fetchmail", fetchmail), ("mpop", mpop)]
        for name, read in readers:
            with self.subTest(client=name):
                self.empty_mailbox()
                self.deliver()
                self.assertIn(b"sealed", read())


class TlsHostile(unittest.TestCase):
    def test_commands_pipelined_behind_starttls_or_stls_are_dropped(self):
        h, _, _, _ = tls_instance(self)
        h.start()
        # (port, what is pipelined behind the upgrade, a probe after it,
        # the probe's reply: nothing pipelined ran under TLS before it)
        cases = [
            (25, b"EHLO a\r\nSTARTTLS\r\nEHLO b\r\nMAIL FROM:<bob@elsewhere.example>\r\n",
             b"RCPT TO:<alice@example.test>\r\n", b"500 NGK\r\n"),
            (110, b"STLS\r\nCAPA\r\nUSER alice\r\n", b"PASS alice-pw\r\n", b"-ERR\r\n"),
        ]
        for port, pipelined, probe, reply in cases:
            with self.subTest(port=port):
                raw = socket.create_connection(("127.0.0.1", port), timeout=10)
                raw.recv(1024)  # the greeting
                raw.sendall(pipelined)
                answer = b""
                while not answer.endswith((b"220 Ready to start TLS\r\n",
                                           b"+OK Begin TLS negotiation\r\n")):
                    chunk = raw.recv(1024)
                    self.assertTrue(chunk, answer)
                    answer += chunk
                tls = client_context().wrap_socket(raw)
                tls.sendall(probe)
                got = b""
                while len(got) < len(reply):
                    chunk = tls.recv(1024)
                    if not chunk:
                        break
                    got += chunk
                self.assertEqual(got, reply)
                tls.close()

    def test_broken_handshakes_end_within_the_deadline_and_spare_the_others(self):
        h, _, _, _ = tls_instance(self)
        h.start()
        garbage = b"GET / HTTP/1.0\r\n\r\n" + bytes(range(256))
        # The first bytes of a ClientHello record, then nothing.
        stalled = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"
        cases = [("STARTTLS", 25, b"STARTTLS\r\n", garbage),
                 ("STARTTLS", 25, b"STARTTLS\r\n", stalled),
                 ("STLS", 110, b"STLS\r\n", garbage),
                 ("STLS", 110, b"STLS\r\n", stalled),
                 ("POP3S", POP3S, None, garbage),
                 ("POP3S", POP3S, None, stalled),
                 ("POP3S", POP3S, None, b"")]
        for name, port, upgrade, bytes_sent in cases:
            with self.subTest(via=name, sent=bytes_sent[:8]):
                d = h.dialogue(port, timeout=TIMEOUT * 5)
                if upgrade:
                    d.read_line()
                    d.send(upgrade)
                    d.read_line()
                start = time.monotonic()
                if bytes_sent:
                    d.send(bytes_sent)
                # Meanwhile another client is served over TLS.
                with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
                    s.starttls(context=client_context())
                    self.assertEqual(s.noop()[0], 250)
                try:
                    while d.sock.recv(4096):
                        pass
                except ConnectionResetError:
                    pass
                # The deadline, and room for a loaded (sanitized) build.
                self.assertLess(time.monotonic() - start, TIMEOUT + 4)
                d.close()
        # Each connection that failed its handshake is logged as dropped.
        dropped = [line for line in h.log_lines("inlog") if " err=-1 " in line]
        self.assertEqual(len(dropped), 2, h.log_lines("inlog"))

    def test_clear_logins_follow_plaintextlogins(self):
        harness.add_address(STRANGER)
        refused = b"-ERR Logins in the clear are refused here: use STLS first\r\n"
        # (plaintextlogins, source, reply to USER in the clear)
        cases = [(None, STRANGER, refused), (None, "127.0.0.1", b"+OK\r\n"),
                 ("yes", STRANGER, b"+OK\r\n"), ("no", "127.0.0.1", refused),
                 ("no", STRANGER, refused)]
        for setting, source, reply in cases:
            with self.subTest(plaintextlogins=setting, source=source):
                h, _, _, _ = tls_instance(self)
                if setting:
                    h.config["tls"]["plaintextlogins"] = setting
                    h.write_config()
                h.start()
                host = STRANGER if source == STRANGER else "127.0.0.1"
                d = h.dialogue(110, host=host, source=source)
                d.read_line()
                d.send(b"USER alice\r\n")
                d.expect(reply)
                d.send(b"PASS alice-pw\r\n")
                d.expect(refused if reply == refused else b"+OK\r\n")
                d.close()
                if reply == refused:
                    # Over TLS the same login is taken.
                    p = poplib.POP3(host, 110, timeout=30)
                    p.sock.close()
                    p.sock = socket.create_connection((host, 110), timeout=30,
                                                      source_address=(source, 0))
                    p.file = p.sock.makefile("rb")
                    p._getresp()
                    p.stls(client_context())
                    p.user("alice")
                    self.assertTrue(p.pass_("alice-pw").startswith(b"+OK"))
                    p.quit()
                h.stop()
                h.close()

    def test_a_broken_pair_stops_the_start_naming_the_file(self):
        scratch = tempfile.mkdtemp(prefix="harbor-tls-")
        self.addCleanup(shutil.rmtree, scratch, True)
        cert, key = make_pair(scratch, "one")
        _, other_key = make_pair(scratch, "two")
        missing = os.path.join(scratch, "missing.pem")
        # ([tls] section, text the event log must hold)
        cases = [({"certificate": cert, "key": other_key}, other_key),
                 ({"certificate": missing, "key": key}, missing),
                 ({"certificate": cert}, "[tls] key is not set")]
        for section, named in cases:
            with self.subTest(tls=section):
                h, _, _, _ = tls_instance(self, tls=section)
                self.assertEqual(h.start(wait=False), "StartService Success\r\n")
                status = h.wait_stopped()
                self.assertNotEqual(status["win32ExitCode"], 0)
                self.assertIn("TLS cannot start", h.event_log())
                self.assertIn(named, h.event_log())
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", 25), timeout=5)
                h.close()


class WithoutTls(unittest.TestCase):
    def test_the_dialogue_is_as_before(self):
        h = harness.instance(self, users=USERS, config={"config": {"domainname": DOMAIN}})
        h.install()
        h.start()
        with h.dialogue(25) as d:
            d.read_line()
            d.send(b"EHLO client\r\nSTARTTLS\r\nHELO client\r\nQUIT\r\n")
            d.expect(b"502 NG\r\n502 NG\r\n250 OK\r\n221 OK\r\n")
        harness.add_address(STRANGER)
        with h.dialogue(110, host=STRANGER, source=STRANGER) as d:
            d.expect(b"+OK POP3 server ready\r\n")
            d.send(b"CAPA\r\nSTLS\r\nUSER alice\r\nPASS alice-pw\r\nQUIT\r\n")
            d.expect(b"+OK\r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n-ERR \r\n+OK\r\n+OK\r\n+OK\r\n")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", POP3S), timeout=5)
        self.assertIn(", tls off,", h.event_log())


if __name__ == "__main__":
    harness.run()
