"""Submission on 587 (STARTTLS, then AUTH) and 465 (TLS from the first
byte): real mail clients with the settings a user would type, each sending
to local accounts; then the refusals as one table of raw dialogues; the
failed-login throttle, its event-log line and the README's fail2ban filter;
and which ports listen with and without [tls]."""

import os
import re
import shutil
import smtplib
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
from email.message import EmailMessage

import harness
import postfix_peer
from test_tls import client_context, make_pair

DOMAIN = "example.test"
USERS = {"alice": "alice-pw", "bob": "bob-pw"}
SUBMISSION, SMTPS = 587, 465
TIMEOUT = 3  # [config] commandtimeout: bounds the handshake and each line
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def submission_instance(testcase, config=None, tls=True, cleanup=None):
    work = tempfile.mkdtemp(prefix="harbor-sub-")
    (cleanup or testcase.addCleanup)(shutil.rmtree, work, True)
    cert, key = make_pair(work)
    sections = {"config": {"domainname": DOMAIN, "commandtimeout": TIMEOUT}}
    if tls:
        sections["tls"] = {"certificate": cert, "key": key}
    for section, keys in (config or {}).items():
        sections.setdefault(section, {}).update(keys)
    h = harness.Harbor(users=USERS, config=sections)
    (cleanup or testcase.addCleanup)(h.close)
    h.install()
    return h, work, cert


def run(argv, stdin=b"", env=None):
    return subprocess.run(argv, input=stdin, capture_output=True, timeout=60, env=env)


def message(subject, to="alice@" + DOMAIN, sender="alice@" + DOMAIN):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\n\r\nbody of %s\r\n"
            % (sender, to, subject, subject))


