"""Deliverability end to end with exchangers of the test's own: relayed mail
leaves DKIM-signed (keys made by -dkimkey, one domain RSA, the other
Ed25519) and the signature on the wire verifies with dkimpy, given the
record -dkimkey printed; the local copy stays as sent; the EHLO name is
[config] hostname; a key others may read is refused and the mail goes
unsigned; a key that cannot be loaded stops the start; a relay host that
offers AUTH but no TLS never gets the password; -dnsrecords for two domains
as a golden table; Received fields with traceheaders=yes.

Harbor listens on another SMTP port, so the exchangers can have port 25 of
their own addresses; they are found through the test's name server."""

import os
import re
import stat
import subprocess
import tempfile
import unittest

import harness

DOMAIN = "example.test"
SECOND = "example.org"
USERS = {"alice": "alice-pw"}
NAME_SERVER = "127.0.0.53"
MX = ("127.0.0.11", "mx1.example.net")
HOSTNAME = "mail.example.test"
VERIFIER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                        "dkim_verify.py")
# Debian's interpreter, whose python3-dkim the verifier imports.
VERIFIER_PYTHON = "/usr/bin/python3"

# A fixed Ed25519 key, so that the records' table is the same every run.
FIXED_KEY = """-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIKCfEpx5S9CCN3+xe5zKwYRmh++CzIFfRfWEbpWpTB3F
-----END PRIVATE KEY-----
"""


def verify(stream, records):
    """dkimpy's verdict on a DATA stream: "pass" or "fail: ..."."""
    with tempfile.TemporaryDirectory() as scratch:
        data = os.path.join(scratch, "data")
        txt = os.path.join(scratch, "records")
        with open(data, "wb") as f:
            f.write(stream)
        with open(txt, "w") as f:
            f.write("".join("%s\t%s\n" % item for item in records.items()))
        r = subprocess.run([VERIFIER_PYTHON, VERIFIER, "--data", data, txt],
                           capture_output=True, text=True, timeout=harness.DEFAULT_TIMEOUT)
        return (r.stdout + r.stderr).strip()


def records_of(output):
    """{name: TXT text} from the lines -dkimkey or -dnsrecords printed."""
    found = {}
    for line in output.splitlines():
        m = re.match(r'^(\S+\._domainkey\.\S+?)\.? IN TXT (".*")$', line)
        if m:
            found[m.group(1)] = "".join(re.findall(r'"([^"]*)"', m.group(2)))
    return found


