"""Real mail clients with their stock settings against an instance with
TLS: swaks --tls and mutt send over STARTTLS, mutt reads over STLS, each
showing in its own transcript that it upgraded; openssl s_client gets
TLS 1.2 and 1.3 and nothing older on every way in. Each client is only told
to trust the run's self-signed certificate. (curl, msmtp, fetchmail,
mpop, Python's clients and s_client's transactions are in test_tls.)"""

import os
import shlex
import smtplib
import subprocess
import unittest

import harness
from test_tls import DOMAIN, MESSAGE, POP3S, USERS, run, tls_instance

PASSWORD = USERS["alice"]


class TlsClients(unittest.TestCase):
    def setUp(self):
        self.h, self.work, self.cert, _ = tls_instance(self)
        self.h.start()
        self.env = dict(os.environ, HOME=self.work, TERM="vt100")

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def empty_mailbox(self):
        for name in self.h.mailbox("alice"):
            os.remove(self.h.path("alice", "MAILBOX", name))

    def mutt(self, settings, args, stdin=b"", terminal=False):
        """mutt without the system's muttrc (-n), so with its own defaults
        (ssl_starttls, and ssl_force_tls: it will not go on in the clear),
        logging its dialogue (-d 2); the dialogue's text. terminal: under
        script(1), for what mutt does only with a terminal."""
        debug = os.path.join(self.work, ".muttdebug0")
        if os.path.exists(debug):
            os.remove(debug)
        rc = self.write("muttrc", settings + 'set ssl_ca_certificates_file="%s"\n'
                        'set folder="%s"\nset tmpdir="%s"\n' % (self.cert, self.work, self.work))
        argv = ["mutt", "-n", "-F", rc, "-d", "2", *args]
        if terminal:
            argv = ["script", "-qec", " ".join(shlex.quote(a) for a in argv), "/dev/null"]
        r = run(argv, stdin, env=self.env)
        self.assertEqual(r.returncode, 0, r)
        return self.read(".muttdebug0")

    def test_senders(self):
        def swaks():
            r = run(["swaks", "--server", "127.0.0.1", "--port", "25", "--tls",
                     "--from", "bob@elsewhere.example", "--to", "alice@" + DOMAIN,
                     "--body", "sealed by swaks"], env=self.env)
            self.assertEqual(r.returncode, 0, r)
            return r.stdout

        def mutt():
            # Batch mode: the message on standard input, sent at once.
            return self.mutt('set smtp_url="smtp://localhost:25"\n'
                             'set from="bob@elsewhere.example"\nset record=""\n',
                             ["-s", "from mutt", "alice@" + DOMAIN], b"sealed by mutt\n")

        # (client, how it sends, what its transcript shows of the upgrade)
        cases = [("swaks --tls", swaks, rb"=== TLS started with cipher TLSv1\.3:"),
                 ("mutt smtp_url", mutt, rb"\d> STARTTLS\r?\n.*\d< 220 .*\n.*\d> EHLO ")]
        for name, send, upgraded in cases:
            with self.subTest(client=name):
                self.empty_mailbox()
                self.assertRegex(send(), upgraded)
                names = self.h.wait_for(lambda: self.h.mailbox("alice"), what="the message")
                self.assertIn(b"sealed by " + name.split()[0].encode(), self.h.read_bytes(
                    os.path.join("alice", "MAILBOX", names[0])))

    def test_mutt_reads_over_stls(self):
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            s.sendmail("bob@elsewhere.example", ["alice@" + DOMAIN], MESSAGE)
        self.h.wait_for(lambda: self.h.mailbox("alice"), what="the message")
        # fetch-mail (pop_host into the spool file) wants a terminal.
        # pop_delete=no: no question to answer.
        inbox = self.write("inbox", "")
        log = self.mutt('set pop_host="pop://alice@localhost:110"\nset pop_pass="%s"\n'
                        'set pop_delete=no\nset spoolfile="%s"\n' % (PASSWORD, inbox),
                        ["-e", "push <fetch-mail><quit>"], terminal=True)
        # STLS, the handshake, CAPA again, and only then the login: SASL
        # PLAIN, which CAPA offers under TLS (USER where mutt lacks SASL).
        self.assertRegex(log, rb"\d> STLS\r?\n.*\+OK.*\n.*SSL/TLS connection using TLS1\.3"
                              rb".*\n.*\d> CAPA\r?\n(.*\n){1,8}.*\d> (AUTH PLAIN|USER alice)")
        self.assertIn(b"sealed", self.read("inbox"))

    def test_only_tls_1_2_and_1_3_on_every_way_in(self):
        # Without the system's openssl.cnf, whose minimum would keep the
        # client itself from offering TLS 1.1; and at security level 0,
        # which allows TLS 1.1 in OpenSSL 3 at all.
        env = dict(os.environ, OPENSSL_CONF="/dev/null")
        ways = [("smtp", ["-starttls", "smtp", "-connect", "127.0.0.1:25"]),
                ("pop3", ["-starttls", "pop3", "-connect", "127.0.0.1:110"]),
                ("pop3s", ["-connect", "127.0.0.1:%d" % POP3S])]
        # (version option, what the session reports; None: refused)
        versions = [("-tls1_3", b"TLSv1.3"), ("-tls1_2", b"TLSv1.2"), ("-tls1_1", None)]
        for way, connect in ways:
            for option, protocol in versions:
                with self.subTest(way=way, version=option):
                    r = run(["openssl", "s_client", *connect, option, "-brief",
                             "-cipher", "DEFAULT@SECLEVEL=0"], b"", env=env)
                    if protocol:
                        self.assertEqual(r.returncode, 0, r)
                        self.assertIn(b"Protocol version: " + protocol, r.stderr)
                    else:
                        self.assertNotEqual(r.returncode, 0, r)
                        self.assertIn(b"alert protocol version", r.stderr)


if __name__ == "__main__":
    harness.run()
