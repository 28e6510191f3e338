"""Load and kill: many SMTP clients send to local users while the service is
killed with SIGKILL at random moments and started again. Every message that
got "250 Message received OK" must be in its mailbox at the end (a copy too
many is allowed, at most one per kill), the spool must be empty and
config.ini whole.

The short form runs in the suite. The long form (2000 messages, more kills):
HARBOR_LOAD_KILL=long, or bench/load_kill.sh. HARBOR_LOAD_KILL_SEED repeats
a run's kill moments."""

import os
import random
import re
import signal
import socket
import sys
import threading
import time
import unittest

import harness

DOMAIN = "example.test"
USERS = {"u%d" % i: "pw%d" % i for i in range(5)}
ACCEPTED = b"250 Message received OK\r\n"
CLIENTS = 20
# Messages, kills, and each client's mean pause between two messages: the
# pause spreads the load over several restarts, so that kills meet traffic.
FORMS = {
    "short": (300, 5, 0.2),
    "long": (2000, 25, 0.1),
}
TOKEN = re.compile(rb"X-Load-Token: (t\d+-\d+)\r\n")
# A message that cannot get through for this long means the service did not
# come back: the test fails instead of hanging.
GIVE_UP_SECONDS = 120
CLIENT_TIMEOUT = 30


class CLoad:
    """Messages handed out to the client threads and what came of them."""

    def __init__(self, total):
        self.lock = threading.Lock()
        self.total = total
        self.next_message = 0
        self.acknowledged = {}  # token -> recipients
        self.attempts = 0
        self.refusals = []  # replies other than the acceptance, with the message
        self.failure = None

    def take(self):
        with self.lock:
            if self.failure or self.next_message >= self.total:
                return None
            self.next_message += 1
            return self.next_message - 1

    def done(self):
        with self.lock:
            return len(self.acknowledged)


def recipients_of(message):
    """One local user, or two for every fifth message (progress per recipient)."""
    users = sorted(USERS)
    first = users[message % len(users)]
    if message % 5 == 4:
        return [first, users[(message + 1) % len(users)]]
    return [first]


def read_reply(sock, buffer):
    while b"\r\n" not in buffer:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        buffer += chunk
    line, rest = buffer.split(b"\r\n", 1)
    return line + b"\r\n", rest


def send_once(port, token, recipients):
    """One SMTP transaction; the reply to the final dot (or an exception)."""
    with socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT) as sock:
        buffer = b""
        reply, buffer = read_reply(sock, buffer)
        if not reply.startswith(b"220 "):
            return reply
        lines = ["HELO load.client", "MAIL FROM:<load@client.example>"]
        lines += ["RCPT TO:<%s@%s>" % (user, DOMAIN) for user in recipients]
        for line in lines + ["DATA"]:
            sock.sendall(line.encode() + b"\r\n")
            reply, buffer = read_reply(sock, buffer)
            if not reply.startswith((b"250 ", b"354 ")):
                return reply
        body = ("Subject: load %s\r\nX-Load-Token: %s\r\n\r\n" % (token, token)).encode()
        body += b"line of the body\r\n" * 40 + b".\r\n"
        sock.sendall(body)
        reply, buffer = read_reply(sock, buffer)
        try:
            sock.sendall(b"QUIT\r\n")
        except OSError:
            pass
        return reply


def client(port, number, load, pause, rng):
    attempt = 0
    while True:
        time.sleep(rng.uniform(0, 2 * pause))
        message = load.take()
        if message is None:
            return
        deadline = time.monotonic() + GIVE_UP_SECONDS
        recipients = recipients_of(message)
        while True:
            attempt += 1
            token = "t%d-%d" % (number, attempt)
            with load.lock:
                load.attempts += 1
            try:
                reply = send_once(port, token, recipients)
            except OSError:
                reply = None  # killed or not yet started again: try anew
            if reply == ACCEPTED:
                with load.lock:
                    load.acknowledged[token] = recipients
                break
            if reply is not None and not reply.startswith(b"4"):
                with load.lock:
                    load.refusals.append((token, reply))
            if time.monotonic() > deadline:
                with load.lock:
                    load.failure = "message %d got no acceptance in %d s (last reply %r)" % (
                        message, GIVE_UP_SECONDS, reply)
                return
            time.sleep(0.02)