class Exchanger(harness.ExchangerBase):
    """An SMTP sink on port 25 of one address that keeps each session's
    commands and its DATA stream as it came, end line included. ehlo: the
    lines of its EHLO reply after the first."""

    def __init__(self, address, ehlo=(b"PIPELINING",)):
        self.sessions = []
        self.ehlo = list(ehlo)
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
                    session["data"] += line + b"\r\n"
                    if line == b".":
                        in_data = False
                        conn.sendall(b"250 queued\r\n")
                    continue
                session["commands"].append(line)
                verb = line.split(b" ")[0].upper()
                if verb == b"EHLO":
                    lines = [b"sink"] + self.ehlo
                    conn.sendall(b"".join(b"250%s%s\r\n" % (b" " if i == len(lines) - 1
                                                           else b"-", text)
                                          for i, text in enumerate(lines)))
                elif verb == b"DATA":
                    in_data = True
                    conn.sendall(b"354 go ahead\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass
        finally:
            session["done"] = True


class TestDeliverability(unittest.TestCase):
    def serve(self, thing):
        self.addCleanup(thing.close)
        return thing

    def name_server(self):
        return self.serve(harness.NameServer(NAME_SERVER, mx={"example.net": [(10, MX[1])]},
                                             hosts={MX[1]: [MX[0]]}))

    def harbor(self, config=None):
        settings = {"config": {"domainname": DOMAIN, "smtpport": 2525, "hostname": HOSTNAME},
                    "domains": {"DOMAIN1": SECOND}}
        for section, keys in (config or {}).items():
            settings.setdefault(section, {}).update(keys)
        return harness.instance(self, users=USERS, resolv_conf="nameserver %s\n" % NAME_SERVER,
                                config=settings)

    def make_key(self, h, selector, kind=None):
        args = ["-dkimkey", selector] + ([kind] if kind else [])
        out = h.run(*args).stdout
        path = h.path("dkim", selector + ".pem")
        self.assertIn("DKIM key written to %s" % path, out)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        return path, records_of(out)

    def relay(self, h, mx, sender, text, count):
        with h.smtp() as s:
            s.sendmail(sender, ["bob@example.net"], text)
        h.wait_for(lambda: len([x for x in mx.sessions if x["done"]]) >= count,
                   what="%d transactions at the exchanger" % count)
        return mx.sessions[count - 1]

    def test_relayed_mail_is_signed_with_each_domains_key_and_verifies(self):
        self.name_server()
        mx = self.serve(Exchanger(MX[0]))
        h = self.harbor()
        rsa, records = self.make_key(h, "rsa2026")
        self.assertEqual(set(records), {"rsa2026._domainkey." + DOMAIN,
                                        "rsa2026._domainkey." + SECOND})
        ed, more = self.make_key(h, "ed2026", "ed25519")
        records.update(more)
        again = h.run("-dkimkey", "rsa2026").stdout
        self.assertIn("exists already", again)
        h.config["dkim"] = {"selector": "rsa2026", "key": rsa,
                            "selector." + SECOND: "ed2026", "key." + SECOND: ed}
        h.write_config()
        h.install()
        h.start()
        self.assertIn("DKIM signs relayed mail from %s (selector rsa2026, rsa-sha256 2048 bits), "
                      "%s (selector ed2026, ed25519-sha256)" % (DOMAIN, SECOND), h.event_log())

        text = ("From: Alice <alice@%s>\r\nTo: bob@example.net\r\nSubject: a long\r\n"
                " folded subject\r\n\r\n.a dot line\r\n%s\r\n8-bit: gr\xfc\xdf\r\n" %
                (DOMAIN, "x" * 3000))
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net", "alice@" + DOMAIN],
                       text.encode("latin-1"))
        h.wait_for(lambda: mx.sessions and mx.sessions[0]["done"], what="the transaction")
        first = mx.sessions[0]
        self.assertEqual(first["commands"][0], b"EHLO " + HOSTNAME.encode())
        self.assertTrue(first["data"].startswith(b"DKIM-Signature: v=1; a=rsa-sha256; "
                                                 b"c=relaxed/relaxed;\r\n\td=example.test; "
                                                 b"s=rsa2026;"), first["data"][:200])
        self.assertEqual(verify(first["data"], records), "pass")
        # The verifier is real: one changed byte of the body fails it.
        self.assertNotEqual(verify(first["data"].replace(b"gr\xfc", b"gr\xfd"), records), "pass")
        # The local copy is the text as sent, without the signature.
        names = h.wait_for(lambda: h.mailbox("alice"), what="the local copy")
        self.assertEqual(h.read_bytes(h.path("alice", "MAILBOX", names[0])),
                         text.encode("latin-1") + b".\r\n")

        second = self.relay(h, mx, "alice@" + SECOND,
                            "From: alice@%s\r\nSubject: hi\r\n\r\nbody\r\n" % SECOND, 2)
        self.assertIn(b"a=ed25519-sha256", second["data"].split(b"\r\n\r\n")[0])
        self.assertIn(b"d=example.org; s=ed2026;", second["data"])
        self.assertEqual(verify(second["data"], records), "pass")
        h.stop()

    def test_a_key_others_may_read_is_refused_and_the_mail_goes_unsigned(self):
        self.name_server()
        mx = self.serve(Exchanger(MX[0]))
        h = self.harbor()
        key, _ = self.make_key(h, "open", "ed25519")
        os.chmod(key, 0o644)
        h.config["dkim"] = {"selector": "open", "key": key}
        h.write_config()
        h.install()
        h.start()
        self.assertIn("The DKIM key %s may be read by its group or by others" % key, h.event_log())
        session = self.relay(h, mx, "alice@" + DOMAIN, "From: alice@%s\r\n\r\nhi\r\n" % DOMAIN, 1)
        self.assertTrue(session["data"].startswith(b"From: alice@"), session["data"])
        h.stop()

    def test_a_key_that_cannot_be_loaded_stops_the_start_naming_the_file(self):
        h = self.harbor()
        broken = h.path("broken.pem")
        with open(broken, "w") as f:
            f.write("not a key\n")
        os.chmod(broken, 0o600)
        for section, named in (({"selector": "s", "key": broken}, broken + " holds no private"),
                               ({"selector": "s", "key": h.path("none.pem")},
                                h.path("none.pem") + " cannot be read")):
            with self.subTest(named=named):
                h.config["dkim"] = section
                h.write_config()
                h.install()
                self.assertEqual(h.start(wait=False), "StartService Success\r\n")
                status = h.wait_stopped()
                self.assertNotEqual(status["win32ExitCode"], 0)
                self.assertIn("DKIM cannot start, so the service does not: the DKIM key " + named,
                              h.event_log())
                h.remove()

    def test_a_relay_host_without_tls_never_gets_the_password(self):
        relay = self.serve(Exchanger("127.0.0.30", ehlo=[b"AUTH PLAIN LOGIN", b"8BITMIME"]))
        h = self.harbor({"config": {"relayhost": "[127.0.0.30]"},
                         "relayhost": {"user": "alice", "password": "s3cret"}})
        os.chmod(h.path("config.ini"), 0o644)
        h.install()
        h.start()
        self.assertIn("holds the relay host's password and others may read it", h.event_log())
        self.assertNotIn("s3cret", h.event_log())
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net"], "Subject: x\r\n\r\nhi\r\n")
        lines = h.wait_for(lambda: h.log_lines("outlog"), what="the outbound line")
        self.assertRegex(lines[0], r" deferred on\[.*127\.0\.0\.30 .*offers no TLS, so the "
                                   r"password for AUTH is not sent")
        commands = [c for session in relay.sessions for c in session["commands"]]
        self.assertEqual(commands[0], b"EHLO " + HOSTNAME.encode())
        self.assertFalse([c for c in commands if c.upper().startswith((b"AUTH", b"MAIL"))],
                         commands)
        self.assertFalse([c for c in commands if b"s3cret" in c or b"czNjcmV0" in c])
        self.assertIn(b"QUIT", commands)
        h.stop()

    def test_traceheaders_puts_a_received_field_in_front_of_the_stored_text(self):
        h = self.harbor({"config": {"traceheaders": "yes"}})
        h.install()
        h.start()
        text = b"Subject: traced\r\n\r\nbody\r\n"
        with harness.smtplib.SMTP("127.0.0.1", 2525, local_hostname="client.example",
                                  timeout=harness.DEFAULT_TIMEOUT) as s:
            s.sendmail("carol@example.net", ["alice@" + DOMAIN], text)
        names = h.wait_for(lambda: h.mailbox("alice"), what="the message")
        stored = h.read_bytes(h.path("alice", "MAILBOX", names[0]))
        m = re.match(rb"Received: from client\.example \((?:localhost )?\[127\.0\.0\.1\]\)\r\n"
                     rb"\tby mail\.example\.test with SMTP id (B\d{10});\r\n"
                     rb"\t\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d \+0000\r\n", stored)
        self.assertTrue(m, stored)
        self.assertEqual(stored[m.end():], text + b".\r\n", "the rest as sent")
        self.assertIn(m.group(1).decode(), names[0], "the id is the message number")
        h.stop()

    def test_dns_records_for_two_domains(self):
        h = self.harbor()
        key = h.path("fixed.pem")
        with open(key, "w") as f:
            f.write(FIXED_KEY)
        os.chmod(key, 0o600)
        h.config["dkim"] = {"selector": "s1", "key": key, "selector." + SECOND: "s2"}
        h.write_config()
        for address in ("192.0.2.25", "10.1.2.3"):
            harness.add_address(address)
        subprocess.run(["ip", "addr", "add", "2001:db8::25/128", "dev", "lo"], check=False,
                       stderr=subprocess.DEVNULL)
        p = "v=DKIM1; k=ed25519; p=5wM+c3fwaNe6uFz1YONxMCKGdCkjGT83cyq1NSNyQ7Q="
        self.assertEqual(h.run("-dnsrecords").stdout, "\n".join([
            "; DNS records for the mail of this host, mail.example.test",
            ";",
            "; example.test",
            "example.test. IN MX 10 mail.example.test.",
            'example.test. IN TXT "v=spf1 mx -all"',
            's1._domainkey.example.test. IN TXT "%s"' % p,
            '_dmarc.example.test. IN TXT "v=DMARC1; p=none; rua=mailto:postmaster@example.test"',
            ";",
            "; example.org",
            "example.org. IN MX 10 mail.example.test.",
            'example.org. IN TXT "v=spf1 mx -all"',
            's2._domainkey.example.org. IN TXT "%s"' % p,
            '_dmarc.example.org. IN TXT "v=DMARC1; p=none; rua=mailto:postmaster@example.org"',
            ";",
            "; mail.example.test: its addresses, and each address's name (reverse DNS, set by "
            "whoever gives out the address)",
            "mail.example.test. IN A 192.0.2.25",
            "25.2.0.192.in-addr.arpa. IN PTR mail.example.test.",
            "mail.example.test. IN AAAA 2001:db8::25",
            "5.2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa. IN PTR "
            "mail.example.test.",
            ""]))


if __name__ == "__main__":
    harness.run()
