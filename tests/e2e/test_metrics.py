"""The metrics endpoint end to end: curl reads it in both formats, each
exposition parses with Prometheus's own parsers, and the counters move by
exactly what the test did: mail sent to a local account and relayed to an
exchanger (held at its DATA reply while the queue gauge shows the message
waiting), a recipient refused, a POP3 session with one bad and one good
login. Off by default; a value that is no address:port is reported and the
mail service runs without it.

Harbor listens on another SMTP port, so the exchanger has port 25 of its
own address."""

import socket
import subprocess
import sys
import threading
import unittest

import harness

try:
    from prometheus_client.openmetrics import parser as openmetrics_parser
    from prometheus_client import parser as text_parser
except ImportError:
    # Debian's python3-prometheus-client, when the python3 running the test
    # is not Debian's own.
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.openmetrics import parser as openmetrics_parser
    from prometheus_client import parser as text_parser

DOMAIN = "example.test"
USERS = {"alice": "alice-pw", "bob": "bob-pw"}
NAME_SERVER = "127.0.0.53"
MX = ("127.0.0.11", "mx.example.net")
METRICS = "127.0.0.1:9100"
URL = "http://%s/metrics" % METRICS
OPENMETRICS = "application/openmetrics-text; version=1.0.0; charset=utf-8"
TEXT = "text/plain; version=0.0.4; charset=utf-8"


class HeldExchanger(harness.ExchangerBase):
    """An SMTP sink that answers the end of the data only once released."""

    def __init__(self, address):
        self.at_data_end = threading.Event()
        self.release = threading.Event()
        super().__init__(address)

    def serve(self, conn):
        conn.settimeout(harness.DEFAULT_TIMEOUT)
        conn.sendall(b"220 sink ready\r\n")
        in_data = False
        try:
            for line in self.lines(conn):
                if in_data:
                    if line == b".":
                        in_data = False
                        self.at_data_end.set()
                        self.release.wait(harness.DEFAULT_TIMEOUT)
                        conn.sendall(b"250 queued\r\n")
                elif line == b"DATA":
                    in_data = True
                    conn.sendall(b"354 go ahead\r\n")
                elif line == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass


def curl(*args):
    """(status, content type, body) of one request."""
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-w", "\n%{http_code} %{content_type}",
                        *args], capture_output=True, timeout=30)
    text = r.stdout.decode()
    body, _, tail = text.rpartition("\n")
    status, _, content_type = tail.partition(" ")
    return int(status or 0), content_type, body


def samples(families):
    """{(sample name, sorted labels): value} of parsed families."""
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for f in families for s in f.samples}


def scrape(openmetrics=True):
    """Every sample, read with curl and parsed by Prometheus's parser of
    the format the server chose."""
    headers = ["-H", "Accept: application/openmetrics-text; version=1.0.0"] if openmetrics else []
    status, content_type, body = curl(*headers, URL)
    assert status == 200, (status, body)
    if openmetrics:
        assert content_type == OPENMETRICS, content_type
        assert body.endswith("# EOF\n")
        return samples(openmetrics_parser.text_string_to_metric_families(body))
    assert content_type == TEXT, content_type
    return samples(text_parser.text_string_to_metric_families(body))


def value(found, name, **labels):
    return found.get((name, tuple(sorted(labels.items()))), 0)