class SubmissionClients(unittest.TestCase):
    """Each client logs in and sends with its stock settings; the message
    lands in the mailbox with its subject."""

    @classmethod
    def setUpClass(cls):
        cls.h, cls.work, cls.cert = submission_instance(cls, cleanup=cls.addClassCleanup)
        cls.h.start()

    def delivered(self, user, subject):
        """Waits for a message with this subject in user's mailbox."""
        def found():
            for name in self.h.mailbox(user):
                text = self.h.read_text(os.path.join(user, "MAILBOX", name), "")
                if "Subject: " + subject in text:
                    return text
            return None
        return self.h.wait_for(found, what="%r in %s's mailbox" % (subject, user))

    def file(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_clients(self):
        def msmtp(port, starttls):
            return lambda subject: run(
                ["msmtp", "--host=127.0.0.1", "--port=%d" % port, "--tls=on",
                 "--tls-starttls=%s" % starttls, "--tls-trust-file=" + self.cert,
                 "--auth=on", "--user=alice", "--passwordeval=echo alice-pw",
                 "--from=alice@" + DOMAIN, "bob@" + DOMAIN],
                message(subject, to="bob@" + DOMAIN).encode())

        def swaks(auth, tls_flag, port):
            return lambda subject: run(
                ["swaks", "--server", "127.0.0.1", "--port", str(port), tls_flag,
                 "--auth", auth, "--auth-user", "alice", "--auth-password", "alice-pw",
                 "--from", "alice@" + DOMAIN, "--to", "bob@" + DOMAIN,
                 "--header", "Subject: " + subject, "--body", "body of " + subject])

        def curl(url):
            def send(subject):
                path = self.file(subject, message(subject, to="bob@" + DOMAIN))
                return run(["curl", "-sS", "--max-time", "30", "--ssl-reqd", "-k", url,
                            "-u", "alice:alice-pw", "--mail-from", "alice@" + DOMAIN,
                            "--mail-rcpt", "bob@" + DOMAIN, "-T", path])
            return send

        def mutt(url):
            def send(subject):
                muttrc = self.file("muttrc-" + subject, "\n".join([
                    'set smtp_url="%s"' % url,
                    'set smtp_pass="alice-pw"',
                    'set from="alice@%s"' % DOMAIN, "set use_from=yes",
                    'set certificate_file="%s"' % self.cert,
                    "set ssl_force_tls=yes", "set ssl_starttls=yes",
                    'set record=""', "set copy=no", "set sendmail_wait=0",
                    'set tmpdir="%s"' % self.work, ""]))
                home = dict(os.environ, HOME=self.work)
                return run(["mutt", "-n", "-F", muttrc, "-s", subject, "bob@" + DOMAIN],
                           ("body of %s\n" % subject).encode(), env=home)
            return send

        cases = [
            ("msmtp 587", msmtp(SUBMISSION, "on")),
            ("msmtp 465", msmtp(SMTPS, "off")),
            ("swaks PLAIN --tls", swaks("PLAIN", "--tls", SUBMISSION)),
            ("swaks LOGIN --tls", swaks("LOGIN", "--tls", SUBMISSION)),
            ("swaks PLAIN --tlsc", swaks("PLAIN", "--tlsc", SMTPS)),
            ("swaks LOGIN --tlsc", swaks("LOGIN", "--tlsc", SMTPS)),
            ("curl 587", curl("smtp://127.0.0.1:%d" % SUBMISSION)),
            ("curl 465", curl("smtps://127.0.0.1:%d" % SMTPS)),
            ("mutt 587", mutt("smtp://alice@127.0.0.1:%d" % SUBMISSION)),
            ("mutt 465", mutt("smtps://alice@127.0.0.1:%d" % SMTPS)),
        ]
        for name, send in cases:
            with self.subTest(client=name):
                subject = name.replace(" ", "-")
                r = send(subject)
                self.assertEqual(r.returncode, 0, r)
                self.assertIn("body of " + subject, self.delivered("bob", subject))

    def test_smtplib_one_unknown_recipient_among_good_ones(self):
        msg = EmailMessage()
        msg["From"] = "alice@" + DOMAIN
        msg["To"] = "alice@%s, nobody@%s, bob@%s" % (DOMAIN, DOMAIN, DOMAIN)
        msg["Subject"] = "smtplib-mixed"
        msg.set_content("to three, two of them real\n")
        with smtplib.SMTP("127.0.0.1", SUBMISSION, timeout=30) as s:
            s.starttls(context=client_context())
            s.login("alice", "alice-pw")
            refused = s.send_message(msg)
            self.assertEqual(list(refused), ["nobody@" + DOMAIN])
            self.assertEqual(refused["nobody@" + DOMAIN][0], 550)
            self.assertTrue(refused["nobody@" + DOMAIN][1].startswith(b"5.1.1 "))
            # The session goes on: a second message on the same connection.
            s.sendmail("alice@" + DOMAIN, ["bob@" + DOMAIN], message("smtplib-second"))
        for user in ("alice", "bob"):
            text = self.delivered(user, "smtplib-mixed")
            # The trace field leads, saying the client logged in over TLS.
            self.assertRegex(text, r"^Received: from \S+ \(.*\[127\.0\.0\.1\]\)\r?\n"
                                   r"\s+by \S+ with ESMTPSA id \S+;")
        self.delivered("bob", "smtplib-second")
        # Each message is one line of the inbound log, with only the
        # recipients it was queued for.
        inlog = self.h.log_lines("inlog")
        mixed = [l for l in inlog if " alice@%s alice@%s bob@%s " % (DOMAIN, DOMAIN, DOMAIN) in l]
        self.assertEqual(len(mixed), 1, inlog)
        self.assertNotIn("nobody@", "".join(inlog))

    def test_postfix_relays_through_587_with_sasl(self):
        pf = postfix_peer.Postfix(self, relayhost="[127.0.0.1]:%d" % SUBMISSION,
                                  sasl=("alice", "alice-pw"),
                                  main={"smtp_tls_security_level": "encrypt",
                                        "myorigin": DOMAIN, "mydomain": DOMAIN})
        pf.start()
        pf.send("alice@" + DOMAIN, ["bob@" + DOMAIN],
                message("postfix-relayhost", to="bob@" + DOMAIN).encode())
        pf.wait_queue_empty()
        pf.wait_for_log(r"status=sent")
        self.delivered("bob", "postfix-relayhost")


class Dialogue:
    """Raw lines on a submission port, plain or TLS, with STARTTLS."""

    def __init__(self, port, implicit_tls=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        if implicit_tls:
            self.sock = client_context().wrap_socket(self.sock)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def reply(self):
        """One whole reply (all its lines), as text; "" at the close."""
        lines = []
        while True:
            while b"\r\n" not in self.buffer:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return "".join(lines)
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            lines.append(line.decode() + "\r\n")
            if len(line) < 4 or line[3:4] != b"-":
                return "".join(lines)

    def command(self, line):
        self.send(line + "\r\n")
        return self.reply()

    def starttls(self):
        assert self.command("STARTTLS").startswith("220 ")
        self.sock = client_context().wrap_socket(self.sock)

    def closed(self):
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, ssl.SSLError):
            return True

    def close(self):
        self.sock.close()


def plain_login(user, password):
    import base64
    return base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode()


class SubmissionRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h, cls.work, cls.cert = submission_instance(
            cls, config={"config": {"maxmessagesize": 2000}}, cleanup=cls.addClassCleanup)
        cls.h.start()

    def open(self, tls=True, login=None):
        """A dialogue after EHLO: under TLS (STARTTLS) when tls, logged in
        as login when given."""
        d = Dialogue(SUBMISSION)
        self.addCleanup(d.close)
        self.assertTrue(d.reply().startswith("220 "))
        if tls:
            d.command("EHLO client.example")
            d.starttls()
        d.command("EHLO client.example")
        if login:
            self.assertTrue(d.command("AUTH PLAIN " + plain_login(*login)).startswith("235 "))
        return d

    def test_table_of_refusals(self):
        alice = ("alice", "alice-pw")
        cases = [
            # (label, tls, login, lines before, the command, the reply's start)
            ("AUTH before STARTTLS", False, None, [],
             "AUTH PLAIN " + plain_login(*alice), "530 5.7.0 "),
            ("MAIL before STARTTLS", False, None, [], "MAIL FROM:<alice@%s>" % DOMAIN,
             "530 5.7.0 "),
            ("relaying without AUTH", True, None, [], "MAIL FROM:<alice@%s>" % DOMAIN,
             "530 5.7.0 Authentication required"),
            ("RCPT without AUTH", True, None, [], "RCPT TO:<x@elsewhere.example>",
             "530 5.7.0 Authentication required"),
            ("MAIL FROM of another user", True, alice, [], "MAIL FROM:<bob@%s>" % DOMAIN,
             "553 5.7.1 Sender address rejected: not owned by user"),
            ("MAIL FROM of a foreign domain", True, alice, [],
             "MAIL FROM:<alice@elsewhere.example>", "553 5.7.1 "),
            ("null sender", True, alice, [], "MAIL FROM:<>", "553 5.7.1 "),
            ("unknown local user", True, alice, ["MAIL FROM:<alice@%s>" % DOMAIN],
             "RCPT TO:<nobody@%s>" % DOMAIN, "550 5.1.1 "),
            ("second MAIL", True, alice, ["MAIL FROM:<alice@%s>" % DOMAIN],
             "MAIL FROM:<alice@%s>" % DOMAIN, "503 5.5.1 "),
            ("RCPT before MAIL", True, alice, [], "RCPT TO:<bob@%s>" % DOMAIN, "503 5.5.1 "),
            ("DATA without a recipient", True, alice,
             ["MAIL FROM:<alice@%s>" % DOMAIN, "RCPT TO:<nobody@%s>" % DOMAIN], "DATA",
             "554 5.5.1 No valid recipients"),
            ("DATA without MAIL", True, alice, [], "DATA", "503 5.5.1 "),
            ("declared too large", True, alice, [],
             "MAIL FROM:<alice@%s> SIZE=2001" % DOMAIN, "552 5.3.4 "),
            ("unknown parameter", True, alice, [],
             "MAIL FROM:<alice@%s> NOTIFY=NEVER" % DOMAIN, "555 5.5.4 "),
            ("bad address", True, alice, [], "MAIL FROM:<alice@@%s>" % DOMAIN, "501 5.1.7 "),
            ("MAIL syntax", True, alice, [], "MAIL alice@" + DOMAIN, "501 5.5.4 "),
            ("unknown mechanism", True, None, [], "AUTH CRAM-MD5", "504 5.5.4 "),
            ("AUTH twice", True, alice, [], "AUTH PLAIN " + plain_login(*alice), "503 5.5.1 "),
            ("undecodable response", True, None, [], "AUTH PLAIN not-base64!", "501 5.5.2 "),
            ("STARTTLS under TLS", True, None, [], "STARTTLS", "503 5.5.1 "),
            ("unknown command", True, None, [], "EXPLODE", "500 5.5.2 "),
            ("line too long", True, None, [], "NOOP " + "x" * 13000, "500 5.5.6 "),
        ]
        for label, tls, login, before, line, expected in cases:
            with self.subTest(label):
                d = self.open(tls, login)
                for earlier in before:
                    d.command(earlier)
                self.assertTrue(d.command(line).startswith(expected), label)
                # A refusal leaves the session open.
                self.assertEqual(d.command("NOOP"), "250 2.0.0 OK\r\n", label)
                self.assertEqual(d.command("QUIT"), "221 2.0.0 Bye\r\n", label)
                self.assertTrue(d.closed())

    def test_a_whole_transaction_with_rset_and_pipelining(self):
        d = self.open(login=("alice", "alice-pw"))
        # RSET forgets the recipients already given.
        d.command("MAIL FROM:<alice@%s>" % DOMAIN)
        d.command("RCPT TO:<bob@%s>" % DOMAIN)
        self.assertEqual(d.command("RSET"), "250 2.0.0 OK\r\n")
        # One pipelined group: a refused recipient keeps the good one's place.
        d.send("MAIL FROM:<Alice@%s> BODY=8BITMIME SIZE=100\r\nRCPT TO:<nobody@%s>\r\n"
               "RCPT TO:<alice@%s>\r\nDATA\r\n" % (DOMAIN.upper(), DOMAIN, DOMAIN))
        replies = [d.reply() for _ in range(4)]
        self.assertEqual([r[:4] for r in replies], ["250 ", "550 ", "250 ", "354 "], replies)
        d.send("Subject: pipelined\r\n\r\n..dot\r\n.\r\n")
        queued = d.reply()
        self.assertRegex(queued, r"^250 2\.0\.0 .*<.+@.+>\r\n$")
        # Too large: refused at the end, and the session goes on.
        d.command("MAIL FROM:<alice@%s>" % DOMAIN)
        d.command("RCPT TO:<alice@%s>" % DOMAIN)
        d.command("DATA")
        d.send("Subject: big\r\n\r\n" + "x" * 3000 + "\r\n.\r\n")
        self.assertTrue(d.reply().startswith("552 5.3.4 "))
        self.assertEqual(d.command("QUIT"), "221 2.0.0 Bye\r\n")

        def mail():
            for name in self.h.mailbox("alice"):
                text = self.h.read_text(os.path.join("alice", "MAILBOX", name), "")
                if "Subject: pipelined" in text:
                    return text
        text = self.h.wait_for(mail, what="the pipelined message")
        self.assertIn("\r\n.dot\r\n", text)
        self.assertFalse(any("Subject: big" in self.h.read_text(
            os.path.join("alice", "MAILBOX", n), "") for n in self.h.mailbox("alice")))

    def test_starttls_drops_what_was_pipelined_behind_it(self):
        d = Dialogue(SUBMISSION)
        self.addCleanup(d.close)
        d.reply()
        d.command("EHLO client.example")
        d.send("STARTTLS\r\nAUTH PLAIN %s\r\n" % plain_login("alice", "alice-pw"))
        self.assertTrue(d.reply().startswith("220 "))
        d.sock = client_context().wrap_socket(d.sock)
        # The injected AUTH never ran: the session starts over.
        self.assertEqual(d.command("MAIL FROM:<alice@%s>" % DOMAIN), "503 5.5.1 Send EHLO first\r\n")
        ehlo = d.command("EHLO client.example")
        self.assertIn("250 AUTH PLAIN LOGIN\r\n", ehlo)
        self.assertNotIn("STARTTLS", ehlo)
        self.assertEqual(d.command("MAIL FROM:<alice@%s>" % DOMAIN),
                         "530 5.7.0 Authentication required\r\n")

    def test_ehlo_before_and_after_tls(self):
        d = Dialogue(SUBMISSION)
        self.addCleanup(d.close)
        self.assertRegex(d.reply(), r"^220 \S+ ESMTP ready\r\n$")
        before = d.command("EHLO client.example").splitlines()
        self.assertEqual([l[4:] for l in before[1:]],
                         ["PIPELINING", "8BITMIME", "SIZE 2000", "ENHANCEDSTATUSCODES",
                          "STARTTLS"])
        d.starttls()
        after = d.command("EHLO client.example").splitlines()
        self.assertEqual([l[4:] for l in after[1:]],
                         ["PIPELINING", "8BITMIME", "SIZE 2000", "ENHANCEDSTATUSCODES",
                          "AUTH PLAIN LOGIN"])
        implicit = Dialogue(SMTPS, implicit_tls=True)
        self.addCleanup(implicit.close)
        implicit.reply()
        self.assertIn("250 AUTH PLAIN LOGIN\r\n", implicit.command("EHLO client.example"))

    def test_auth_exchanges_and_the_cancel(self):
        import base64
        b64 = lambda s: base64.b64encode(s.encode()).decode()
        cases = [
            # (label, lines after EHLO, the replies expected)
            ("PLAIN without initial response",
             ["AUTH PLAIN", plain_login("alice", "alice-pw")], ["334 \r\n", "235 2.7.0 "]),
            ("PLAIN with the local domain",
             ["AUTH PLAIN " + plain_login("alice@" + DOMAIN, "alice-pw")], ["235 2.7.0 "]),
            ("LOGIN", ["AUTH LOGIN", b64("alice"), b64("alice-pw")],
             ["334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 2.7.0 "]),
            ("LOGIN cancelled", ["AUTH LOGIN", "*"], ["334 VXNlcm5hbWU6\r\n", "501 "]),
        ]
        for label, lines, replies in cases:
            with self.subTest(label):
                d = self.open()
                got = [d.command(line) for line in lines]
                self.assertEqual(len(got), len(replies))
                for reply, expected in zip(got, replies):
                    self.assertTrue(reply.startswith(expected), (label, got))
                self.assertEqual(d.command("QUIT"), "221 2.0.0 Bye\r\n")

    def test_silence_gets_421(self):
        d = self.open(tls=True)
        # commandtimeout is TIMEOUT seconds; the reply comes once it is over.
        self.assertTrue(d.reply().startswith("421 4.4.2 "))
        self.assertTrue(d.closed())


class FailedLogins(unittest.TestCase):
    def test_delay_grows_log_line_has_no_password_and_fail2ban_matches(self):
        h, _, _ = submission_instance(self)
        h.start()
        d = Dialogue(SUBMISSION)
        self.addCleanup(d.close)
        d.reply()
        d.command("EHLO client.example")
        d.starttls()
        d.command("EHLO client.example")
        elapsed = []
        replies = []
        for password in ("wrong-1", "wrong-2", "wrong-3"):
            start = time.monotonic()
            replies.append(d.command("AUTH PLAIN " + plain_login("alice", password)))
            elapsed.append(time.monotonic() - start)
        # Two tries on the same connection, then it is closed.
        self.assertEqual(replies[:2], ["535 5.7.8 Authentication credentials invalid\r\n"] * 2)
        self.assertTrue(replies[2].startswith("421 4.7.0 "), replies)
        self.assertTrue(d.closed())
        # The throttle's delays are 1, 2 and 4 s: lower bounds only.
        self.assertGreaterEqual(elapsed[0], 0.9)
        self.assertGreaterEqual(elapsed[1], 1.9)
        self.assertGreaterEqual(elapsed[2], 3.9)

        log = h.event_log()
        lines = [l for l in log.splitlines() if "authentication failed" in l]
        self.assertEqual(len(lines), 3, log)
        for line in lines:
            self.assertTrue(line.endswith(
                "authentication failed: service=smtp-submission address=127.0.0.1 user=alice"),
                line)
        self.assertNotIn("wrong-", log)

        # The README's filter finds the client's address in each line, and
        # in no other line of the log.
        with open(README) as f:
            readme = f.read()
        definition = re.search(r"```ini\n(\[Definition\]\n.*?)```", readme, re.S).group(1)
        failregex = re.search(r"^failregex = (.+)$", definition, re.M).group(1)
        pattern = re.compile(failregex.replace("<HOST>", r"(?P<host>\S+)"))
        hosts = [m.group("host") for m in map(pattern.search, log.splitlines()) if m]
        self.assertEqual(hosts, ["127.0.0.1"] * 3)
        if shutil.which("fail2ban-regex"):
            work = tempfile.mkdtemp(prefix="harbor-f2b-")
            self.addCleanup(shutil.rmtree, work, True)
            with open(os.path.join(work, "harbor.conf"), "w") as f:
                f.write(definition)
            r = run(["fail2ban-regex", "--print-all-matched",
                     os.path.join(h.system_dir, "eventlog", "Application.log"),
                     os.path.join(work, "harbor.conf")])
            self.assertEqual(r.returncode, 0, r)
            self.assertRegex(r.stdout.decode(), r"Lines: \d+ lines, 0 ignored, 3 matched", r)


class Ports(unittest.TestCase):
    def listening(self, port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return True
        except ConnectionRefusedError:
            return False

    def test_which_ports_listen(self):
        cases = [
            # (label, tls, [config], listening on 587, on 465)
            ("defaults with TLS", True, {}, True, True),
            ("without [tls]", False, {}, False, False),
            ("smtpsport=0", True, {"smtpsport": 0}, True, False),
            ("submissionport moved", True, {"submissionport": 2587, "smtpsport": 0}, False,
             False),
        ]
        for label, tls, config, on587, on465 in cases:
            with self.subTest(label):
                h, _, _ = submission_instance(self, config={"config": config}, tls=tls)
                h.start()
                self.assertEqual(self.listening(SUBMISSION), on587, label)
                self.assertEqual(self.listening(SMTPS), on465, label)
                if config.get("submissionport"):
                    self.assertTrue(self.listening(config["submissionport"]))
                h.stop()
                h.close()

    def test_a_port_in_use_stops_the_start(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", SMTPS))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        h, _, _ = submission_instance(self)
        h.start(wait=False)
        h.wait_stopped()
        self.assertIn("Listening on port %d failed" % SMTPS, h.event_log())


if __name__ == "__main__":
    harness.run(host_ids=True)
