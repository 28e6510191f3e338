"""Delivery end to end: mail sent with smtplib lands in the mailboxes, and a
service killed in the middle of an envelope goes on with it after a restart."""

import os
import signal
import socket
import stat
import time
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw", "bob": "bob-pw"}
# Recipients of the crash test: more than one inbound transaction can name,
# so the envelope is queued by hand, as the inbound side would.
CRASH_RECIPIENTS = 200
# Envelopes tried before giving up on catching the service mid-way.
CRASH_ATTEMPTS = 10


def queue(h, number, return_path, recipients, body):
    name = "B%010d" % number
    with open(os.path.join(h.spool, name + ".MSG"), "wb") as f:
        f.write(body)
        os.fsync(f.fileno())
    text = "Message-ID: <%s@%s>\r\nReturn-path: %s\r\n" % (name, DOMAIN, return_path)
    text += "".join("Recipient: %s\r\n" % r for r in recipients)
    temporary = os.path.join(h.spool, ".%s.tmp" % name)
    with open(temporary, "wb") as f:
        f.write(text.encode())
        os.fsync(f.fileno())
    os.rename(temporary, os.path.join(h.spool, name + ".RCP"))
    return name


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except ConnectionRefusedError:
        return False


def done_count(path):
    """The progress the watcher recorded in an envelope, or None."""
    try:
        with open(path, "rb") as f:
            first = f.readline()
    except FileNotFoundError:
        return None
    if first.startswith(b"Done: "):
        return int(first[6:].strip())
    return 0


class TestDelivery(unittest.TestCase):
    def test_smtp_to_two_local_users_lands_in_both_mailboxes_privately(self):
        h = harness.instance(self, users=USERS, config={"config": {"domainname": DOMAIN}})
        h.install()
        h.start()
        body = "Subject: two\r\n\r\nfor both of you\r\n"
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["alice@" + DOMAIN, "bob@" + DOMAIN], body)
        for user in USERS:
            names = h.wait_for(lambda: h.mailbox(user), what="a message for %s" % user)
            self.assertEqual(len(names), 1, names)
            self.assertRegex(names[0], r"^B\d{10}\.msg$")
            path = h.path(user, "MAILBOX", names[0])
            data = h.read_bytes(path)
            self.assertIn(b"\r\nfor both of you\r\n", data)
            self.assertTrue(data.endswith(b"\r\n.\r\n"), data)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(h.path(user, "MAILBOX")).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(h.path(user)).st_mode), 0o700)
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        h.stop()

    def test_kill_during_a_long_envelope_loses_and_skips_no_recipient(self):
        # Mail goes only to accounts: every recipient is one.
        names = ["r%03d" % i for i in range(1, CRASH_RECIPIENTS + 1)]
        users = dict(USERS, **{name: name + "-pw" for name in names})
        h = harness.instance(self, users=users, config={"config": {"domainname": DOMAIN}})
        h.install()
        h.start()
        recipients = ["%s@%s" % (name, DOMAIN) for name in names]
        body = b"Subject: many\r\n\r\n" + b"x" * 4000 + b"\r\n.\r\n"

        caught = None
        for attempt in range(CRASH_ATTEMPTS):
            number = 900000 + attempt
            name = queue(h, number, "alice@" + DOMAIN, recipients, body)
            envelope = os.path.join(h.spool, name + ".RCP")
            pid = h.status()["pid"]
            # Kill once the watcher is well into the envelope, well before
            # its end.
            deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
            while time.monotonic() < deadline:
                done = done_count(envelope)
                if done is None or done >= CRASH_RECIPIENTS * 3 // 4:
                    break
                if done >= CRASH_RECIPIENTS // 10:
                    os.kill(pid, signal.SIGKILL)
                    caught = (number, done)
                    break
            if caught:
                break
            h.wait_for(lambda: not h.listdir(h.spool), what="the envelope to finish")
        self.assertIsNotNone(caught, "never caught the watcher mid-envelope")
        number, done = caught
        h.wait_stopped()
        # The killed process shows as a zombie while its other threads still
        # hold the listeners.
        for port in (h.smtp_port, h.pop3_port):
            h.wait_for(lambda: not listening(port), what="port %d to close" % port)
        self.assertTrue(os.path.exists(envelope), "the envelope left the spool before its end")

        h.start()
        h.wait_for(lambda: not h.listdir(h.spool), what="the spool to empty")
        message = "B%010d.msg" % number
        for r in recipients:
            user = r.split("@")[0]
            # One name per message: a delivery repeated by the restart
            # finds its own copy there, and nothing half-made is left beside it.
            self.assertEqual(h.listdir(h.path(user, "MAILBOX")),
                             sorted([message] + ["B%010d.msg" % n for n in range(900000, number)],
                                    key=str.lower), user)
            self.assertEqual(h.read_bytes(h.path(user, "MAILBOX", message)), body, user)
        # Every recipient was delivered, so the sender has no notice.
        self.assertEqual(h.mailbox("alice"), [])
        h.stop()


if __name__ == "__main__":
    harness.run()