class TestMetrics(unittest.TestCase):
    def serve(self, thing):
        self.addCleanup(thing.close)
        return thing

    def harbor(self, **config):
        settings = {"domainname": DOMAIN, "smtpport": 2525}
        settings.update(config)
        h = harness.instance(self, users=USERS, hosts=["%s %s" % MX],
                             hostname="relay.example.test",
                             resolv_conf="nameserver %s\n" % NAME_SERVER,
                             config={"config": settings})
        h.install()
        h.start()
        return h

    def test_counters_move_by_what_was_sent_delivered_and_read(self):
        self.serve(harness.NameServer(NAME_SERVER, mx={"example.net": [(10, MX[1])]},
                                      hosts={MX[1]: [MX[0]]}))
        mx = self.serve(HeldExchanger(MX[0]))
        h = self.harbor(metrics=METRICS)
        before = scrape()
        # Both formats carry the same samples.
        self.assertEqual(scrape(openmetrics=False), before)

        text = "Subject: counted\r\n\r\nhello\r\n"
        with h.smtp() as s:
            s.sendmail("bob@" + DOMAIN, ["alice@" + DOMAIN], text)
        h.wait_for(lambda: len(h.mailbox("alice")) == 1, what="the local delivery")
        with h.smtp() as s:
            s.mail("bob@" + DOMAIN)
            self.assertEqual(s.rcpt("nobody@" + DOMAIN)[0], 501)
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@example.net"], text)
        self.assertTrue(mx.at_data_end.wait(harness.DEFAULT_TIMEOUT), "the relayed text")
        # Held at the exchanger: the message waits in the spool.
        h.wait_for(lambda: value(scrape(), "harbor_queue_messages") == 1, what="queue length 1")
        mx.release.set()
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")

        p = h.pop3()
        p.user("alice")
        with self.assertRaises(Exception):
            p.pass_("wrong")
        p.user("alice")
        p.pass_(USERS["alice"])
        self.assertIn(b"hello", b"\r\n".join(p.retr(1)[1]))
        p.quit()

        expected = [
            ("harbor_connections_total", {"port": "smtp"}, 3),
            ("harbor_connections_total", {"port": "pop3"}, 1),
            ("harbor_connections_total", {"port": "submission"}, 0),
            ("harbor_messages_accepted_total", {"port": "smtp"}, 2),
            ("harbor_messages_refused_total", {"reason": "recipient"}, 1),
            ("harbor_messages_refused_total", {"reason": "relay"}, 0),
            ("harbor_deliveries_total", {"outcome": "local"}, 1),
            ("harbor_deliveries_total", {"outcome": "remote"}, 1),
            ("harbor_deliveries_total", {"outcome": "deferred"}, 0),
            ("harbor_deliveries_total", {"outcome": "failed"}, 0),
            ("harbor_logins_total", {"service": "pop3", "result": "good"}, 1),
            ("harbor_logins_total", {"service": "pop3", "result": "bad"}, 1),
            ("harbor_logins_total", {"service": "submission", "result": "bad"}, 0),
            ("harbor_tls_handshakes_total", {"direction": "in", "result": "good"}, 0),
            ("harbor_intake_seconds_count", {}, 2),
            ("harbor_delivery_seconds_count", {"destination": "local"}, 1),
            ("harbor_delivery_seconds_count", {"destination": "remote"}, 1),
        ]

        def deltas(found):
            return {(name, tuple(sorted(labels.items()))):
                    value(found, name, **labels) - value(before, name, **labels)
                    for name, labels, _ in expected}
        want = {(name, tuple(sorted(labels.items()))): n for name, labels, n in expected}
        # A counter may move just after its reply went out: poll until the
        # values settle, then compare exactly.
        try:
            h.wait_for(lambda: deltas(scrape()) == want, what="the expected deltas")
        except AssertionError:
            pass
        after = scrape(openmetrics=False)
        self.assertEqual(deltas(after), want)
        self.assertEqual(value(after, "harbor_queue_messages"), 0)
        # The sum lies within the buckets' span: seconds, not microseconds.
        self.assertLess(value(after, "harbor_intake_seconds_sum"), 60)

        status, content_type, _ = curl(URL.replace("/metrics", "/other"))
        self.assertEqual(status, 404)
        status, _, _ = curl("-X", "POST", URL)
        self.assertEqual(status, 405)
        h.stop()

    def test_off_by_default_and_a_bad_value_is_reported(self):
        for label, config, logged in [
                ("off", {}, None),
                ("no address", {"metrics": "localhost:9100"}, "Metrics are not served"),
                ("no port", {"metrics": "127.0.0.1"}, "Metrics are not served")]:
            with self.subTest(label):
                h = self.harbor(**config)
                try:
                    with socket.socket() as probe:
                        self.assertNotEqual(probe.connect_ex(("127.0.0.1", 9100)), 0)
                    log = h.event_log()
                    if logged is None:
                        self.assertNotIn("Metrics", log)
                    else:
                        line = [l for l in log.splitlines() if logged in l]
                        self.assertTrue(line and "ERROR" in line[0], log)
                    # The mail service runs all the same.
                    with h.smtp() as s:
                        s.sendmail("bob@" + DOMAIN, ["alice@" + DOMAIN], "Subject: x\r\n\r\nx\r\n")
                    h.wait_for(lambda: h.mailbox("alice"), what="a delivery")
                    h.stop()
                finally:
                    # The next one listens on the same ports.
                    h.close()


if __name__ == "__main__":
    harness.run()
