"""TLS with a real Postfix on the other side, both ways: a Postfix that
will only send encrypted (smtp_tls_security_level = encrypt) delivers into
Harbor on port 25, and Harbor relays to a Postfix exchanger that offers
STARTTLS (smtpd_tls_security_level = may), whose log shows the TLS session
and a whole, orderly dialogue.

The name server and host names are those of test_remote: mx1.example.net
(127.0.0.11) takes the mail for example.net."""

import re
import unittest

import harness
import postfix_peer
from test_remote import DOMAIN, HOSTNAME, HOSTS, MX1, NameServer
from test_tls import USERS, tls_instance

# 8-bit text and a line with a leading dot, which the sender must stuff.
BODY = "Subject: sealed\n\ncaf\u00e9 \u00fcber\n.dotted line\nthe end\n"


class TlsWithPostfix(unittest.TestCase):
    def test_postfix_demanding_tls_delivers_into_harbor(self):
        h, _, _, _ = tls_instance(self)
        h.start()
        pf = postfix_peer.Postfix(self, relayhost="[127.0.0.1]:25",
                                  main={"smtp_tls_security_level": "encrypt"})
        pf.start()
        pf.send("bob@example.org", ["alice@" + DOMAIN], BODY)
        pf.wait_queue_empty()
        # Postfix's log daemon writes the line after the queue file has gone.
        pf.wait_for_log(r"to=<alice@example\.test>, relay=127\.0\.0\.1\[127\.0\.0\.1\]:25,"
                        r".* status=sent \(250 ")
        self.assertRegex(pf.log(), r"TLS connection established to 127\.0\.0\.1\[127\.0\.0\.1\]:25: "
                                   r"TLSv1\.3 with cipher")
        names = h.wait_for(lambda: h.mailbox("alice"), what="the message")
        self.assertEqual(len(names), 1)
        stored = h.read_bytes(h.path("alice", "MAILBOX", names[0]))
        self.assertIn("caf\u00e9 \u00fcber\r\n.dotted line\r\nthe end\r\n".encode(), stored)
        h.stop()

    def test_harbor_relays_over_tls_to_a_postfix_exchanger(self):
        ns = NameServer()
        self.addCleanup(ns.close)
        mx = postfix_peer.Postfix(self, listen=(MX1[0], 25), domains=["example.net"], tls=True,
                                  hostname=MX1[1])
        mx.start()
        h = harness.instance(self, users=USERS, hosts=HOSTS, hostname=HOSTNAME,
                             resolv_conf="nameserver 127.0.0.53\n",
                             config={"config": {"domainname": DOMAIN, "smtpport": 2525}})
        h.install()
        h.start()
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net"], BODY.replace("\n", "\r\n").encode())
        stored = mx.wait_for_messages(1)
        self.assertEqual(len(stored), 1)
        self.assertIn(b"Return-Path: <alice@example.test>\n", stored[0])
        self.assertIn(b"Delivered-To: bob@example.net\n", stored[0])
        self.assertIn("caf\u00e9 \u00fcber\n.dotted line\nthe end\n".encode(), stored[0])
        mx.wait_for_log(r"Anonymous TLS connection established from localhost\[127\.0\.0\.1\]: "
                        r"TLSv1\.3 with cipher")
        # EHLO again after STARTTLS, and one transaction.
        mx.wait_for_log(r"disconnect from localhost\[127\.0\.0\.1\] "
                        r"ehlo=2 starttls=1 mail=1 rcpt=1 data=1 ")
        self.assertRegex(h.event_log(), r"INFO Relaying to mx1\.example\.net uses TLS "
                                        r"\(TLSv1\.3, TLS_\w+\)\n")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        h.stop()


if __name__ == "__main__":
    harness.run(host_ids=True)
