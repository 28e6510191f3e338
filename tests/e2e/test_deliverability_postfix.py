"""Deliverability against a real Postfix: Harbor's signed mail arrives at a
Postfix exchanger (found through the test's name server) and its signature
verifies with dkimpy there; and a Postfix smarthost on another address and
port, with TLS and SASL (through Dovecot's auth, the back end that runs
here without a system service), takes Harbor's relay only once it has
authenticated over TLS.

Postfix needs the host's users in the namespace: harness.run(host_ids=True)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import postfix_peer
from test_deliverability import VERIFIER, VERIFIER_PYTHON, records_of

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
NAME_SERVER = "127.0.0.53"
MX = ("127.0.0.11", "mx1.example.net")
SMARTHOST = "127.0.0.40"
HOSTNAME = "mail.example.test"
RELAY_USER, RELAY_PASSWORD = "harbor", "relay-s3cret"


def verify_stored(message, records):
    """dkimpy's verdict on a message as a receiver stored it."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "message")
        txt = os.path.join(scratch, "records")
        with open(path, "wb") as f:
            f.write(message)
        with open(txt, "w") as f:
            f.write("".join("%s\t%s\n" % item for item in records.items()))
        r = subprocess.run([VERIFIER_PYTHON, VERIFIER, path, txt], capture_output=True,
                           text=True, timeout=harness.DEFAULT_TIMEOUT)
        return (r.stdout + r.stderr).strip()


class DovecotAuth:
    """Dovecot's auth service alone, as Postfix's SASL back end: one user
    with a plain password, its socket in the Postfix instance's queue."""

    def __init__(self, testcase, postfix, user, password):
        self.root = tempfile.mkdtemp(prefix="dovecot-auth-")
        os.chmod(self.root, 0o755)
        self.conf = os.path.join(self.root, "dovecot.conf")
        self.log = os.path.join(self.root, "dovecot.log")
        passwd = os.path.join(self.root, "passwd")
        with open(passwd, "w") as f:
            f.write("%s:{PLAIN}%s::::::\n" % (user, password))
        shutil.chown(passwd, "dovecot", "dovecot")
        os.chmod(passwd, 0o600)
        with open(self.conf, "w") as f:
            f.write("""protocols =
base_dir = %(root)s/run
state_dir = %(root)s/state
instance_name = harbor-e2e-%(pid)d
log_path = %(log)s
ssl = no
auth_mechanisms = plain login
default_internal_user = dovecot
default_login_user = dovenull
passdb {
  driver = passwd-file
  args = scheme=PLAIN %(passwd)s
}
userdb {
  driver = static
  args = uid=65534 gid=65534 home=/nonexistent
}
service auth {
  unix_listener %(socket)s {
    mode = 0660
    user = postfix
    group = postfix
  }
}
""" % {"root": self.root, "pid": os.getpid(), "log": self.log, "passwd": passwd,
                "socket": os.path.join(postfix.queue_dir, "private", "auth")})
        testcase.addCleanup(self.close)

    def start(self):
        subprocess.run(["dovecot", "-c", self.conf], check=True, timeout=harness.DEFAULT_TIMEOUT)
        return self

    def close(self):
        subprocess.run(["dovecot", "-c", self.conf, "stop"], capture_output=True,
                       timeout=harness.DEFAULT_TIMEOUT)
        pid_file = os.path.join(self.root, "run", "master.pid")
        harness.wait_for(lambda: not os.path.exists(pid_file), what="dovecot to stop")
        shutil.rmtree(self.root, ignore_errors=True)


class TestDeliverabilityWithPostfix(unittest.TestCase):
    def harbor(self, config=None):
        settings = {"config": {"domainname": DOMAIN, "smtpport": 2525, "hostname": HOSTNAME}}
        for section, keys in (config or {}).items():
            settings.setdefault(section, {}).update(keys)
        h = harness.instance(self, users=USERS, resolv_conf="nameserver %s\n" % NAME_SERVER,
                             config=settings)
        out = h.run("-dkimkey", "pf1").stdout
        h.config["dkim"] = {"selector": "pf1", "key": h.path("dkim", "pf1.pem")}
        h.write_config()
        return h, records_of(out)

    def test_the_message_at_a_postfix_exchanger_carries_a_signature_that_verifies(self):
        ns = harness.NameServer(NAME_SERVER, mx={"example.net": [(10, MX[1])]},
                                hosts={MX[1]: [MX[0]]})
        self.addCleanup(ns.close)
        mx = postfix_peer.Postfix(self, listen=(MX[0], 25), domains=["example.net"], tls=True)
        mx.start()
        h, records = self.harbor()
        h.install()
        h.start()
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net"],
                       "From: Alice <alice@%s>\r\nTo: bob@example.net\r\nSubject: to\r\n"
                       "  Postfix\r\n\r\nHello\r\n..dots\r\n" % DOMAIN)
        message = mx.wait_for_messages(1)[0]
        self.assertIn(b"\nDKIM-Signature: v=1; a=rsa-sha256;", message)
        self.assertEqual(verify_stored(message, records), "pass")
        mx.wait_for_log(r"Anonymous TLS connection established from ")
        # The EHLO name, as the receiver records it.
        self.assertRegex(message, rb"\nReceived: from mail\.example\.test \(")
        h.stop()

    def test_a_smarthost_with_sasl_and_tls_takes_the_relay_once_authenticated(self):
        relay = postfix_peer.Postfix(
            self, listen=(SMARTHOST, 587), domains=["example.net"], tls=True,
            main={"smtpd_sasl_auth_enable": "yes", "smtpd_sasl_type": "dovecot",
                  "smtpd_sasl_path": "private/auth", "smtpd_tls_auth_only": "yes",
                  "mynetworks": SMARTHOST + "/32",
                  "smtpd_relay_restrictions": "permit_sasl_authenticated, reject",
                  "smtpd_recipient_restrictions": "permit_sasl_authenticated, reject"})
        relay.start()
        DovecotAuth(self, relay, RELAY_USER, RELAY_PASSWORD).start()
        # No name server at all: "[host]:port" needs none.
        h, records = self.harbor({"config": {"relayhost": "[%s]:587" % SMARTHOST},
                                  "relayhost": {"user": RELAY_USER,
                                                "password": RELAY_PASSWORD}})
        os.chmod(h.path("config.ini"), 0o600)
        h.install()
        h.start()
        self.assertNotIn("others may read it", h.event_log())
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net"],
                       "From: alice@%s\r\nSubject: via the smarthost\r\n\r\nhi\r\n" % DOMAIN)
        message = relay.wait_for_messages(1)[0]
        self.assertEqual(verify_stored(message, records), "pass")
        relay.wait_for_log(r"Anonymous TLS connection established from ")
        relay.wait_for_log(r"sasl_method=PLAIN, sasl_username=%s" % re.escape(RELAY_USER))
        lines = h.wait_for(lambda: h.log_lines("outlog"), what="the outbound line")
        self.assertRegex(lines[0], r" sent on\[[^]]+\] %s %s " % (re.escape(SMARTHOST),
                                                                 re.escape(SMARTHOST)))
        h.stop()


if __name__ == "__main__":
    harness.run(host_ids=True)