def killer(h, load, kills, rng, log):
    """Kills the service a random number of acknowledgements after each
    start (and a random few milliseconds later), and starts it again."""
    span = max(1, load.total // (2 * kills))
    for _ in range(kills):
        point = min(load.done() + rng.randint(1, span), load.total)
        harness.wait_for(lambda: load.done() >= point or load.failure, GIVE_UP_SECONDS * 2,
                         interval=0.002, what="%d acknowledged messages" % point)
        if load.failure:
            return
        time.sleep(rng.uniform(0, 0.05))
        pid = (h.status() or {}).get("pid", 0)
        os.kill(pid, signal.SIGKILL)
        h.wait_stopped()  # every thread gone, so its listeners are closed
        log.append(load.done())
        h.start()


def mailbox_tokens(h):
    """(token, user) -> copies found, and the names in the mailboxes that are
    not complete messages (leftovers)."""
    found = {}
    leftovers = []
    for user in USERS:
        directory = h.path(user, "MAILBOX")
        for name in h.listdir(directory):
            data = h.read_bytes(os.path.join(directory, name))
            tokens = TOKEN.findall(data)
            if len(tokens) != 1 or not data.endswith(b"\r\n.\r\n"):
                leftovers.append((user, name, len(data)))
                continue
            key = (tokens[0].decode(), user)
            found[key] = found.get(key, 0) + 1
    return found, leftovers


class TestLoadKill(unittest.TestCase):
    def test_no_acknowledged_message_is_lost_to_kills(self):
        form = os.environ.get("HARBOR_LOAD_KILL", "short")
        total, kills, pause = FORMS[form]
        seed = int(os.environ.get("HARBOR_LOAD_KILL_SEED", random.randrange(1 << 30)))
        rng = random.Random(seed)
        h = harness.instance(self, users=USERS, hosts=["127.0.0.1 localhost"],
                             config={"config": {"domainname": DOMAIN}})
        config_before = h.read_text("config.ini")
        h.install()
        h.start()

        load = CLoad(total)
        killed_at = []
        started = time.monotonic()
        threads = [threading.Thread(target=client, args=(h.smtp_port, n, load, pause,
                                                         random.Random(rng.random())))
                   for n in range(CLIENTS)]
        for t in threads:
            t.start()
        try:
            killer(h, load, kills, rng, killed_at)
        finally:
            for t in threads:
                t.join()
        sending = time.monotonic() - started
        self.assertIsNone(load.failure, "seed %d" % seed)
        self.assertEqual(load.refusals, [], "seed %d" % seed)

        h.wait_for(lambda: not h.listdir(h.spool), timeout=GIVE_UP_SECONDS,
                   what="an empty spool (left: %r)" % h.listdir(h.spool)[:10])
        found, leftovers = mailbox_tokens(h)
        missing = [(token, user) for token, users in load.acknowledged.items()
                   for user in users if (token, user) not in found]
        expected = {(token, user) for token, users in load.acknowledged.items() for user in users}
        duplicates = sum(n - 1 for n in found.values())
        unacknowledged = len(set(found) - expected)
        print("\nload-and-kill (%s, seed %d): %d clients, %d messages acknowledged "
              "(%d attempts), %d deliveries expected, %d found, %d duplicates, %d kills "
              "(at %s acknowledged), %d delivered without acknowledgement, %.1f s" % (
                  form, seed, CLIENTS, len(load.acknowledged), load.attempts, len(expected),
                  len(expected) - len(missing), duplicates, len(killed_at), killed_at,
                  unacknowledged, sending), file=sys.stderr)

        self.assertEqual(len(load.acknowledged), total)
        self.assertEqual(len(killed_at), kills)
        self.assertEqual(missing, [], "seed %d" % seed)
        self.assertEqual(leftovers, [], "seed %d" % seed)
        self.assertLessEqual(max(found.values()) - 1, kills)
        self.assertLessEqual(duplicates, kills, "seed %d" % seed)

        # config.ini: every line written before is still there, and the
        # counter is past every message taken.
        config_after = h.read_text("config.ini")
        for line in config_before.splitlines():
            if line.strip():
                self.assertIn(line, config_after.splitlines())
        last = int(h.config_value("LastMsgID") or "-1")
        numbers = [int(m) for m in re.findall(r"B(\d{10})", " ".join(
            name for user in USERS for name in h.mailbox(user)))]
        self.assertGreaterEqual(last, max(numbers), config_after)
        h.stop()


if __name__ == "__main__":
    harness.run()
