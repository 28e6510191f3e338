"""IPv6 clients through the real binary: a client on ::1 sends on port 25
and reads on POP3 and POP3S, and every log writes its address as text; an
IPv4 client of the dual-stack socket is logged and denied as plain IPv4;
[denyip] refuses ::1; [relaynet] with an IPv6 network lets ::1 relay or
not, and a POP3 login from ::1 opens relaying for it; [listen] limited to
127.0.0.1 leaves ::1 unserved, and an address that cannot be bound stops
the start naming it; a namespace with IPv6 turned off still gets IPv4."""

import os
import poplib
import shutil
import smtplib
import socket
import ssl
import subprocess
import tempfile
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
MESSAGE = "Subject: over ipv6\r\n\r\nsix\r\n"
POP3S = 995
# nss_wrapper answers the reverse look-ups (ip6.arpa and in-addr.arpa alike).
HOSTS = ["::1 six.example.net", "127.0.0.1 four.example.net"]


def make_pair(directory):
    """A throwaway self-signed certificate and key."""
    cert = os.path.join(directory, "server.crt")
    key = os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def started(testcase, **config):
    h = harness.instance(testcase, users=USERS, hosts=HOSTS,
                         config=dict({"config": {"domainname": DOMAIN}}, **config))
    h.install()
    h.start()
    return h


def rcpt_remote(host):
    """RCPT for a remote recipient from a local sender: the reply code."""
    with smtplib.SMTP(host, 25, timeout=harness.DEFAULT_TIMEOUT) as s:
        s.helo("client")
        s.mail("alice@" + DOMAIN)
        code, _ = s.rcpt("someone@remote.example")
        return code


