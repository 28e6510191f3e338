"""The retry queue end to end: real exchangers of the test's own (one per
domain, on port 25 of their own addresses) behind a name server of the
test's own, and Harbor with short retry delays.

- a greylisting exchanger (451 first, 250 later): delivered exactly once,
  no notice;
- an exchanger down (421 at the greeting) for three tries, then up;
- 550: one notice at once;
- a name server that never answers: the recipient waits, local mail is
  delivered at once, -queue lists what waits;
- lifetime expiry: exactly one notice;
- kill -9 while a message is deferred, then -queue and -flush;
- kill -9 during a burst of relays: each recipient delivered or noticed,
  nothing lost, a copy too many at most once per kill."""

import os
import re
import signal
import socket
import struct
import sys
import threading
import time
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw", "bob": "bob-pw"}
NAME_SERVER = "127.0.0.53"
# Each remote domain's exchanger: "mx.<domain>" at its own address.
EXCHANGERS = {
    "grey.example": "127.0.0.21",
    "down.example": "127.0.0.22",
    "refuse.example": "127.0.0.23",
    "sink.example": "127.0.0.24",
    "never.example": "127.0.0.25",
}
DEAD = "dead.example"  # its MX query is never answered
HOSTS = ["%s mx.%s" % (address, domain) for domain, address in EXCHANGERS.items()]
TOKEN = re.compile(rb"X-Token: (\S+)\r\n")
# Waits of the tests themselves: bounds, never the thing measured.
LONG = 60.0
# Messages the sink may have taken, at a kill, that Harbor had not yet
# recorded: the one whose QUIT was under way, and under load the next one
# or two (the sink takes one session at a time).
IN_FLIGHT = 3


