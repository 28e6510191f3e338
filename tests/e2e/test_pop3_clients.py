"""POP3 clients as a user sets them up, against a TLS instance: fetchmail,
mpop and getmail6, each once keeping the mail on the server and once
deleting it, over STLS on 110 or TLS on 995 with the certificate given to
trust and nothing else changed (mpop logs in with AUTH PLAIN then)."""

import os
import shutil
import smtplib
import subprocess
import unittest

import harness
from test_tls import DOMAIN, POP3S, USERS, tls_instance

PASSWORD = USERS["alice"]


def run(argv, env):
    return subprocess.run(argv, capture_output=True, timeout=120, env=env)


class TestPop3Clients(unittest.TestCase):
    def setUp(self):
        self.h, self.work, self.cert, _ = tls_instance(self)
        self.h.start()

    def deliver(self, subject):
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            s.sendmail("bob@elsewhere.example", ["alice@" + DOMAIN],
                       "Subject: %s\r\n\r\nbody of %s\r\n" % (subject, subject))
        self.h.wait_for(lambda: self.h.mailbox("alice"), what="the message")

    def fresh(self, name):
        """A directory of the client's own: its home, its state, its output."""
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def fetchmail(self, home, keep, port):
        out = os.path.join(home, "out")
        rc = os.path.join(home, "fetchmailrc")
        with open(rc, "w") as f:
            # STLS is fetchmail's default; on 995 "ssl" is what a user adds.
            f.write('poll localhost via 127.0.0.1 protocol POP3 port %d user "alice" '
                    'password "%s" sslcertfile "%s" %s %s mda "cat >> %s"\n'
                    % (port, PASSWORD, self.cert, "ssl" if port == POP3S else "",
                       "keep" if keep else "", out))
        os.chmod(rc, 0o600)
        env = dict(os.environ, HOME=home, FETCHMAILHOME=home)
        r = run(["fetchmail", "--nosyslog", "-f", rc, "-i", os.path.join(home, "ids"),
                 "--pidfile", os.path.join(home, "fetchmail.pid")], env)
        return r, out

    def mpop(self, home, keep, port):
        out = os.path.join(home, "out")
        open(out, "w").close()
        r = run(["mpop", "--host=localhost", "--port=%d" % port, "--tls=on",
                 "--tls-starttls=%s" % ("off" if port == POP3S else "on"),
                 "--tls-trust-file=" + self.cert, "--user=alice",
                 "--passwordeval=echo " + PASSWORD, "--keep=%s" % ("on" if keep else "off"),
                 "--delivery=mbox," + out, "--uidls-file=" + os.path.join(home, "uidls")],
                dict(os.environ, HOME=home))
        return r, out

    def getmail(self, home, keep, port):
        self.assertEqual(port, POP3S)  # getmail6's POP3 TLS is TLS from the first byte
        out = os.path.join(home, "out")
        open(out, "w").close()
        rc = os.path.join(home, "getmailrc")
        with open(rc, "w") as f:
            # getmail delivers to no file as root, which the test is in its
            # namespace: a command that it is allowed to run as root instead.
            f.write("[retriever]\ntype = SimplePOP3SSLRetriever\nserver = localhost\n"
                    "port = %d\nusername = alice\npassword = %s\nca_certs = %s\n"
                    "[destination]\ntype = MDA_external\npath = /bin/sh\n"
                    "arguments = (\"-c\", \"cat >> %s\")\nallow_root_commands = true\n"
                    "[options]\ndelete = %s\n"
                    % (port, PASSWORD, self.cert, out, "false" if keep else "true"))
        r = run(["getmail", "--getmaildir=" + home, "--rcfile=" + rc],
                dict(os.environ, HOME=home))
        return r, out

    def test_clients_keep_and_delete(self):
        # (client, keep, port)
        cases = [
            ("fetchmail", True, 110), ("fetchmail", False, POP3S),
            ("mpop", True, 110), ("mpop", False, POP3S),
            ("getmail", True, POP3S), ("getmail", False, POP3S),
        ]
        for name, keep, port in cases:
            label = "%s %s on %d" % (name, "keeps" if keep else "deletes", port)
            with self.subTest(label):
                for message in self.h.mailbox("alice"):
                    os.remove(self.h.path("alice", "MAILBOX", message))
                subject = label.replace(" ", "-")
                self.deliver(subject)
                stored = self.h.mailbox("alice")
                logged = len(self.h.log_lines("pop3log"))
                r, out = getattr(self, name)(self.fresh(name), keep, port)
                self.assertEqual(r.returncode, 0, r)
                with open(out, "rb") as f:
                    self.assertIn(b"body of " + subject.encode(), f.read())
                if name == "mpop":
                    # It takes AUTH PLAIN from CAPA over USER and PASS.
                    self.assertTrue(any(l.startswith("alice from 127.0.0.1 auth OK")
                                        for l in self.h.log_lines("pop3log")[logged:]))
                if keep:
                    self.assertEqual(self.h.mailbox("alice"), stored)
                else:
                    self.h.wait_for(lambda: self.h.mailbox("alice") == [],
                                    what="the deletion by " + name)


if __name__ == "__main__":
    harness.run()