def refused(host, port):
    try:
        socket.create_connection((host, port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def logged(h, log, count):
    """The lines of a daily log once it holds `count` of them: a session's
    line is written as it ends, which may come after the client's last
    reply."""
    return h.wait_for(lambda: (lambda lines: len(lines) >= count and lines)(h.log_lines(log)),
                      what="%d lines in %s" % (count, log))


class ServedOverIpv6(unittest.TestCase):
    def test_send_read_and_logs_write_the_address_as_text(self):
        work = tempfile.mkdtemp(prefix="harbor-ipv6-")
        self.addCleanup(shutil.rmtree, work, True)
        cert, key = make_pair(work)
        h = started(self, tls={"certificate": cert, "key": key})

        with smtplib.SMTP("::1", 25, timeout=harness.DEFAULT_TIMEOUT) as s:
            s.sendmail("bob@elsewhere.example", ["alice@" + DOMAIN], MESSAGE)
        with smtplib.SMTP("127.0.0.1", 25, timeout=harness.DEFAULT_TIMEOUT) as s:
            s.sendmail("carol@elsewhere.example", ["alice@" + DOMAIN], MESSAGE)
        h.wait_for(lambda: len(h.mailbox("alice")) == 2, what="both messages delivered")
        # A session's line is written as it ends, which may come after the
        # 221 the client has read.
        inlog = logged(h, "inlog", 2)
        self.assertTrue(any("] ::1 six.example.net bob@elsewhere.example " in line
                            for line in inlog), inlog)
        # Through the dual-stack socket, an IPv4 client is still plain IPv4.
        self.assertTrue(any("] 127.0.0.1 four.example.net carol@elsewhere.example " in line
                            for line in inlog), inlog)
        self.assertFalse(any("::ffff:" in line for line in inlog), inlog)

        p = poplib.POP3("::1", 110, timeout=harness.DEFAULT_TIMEOUT)
        p.user("alice")
        with self.assertRaises(poplib.error_proto):
            p.pass_("wrong")
        p.close()
        p = poplib.POP3("::1", 110, timeout=harness.DEFAULT_TIMEOUT)
        p.user("alice")
        p.pass_("alice-pw")
        texts = [b"\r\n".join(p.retr(n)[1]) for n in (1, 2)]
        p.quit()
        self.assertTrue(any(b"six" in t for t in texts))
        self.assertTrue(any(line.startswith("alice from ::1 ") for line in logged(h, "pop3log", 1)))
        self.assertIn("authentication failed: service=pop3 address=::1 user=alice", h.event_log())

        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        p = poplib.POP3_SSL("::1", POP3S, timeout=harness.DEFAULT_TIMEOUT, context=context)
        p.user("alice")
        p.pass_("alice-pw")
        self.assertEqual(p.stat()[0], 2)
        p.quit()


class ClientRules(unittest.TestCase):
    def test_deny_list_refuses_ipv6_and_mapped_entries_as_ipv4(self):
        harness.add_loopback("127.0.0.3")
        h = started(self, denyip={"IP1": "::1", "IP2": "::ffff:127.0.0.3"})
        for source in ("::1", "127.0.0.3"):
            host = "::1" if ":" in source else "127.0.0.1"
            with h.dialogue(25, host=host, source=source) as d:
                self.assertTrue(d.read_line().startswith(b"220 "))
                d.expect_closed()
        with h.smtp() as s:
            self.assertEqual(s.noop()[0], 250)
        inlog = logged(h, "inlog", 3)
        self.assertTrue(any(" ::1 err=-99 " in line for line in inlog), inlog)
        self.assertTrue(any(" 127.0.0.3 err=-99 " in line for line in inlog), inlog)

    def test_relaynet_of_ipv6_networks(self):
        cases = [
            ("the default: loopback, ::1 too", None, 250),
            ("::1 in an IPv6 network", {"NET1": "192.0.2.0/24", "NET2": "::/120"}, 250),
            ("::1 in none", {"NET1": "2001:db8::/32"}, 500),
        ]
        for label, relaynet, code in cases:
            with self.subTest(label):
                h = started(self, **({"relaynet": relaynet} if relaynet else {}))
                self.assertEqual(rcpt_remote("::1"), code)
                h.stop()

    def test_a_pop3_login_from_ipv6_opens_relaying_for_that_address(self):
        h = started(self, relaynet={"NET1": "2001:db8::/32"})
        self.assertEqual(rcpt_remote("::1"), 500)
        p = poplib.POP3("127.0.0.1", 110, timeout=harness.DEFAULT_TIMEOUT)
        p.user("alice")
        p.pass_("alice-pw")
        p.quit()
        self.assertEqual(rcpt_remote("::1"), 500, "127.0.0.1 logged in, not ::1")
        p = poplib.POP3("::1", 110, timeout=harness.DEFAULT_TIMEOUT)
        p.user("alice")
        p.pass_("alice-pw")
        p.quit()
        self.assertEqual(rcpt_remote("::1"), 250)


class ListenAddresses(unittest.TestCase):
    def test_listen_on_127_0_0_1_leaves_ipv6_unserved(self):
        h = started(self, listen={"ADDR1": "127.0.0.1"})
        for port in (25, 110):
            self.assertTrue(refused("::1", port), port)
        with h.smtp() as s:
            self.assertEqual(s.noop()[0], 250)
        h.pop3().quit()
        self.assertIn("listen=127.0.0.1,", h.event_log())
        h.stop()

        # Two addresses: both served, other loopback addresses not.
        harness.add_loopback("127.0.0.2")
        h = started(self, listen={"ADDR1": "127.0.0.1", "ADDR2": "::1"})
        for host in ("127.0.0.1", "::1"):
            with smtplib.SMTP(host, 25, timeout=harness.DEFAULT_TIMEOUT) as s:
                self.assertEqual(s.noop()[0], 250)
            poplib.POP3(host, 110, timeout=harness.DEFAULT_TIMEOUT).quit()
        self.assertTrue(refused("127.0.0.2", 25))

    def test_an_address_that_cannot_be_bound_stops_the_start(self):
        for listen, line in [
                ({"ADDR1": "::1", "ADDR2": "192.0.2.1"},
                 "ERROR Listening on 192.0.2.1 port 25 failed: "),
                ({"ADDR1": "127.0.0.1", "ADDR2": "mail.example.test"},
                 'ERROR Listening on "mail.example.test" ([listen]: not an IPv4 or IPv6 '
                 'address) failed: ')]:
            with self.subTest(listen):
                h = harness.instance(self, users=USERS, config={"listen": listen})
                h.install()
                h.start(wait=False)
                self.assertNotEqual(h.wait_stopped()["win32ExitCode"], 0)
                self.assertIn(line, h.event_log())
                self.assertTrue(refused("::1", 25) and refused("127.0.0.1", 110))


class HostWithoutIpv6(unittest.TestCase):
    def test_still_starts_and_serves_ipv4(self):
        knobs = ["/proc/sys/net/ipv6/conf/%s/disable_ipv6" % name for name in ("all", "lo")]

        def write_all(value):
            for knob in knobs:
                with open(knob, "w") as f:
                    f.write(value)

        write_all("1")
        self.addCleanup(write_all, "0")
        h = started(self)
        with h.smtp() as s:
            self.assertEqual(s.noop()[0], 250)
        with self.assertRaises(OSError):
            socket.create_connection(("::1", 25), timeout=5)
        h.stop()


if __name__ == "__main__":
    harness.run()