class NameServer:
    """MX for each domain of EXCHANGERS (preference 10, mx.<domain>, with
    its A record in the additional section) and A for the exchangers'
    names; nothing at all for DEAD; a name error for anything else."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((NAME_SERVER, 53))
        self.sock.settimeout(0.1)
        self.dead_queries = 0
        self.dead_pending = []  # (query, peer) never answered yet
        self.dead_fails = False  # release_dead() was called
        # A query for DEAD is either kept or answered, never neither, however
        # it meets release_dead().
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @staticmethod
    def a_record(name, address):
        rdata = socket.inet_aton(address)
        return harness.encode_name(name) + struct.pack(">HHIH", 1, 1, 60, 4) + rdata

    def answer(self, query):
        end = query.index(b"\0", 12) + 5
        question = query[12:end]
        labels, at = [], 0
        while question[at]:
            labels.append(question[at + 1:at + 1 + question[at]].decode().lower())
            at += 1 + question[at]
        name = ".".join(labels)
        qtype = struct.unpack(">H", question[-4:-2])[0]
        if name == DEAD:
            self.dead_queries += 1
            if self.dead_fails:
                return query[:2] + b"\x81\x82" + struct.pack(">HHHH", 1, 0, 0, 0) + question
            return None
        answers, additional = [], []
        if qtype == 15 and name in EXCHANGERS:
            rdata = struct.pack(">H", 10) + harness.encode_name("mx." + name)
            answers.append(b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, len(rdata)) + rdata)
            additional.append(self.a_record("mx." + name, EXCHANGERS[name]))
        elif name.startswith("mx.") and name[3:] in EXCHANGERS:
            if qtype == 1:
                answers.append(self.a_record(name, EXCHANGERS[name[3:]]))
        else:
            return query[:2] + b"\x81\x83" + struct.pack(">HHHH", 1, 0, 0, 0) + question
        header = query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, len(answers), 0,
                                                         len(additional))
        return header + question + b"".join(answers) + b"".join(additional)

    def run(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            with self.lock:
                try:
                    reply = self.answer(query)
                except (ValueError, IndexError, struct.error):
                    continue
                if reply is None:
                    self.dead_pending.append((query, peer))
            if reply is not None:
                self.sock.sendto(reply, peer)

    def release_dead(self):
        """Answers the queries for DEAD kept so far, late, with a server
        failure, and every later one at once."""
        with self.lock:
            self.dead_fails = True
            pending, self.dead_pending = self.dead_pending, []
        for query, peer in pending:
            end = query.index(b"\0", 12) + 5
            self.sock.sendto(query[:2] + b"\x81\x82" + struct.pack(">HHHH", 1, 0, 0, 0) +
                             query[12:end], peer)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class Exchanger(harness.ExchangerBase):
    """An SMTP exchanger whose behaviour is a function of how many
    connections it has had: greeting(n) gives the greeting line, and
    rcpt(address, n) the reply to RCPT. It keeps every message's tokens."""

    def __init__(self, address, greeting=None, rcpt=None, data_delay=0.0):
        self.lock = threading.Lock()
        self.data_delay = data_delay  # seconds before the reply to the data
        self.connections = 0
        self.rcpts = []  # (address, reply) in order
        self.tokens = []  # one per accepted message (each of its recipients)
        self.greeting = greeting or (lambda n: b"220 mx ready")
        self.rcpt = rcpt or (lambda address, n: b"250 ok")
        super().__init__(address)

    def serve(self, conn):
        with self.lock:
            self.connections += 1
            n = self.connections
        conn.settimeout(harness.DEFAULT_TIMEOUT)
        greeting = self.greeting(n)
        try:
            conn.sendall(greeting + b"\r\n")
            if not greeting.startswith(b"220"):
                return
            data, in_data, accepted = b"", False, []
            for line in self.lines(conn):
                if in_data:
                    if line == b".":
                        in_data = False
                        with self.lock:
                            for token in TOKEN.findall(data):
                                self.tokens.extend([token.decode()] * len(accepted))
                        data, accepted = b"", []
                        time.sleep(self.data_delay)
                        conn.sendall(b"250 2.0.0 queued\r\n")
                    else:
                        data += line + b"\r\n"
                    continue
                verb = line[:4].upper()
                if verb == b"RCPT":
                    address = line.split(b"<", 1)[-1].rstrip(b">").decode()
                    reply = self.rcpt(address, n)
                    with self.lock:
                        self.rcpts.append((address, reply))
                    if reply.startswith(b"250"):
                        accepted.append(address)
                    conn.sendall(reply + b"\r\n")
                elif verb == b"DATA":
                    if accepted:
                        in_data = True
                        conn.sendall(b"354 go ahead\r\n")
                    else:
                        conn.sendall(b"554 no valid recipients\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                elif verb in (b"EHLO", b"HELO"):
                    conn.sendall(b"250 mx\r\n")
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass

    def count(self, token):
        with self.lock:
            return self.tokens.count(token)


def greylisting():
    """451 to each recipient's first RCPT, 250 to every later one."""
    seen = set()
    lock = threading.Lock()

    def rcpt(address, n):
        with lock:
            if address in seen:
                return b"250 2.1.5 ok"
            seen.add(address)
            return b"451 4.7.1 Greylisted, please try again later"
    return rcpt


def message(token, subject="queued"):
    return "Subject: %s\r\nX-Token: %s\r\n\r\nbody of %s\r\n" % (subject, token, token)


class TestRetryQueue(unittest.TestCase):
    def setUp(self):
        self.ns = NameServer()
        self.addCleanup(self.ns.close)

    def exchanger(self, domain, **kwargs):
        x = Exchanger(EXCHANGERS[domain], **kwargs)
        self.addCleanup(x.close)
        return x

    def harbor(self, **config):
        settings = {"domainname": DOMAIN, "smtpport": 2525, "retrydelay": 1,
                    "maxretrydelay": 2}
        settings.update(config)
        h = harness.instance(self, users=USERS, hosts=HOSTS, hostname="relay." + DOMAIN,
                             resolv_conf="nameserver %s\n" % NAME_SERVER,
                             config={"config": settings})
        h.install()
        h.start()
        return h

    def send(self, h, recipients, token):
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, recipients, message(token))

    def notices(self, h):
        return [n for n in h.mailbox("alice") if "_" in n]

    def settled(self, h):
        h.wait_for(lambda: not h.listdir(h.spool), timeout=LONG,
                   what="an empty spool (left %r)" % h.listdir(h.spool))

    def test_temporary_failures_are_retried_until_delivered_once_without_a_notice(self):
        grey = self.exchanger("grey.example", rcpt=greylisting())
        down = self.exchanger("down.example",
                              greeting=lambda n: b"421 4.3.2 down for now" if n <= 3
                              else b"220 mx ready")
        h = self.harbor()
        self.send(h, ["carol@grey.example", "dave@grey.example"], "grey-1")
        self.send(h, ["erin@down.example"], "down-1")
        h.wait_for(lambda: grey.count("grey-1") == 2 and down.count("down-1") == 1,
                   timeout=LONG, what="both messages at their exchangers")
        self.settled(h)
        self.assertEqual(grey.count("grey-1"), 2, "each recipient exactly once")
        self.assertEqual(down.count("down-1"), 1)
        # One transaction per try for both recipients of one domain.
        self.assertEqual([a for a, _ in grey.rcpts],
                         ["carol@grey.example", "dave@grey.example"] * 2)
        self.assertEqual(down.connections, 4, "three tries while down, then the delivery")
        self.assertEqual(self.notices(h), [], "a delivered message gets no notice")

    def test_a_refusal_gives_one_notice_at_once(self):
        refuse = self.exchanger("refuse.example", rcpt=lambda a, n: b"550 5.1.1 no such user")
        h = self.harbor(retrydelay=3600)
        self.send(h, ["nobody@refuse.example"], "refused-1")
        names = h.wait_for(lambda: self.notices(h), what="the notice")
        self.settled(h)
        self.assertEqual(len(names), 1)
        self.assertEqual(refuse.connections, 1, "a refusal is not tried again")
        self.assertIn(b"nobody@refuse.example",
                      h.read_bytes(h.path("alice", "MAILBOX", names[0])))
        time.sleep(1.5)  # past a retry delay, had there been one
        self.assertEqual(self.notices(h), names)

    def test_a_silent_name_server_defers_while_local_mail_is_delivered_at_once(self):
        h = self.harbor()
        self.send(h, ["frank@" + DEAD], "dead-1")
        h.wait_for(lambda: self.ns.dead_queries, what="the MX query for the dead domain")
        started = time.monotonic()
        self.send(h, ["bob@" + DOMAIN], "local-1")
        h.wait_for(lambda: h.mailbox("bob"), what="the local message")
        self.assertLess(time.monotonic() - started, 10,
                        "local mail waited for the name server")
        listing = h.command("-queue")
        self.assertRegex(listing, r"B\d{10}  age \S+  from <alice@example\.test>  1 pending")
        self.assertIn("frank@dead.example", listing)
        # The name server answers at last, with a failure: deferred, not
        # refused, and no notice.
        self.ns.release_dead()
        h.wait_for(lambda: "frank@dead.example  deferred, 1 try" in h.command("-queue"),
                   what="the recipient deferred")
        self.assertEqual(self.notices(h), [])

    def test_a_recipient_deferred_past_the_lifetime_gets_exactly_one_notice(self):
        never = self.exchanger("never.example",
                               rcpt=lambda a, n: b"451 4.3.0 try again later")
        h = self.harbor(queuelifetime=4)
        self.send(h, ["gina@never.example"], "never-1")
        names = h.wait_for(lambda: self.notices(h), timeout=LONG, what="the expiry notice")
        self.settled(h)
        tries = never.connections
        self.assertGreaterEqual(tries, 2)
        time.sleep(2.5)
        self.assertEqual(self.notices(h), names, "exactly one notice")
        self.assertEqual(len(names), 1)
        self.assertEqual(never.connections, tries, "nothing tried after the expiry")

    def test_a_deferred_message_survives_kill_9_and_a_flush_delivers_it_once(self):
        grey = self.exchanger("grey.example", rcpt=greylisting())
        h = self.harbor(retrydelay=3600, maxretrydelay=3600)
        self.send(h, ["hank@grey.example"], "kill-1")
        h.wait_for(lambda: grey.rcpts, what="the first try")
        h.wait_for(lambda: [n for n in h.listdir(h.spool) if n.endswith(".RTY")],
                   what="the retry state")
        listing = h.command("-queue")
        self.assertRegex(listing, r"\n    hank@grey\.example  deferred, 1 try, next try in "
                                  r"(59m\d\ds|1h00m): 451 4\.7\.1 Greylisted")
        self.assertIn("451 4.7.1 Greylisted, please try again later", listing)

        os.kill(h.status()["pid"], signal.SIGKILL)
        h.wait_stopped()
        self.assertIn("hank@grey.example  deferred, 1 try", h.command("-queue"),
                      "the listing reads the spool, running or not")
        h.start()
        time.sleep(1)
        self.assertEqual(len(grey.rcpts), 1, "the restart keeps the retry's time")
        self.assertIn("Flush requested", h.command("-flush"))
        h.wait_for(lambda: grey.count("kill-1") == 1, what="the delivery after the flush")
        self.settled(h)
        self.assertEqual(h.command("-queue"), "The queue is empty.\n")
        self.assertEqual(grey.count("kill-1"), 1)
        self.assertEqual(self.notices(h), [])

    def test_kill_9_during_a_burst_of_relays_loses_nothing_and_notices_once(self):
        # A slow sink (one session at a time, 50 ms per message) keeps many
        # relays in flight, queued at its door, when the kills come.
        sink = self.exchanger("sink.example", data_delay=0.05)
        self.exchanger("refuse.example", rcpt=lambda a, n: b"550 5.1.1 no such user")
        h = self.harbor()
        total, senders = 60, 5
        sent = []  # (token, recipient), once acknowledged
        lock = threading.Lock()

        def send_share(first):
            for i in range(first, total, senders):
                token = "burst-%d" % i
                domain = "refuse.example" if i % 3 == 0 else "sink.example"
                recipient = "r%d@%s" % (i, domain)
                deadline = time.monotonic() + LONG
                while True:
                    try:
                        self.send(h, [recipient], token)
                        break
                    except (OSError, harness.smtplib.SMTPException):
                        # Killed meanwhile, so not accepted: sent again.
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.05)
                with lock:
                    sent.append((token, recipient))

        threads = [threading.Thread(target=send_share, args=(n,)) for n in range(senders)]
        for t in threads:
            t.start()
        in_flight = []  # envelopes in the spool at each kill
        at_kill = []  # messages the sink had taken by each kill
        for received in (8, 20):
            harness.wait_for(lambda: len(sink.tokens) >= received, LONG,
                             what="%d messages at the sink" % received)
            in_flight.append(len([n for n in h.listdir(h.spool) if n.endswith(".RCP")]))
            os.kill(h.status()["pid"], signal.SIGKILL)
            h.wait_stopped()
            with sink.lock:
                at_kill.append(len(sink.tokens))
            h.start()
        for t in threads:
            t.join()
        self.assertEqual(len(sent), total)
        self.settled(h)

        noticed = {}
        for name in self.notices(h):
            text = h.read_bytes(h.path("alice", "MAILBOX", name))
            for _, recipient in sent:
                if b"\n" + recipient.encode() + b"\x82" in text:
                    noticed[recipient] = noticed.get(recipient, 0) + 1
        duplicates = 0
        with sink.lock:
            order = list(sink.tokens)
        for token, recipient in sent:
            if recipient.endswith("@refuse.example"):
                self.assertEqual(noticed.get(recipient), 1, recipient)
            else:
                copies = sink.count(token)
                self.assertGreaterEqual(copies, 1, "%s lost" % token)
                duplicates += copies - 1
                if copies > 1:
                    # Only what the sink took just before a kill, before
                    # Harbor could record it, goes again: never a message
                    # recorded as delivered.
                    first = order.index(token)
                    self.assertTrue(any(n - IN_FLIGHT <= first < n for n in at_kill),
                                    "%s sent again, first taken as #%d, kills at %s"
                                    % (token, first, at_kill))
        print("\nrelay burst: %d messages, kills with %s envelopes in the spool, %d duplicates"
              % (total, in_flight, duplicates), file=sys.stderr)
        self.assertLessEqual(duplicates, IN_FLIGHT * len(at_kill), "copies beyond what was in flight")
        self.assertEqual(len(self.notices(h)), total // 3)

if __name__ == "__main__":
    harness.run()
