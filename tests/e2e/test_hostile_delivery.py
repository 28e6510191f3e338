"""Delivery against a hostile or damaged world: a domain whose exchanger is
this host, a kill while relaying, a counter set back or at its end, links in
the mail tree, names that are no account or differ only in case, a mailbox
file system without room, and a config.ini saved with a byte order mark.

Runs in a private mount namespace too (as every harness run), where one
test mounts a tiny tmpfs as a mailbox."""

import os
import poplib
import signal
import smtplib
import socket
import stat
import subprocess
import threading
import unittest

import harness

DOMAIN = "example.test"
NAME_SERVER = "127.0.0.53"


def NameServer(exchangers, hosts):
    """MX records from a table (domain -> exchanger name, preference 10) and
    the exchangers' addresses (name -> [address]); anything else gets a
    name error."""
    return harness.NameServer(NAME_SERVER, mx={d: [(10, n)] for d, n in exchangers.items()},
                              hosts=hosts)


class Exchanger(harness.ExchangerBase):
    """An SMTP sink on port 25 of one address; `accepted` lists the recipient
    of every message it answered 250, and on_accept(count) runs right after
    that answer went out."""

    def __init__(self, address, on_accept=None):
        self.accepted = []
        self.on_accept = on_accept
        super().__init__(address)

    def serve(self, conn):
        conn.settimeout(harness.DEFAULT_TIMEOUT)
        conn.sendall(b"220 sink ready\r\n")
        in_data, recipient = False, None
        try:
            for line in self.lines(conn):
                if in_data:
                    if line == b".":
                        in_data = False
                        conn.sendall(b"250 queued\r\n")
                        self.accepted.append(recipient)
                        if self.on_accept:
                            self.on_accept(len(self.accepted))
                    continue
                if line.upper().startswith(b"RCPT TO:"):
                    recipient = line[8:].strip(b" <>").decode()
                if line == b"DATA":
                    in_data = True
                    conn.sendall(b"354 go ahead\r\n")
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass



def queue(h, number, return_path, recipients, body):
    """Queues a message by hand, as the inbound side would have."""
    os.makedirs(h.spool, mode=0o700, exist_ok=True)
    name = "B%010d" % number
    with open(os.path.join(h.spool, name + ".MSG"), "wb") as f:
        f.write(body)
    text = "Message-ID: <%s@%s>\r\nReturn-path: %s\r\n" % (name, DOMAIN, return_path)
    text += "".join("Recipient: %s\r\n" % r for r in recipients)
    temporary = os.path.join(h.spool, ".%s.tmp" % name)
    with open(temporary, "wb") as f:
        f.write(text.encode())
    os.rename(temporary, os.path.join(h.spool, name + ".RCP"))


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except ConnectionRefusedError:
        return False


def make_mailbox(h, user, files=None):
    box = h.path(user, "MAILBOX")
    os.makedirs(box, mode=0o700)
    os.chmod(h.path(user), 0o700)
    for name, data in (files or {}).items():
        with open(os.path.join(box, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(box, name), 0o600)
    return box


def pop3_everything(h, user, password):
    """Every byte a POP3 client gets for the user's mailbox: the listing and
    each message it can retrieve or is refused."""
    seen = b""
    p = h.pop3()
    try:
        p.user(user)
        p.pass_(password)
        seen += p.stat().__repr__().encode()
        seen += b"".join(p.list()[1])
        for n in (1, 2):
            try:
                seen += b"\r\n".join(p.retr(n)[1])
            except poplib.error_proto as e:
                seen += str(e).encode()
    except poplib.error_proto as e:
        seen += str(e).encode()
    finally:
        try:
            p.quit()
        except (poplib.error_proto, OSError):
            pass
    return seen


class TestHostileDelivery(unittest.TestCase):
    def serve(self, thing):
        self.addCleanup(thing.close)
        return thing

    def test_a_domain_whose_exchanger_is_this_host_ends_with_one_notice(self):
        # The instance takes SMTP on port 25 of every address, so relaying
        # to mx.loop.test would hand the message to itself again and again.
        self.serve(NameServer({"loop.test": "mx.loop.test"}, {"mx.loop.test": ["127.0.0.1"]}))
        h = harness.instance(self, users={"alice": "alice-pw"},
                             hosts=["127.0.0.1 mx.loop.test"],
                             resolv_conf="nameserver %s\n" % NAME_SERVER)
        h.install()
        h.start()
        with h.smtp() as s:
            s.sendmail("alice@" + DOMAIN, ["bob@loop.test"], "Subject: loop\r\n\r\nround\r\n")
        counter = h.config_value("LastMsgID")
        names = h.wait_for(lambda: h.mailbox("alice"), what="the notice")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^B\d{10}_001\.msg$")
        self.assertIn(b"\r\nbob@loop.test", h.read_bytes(h.path("alice", "MAILBOX", names[0])))
        lines = h.log_lines("outlog")
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r" 127\.0\.0\.1 mx\.loop\.test from alice@example\.test "
                                   r"to bob@loop\.test \(mail loops back to myself\)$")
        # Only the test's own connection came in, so the counter stopped.
        self.assertEqual(len(h.log_lines("inlog")), 1, h.log_lines("inlog"))
        self.assertEqual(h.config_value("LastMsgID"), counter)
        h.stop()

    def test_a_kill_while_relaying_adds_at_most_one_copy(self):
        envelopes, kill_after = 30, 15
        self.serve(NameServer({"example.net": "mx1.example.net"},
                              {"mx1.example.net": ["127.0.0.11"]}))
        h = harness.instance(self, users={"alice": "alice-pw"},
                             hosts=["127.0.0.11 mx1.example.net"],
                             resolv_conf="nameserver %s\n" % NAME_SERVER,
                             config={"config": {"smtpport": 2525, "pop3port": 1110}})
        h.install()
        recipients = ["r%02d@example.net" % i for i in range(envelopes)]
        # Queued before the start, so one scan takes them all.
        for i, r in enumerate(recipients):
            queue(h, 100 + i, "alice@" + DOMAIN, [r], b"Subject: %d\r\n\r\nx\r\n.\r\n" % i)
        killed = threading.Event()
        started = threading.Event()
        pid = []

        def kill(count):
            # The relaying may reach the count before start() has returned.
            if count == kill_after and not killed.is_set() and started.wait(
                    harness.DEFAULT_TIMEOUT):
                os.kill(pid[0], signal.SIGKILL)
                killed.set()

        mx = self.serve(Exchanger("127.0.0.11", kill))
        h.start()
        pid.append(h.status()["pid"])
        started.set()
        self.assertTrue(killed.wait(harness.DEFAULT_TIMEOUT), "never relayed enough to kill")
        h.wait_stopped()
        for port in (h.smtp_port, h.pop3_port):
            h.wait_for(lambda: not listening(port), what="port %d to close" % port)
        h.start()
        h.wait_for(lambda: not h.listdir(h.spool), what="the spool to empty")
        h.wait_for(lambda: len(mx.accepted) >= envelopes, what="every recipient relayed")
        copies = {r: mx.accepted.count(r) for r in recipients}
        self.assertTrue(all(n >= 1 for n in copies.values()), copies)
        self.assertLessEqual(len(mx.accepted), envelopes + 1, copies)
        self.assertEqual(h.mailbox("alice"), [], "nothing failed")
        h.stop()

    def test_a_counter_set_back_keeps_every_old_message(self):
        old = {"B0000000001.msg": b"Subject: old 1\r\n\r\n1\r\n.\r\n",
               "B0000000002.msg": b"Subject: old 2\r\n\r\n2\r\n.\r\n",
               "B0000000002_001.msg": b"Subject: old notice\r\n\r\n2\r\n.\r\n",
               "B0000000003.msg": b"Subject: old 3\r\n\r\n3\r\n.\r\n"}
        # The README's example pasted over the counter.
        h = harness.instance(self, users={"alice": "alice-pw"},
                             config={"config": {"LastMsgID": 1}})
        box = make_mailbox(h, "alice", old)
        h.install()
        h.start()
        for i in range(3):
            with h.smtp() as s:
                s.sendmail("stranger@elsewhere.test", ["alice@" + DOMAIN],
                           "Subject: new %d\r\n\r\nnew\r\n" % i)
        h.wait_for(lambda: len(h.mailbox("alice")) == 7, what="three new messages")
        # A name taken behind the counter's back (a restored backup, say):
        # the next delivery takes another.
        planted = "B%010d.msg" % int(h.config_value("LastMsgID"))
        with open(os.path.join(box, planted), "wb") as f:
            f.write(b"Subject: planted\r\n\r\nmine\r\n.\r\n")
        old[planted] = b"Subject: planted\r\n\r\nmine\r\n.\r\n"
        with h.smtp() as s:
            s.sendmail("stranger@elsewhere.test", ["alice@" + DOMAIN],
                       "Subject: new 3\r\n\r\nnew\r\n")
        h.wait_for(lambda: len(h.mailbox("alice")) == 9, what="the fourth new message")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        for name, data in old.items():
            self.assertEqual(h.read_bytes(os.path.join(box, name)), data, name)
        new = [h.read_bytes(os.path.join(box, n)) for n in h.mailbox("alice") if n not in old]
        for i in range(4):
            self.assertEqual(sum(b"Subject: new %d\r\n" % i in m for m in new), 1, i)
        h.stop()

    def test_the_counter_at_its_end_refuses_instead_of_wrapping(self):
        h = harness.instance(self, users={"alice": "alice-pw"},
                             config={"config": {"LastMsgID": 2147483647}})
        h.install()
        h.start()
        with h.smtp() as s:
            s.sendmail("stranger@elsewhere.test", ["alice@" + DOMAIN], "Subject: last\r\n\r\n.\r\n")
        with h.smtp() as s:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                s.sendmail("stranger@elsewhere.test", ["alice@" + DOMAIN],
                           "Subject: one too many\r\n\r\n.\r\n")
        self.assertEqual(refused.exception.smtp_code, 451)
        h.wait_for(lambda: h.mailbox("alice"), what="the last number's message")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(h.mailbox("alice"), ["B2147483647.msg"])
        self.assertEqual(h.config_value("LastMsgID"), "2147483648")
        self.assertIn("Message numbers are used up", h.event_log())
        h.stop()

    def test_links_in_the_mail_tree_are_neither_read_nor_written_through(self):
        secret = b"root:$6$secret-hash:19000:0:99999:7:::\r\n"
        cases = [
            ("the mailbox a link to another directory", ("MAILBOX", "dir")),
            ("a message file a link to a secret file", ("MAILBOX/B0000000001.msg", "file")),
            ("the home a link to another directory", ("", "dir")),
        ]
        for label, (link, kind) in cases:
            with self.subTest(label):
                h = harness.instance(self, users={"alice": "alice-pw", "bob": "bob-pw"})
                outside = os.path.join(h.root, "outside")
                os.makedirs(outside)
                with open(os.path.join(outside, "B0000000009.msg"), "wb") as f:
                    f.write(secret)
                if link:
                    os.makedirs(h.path("alice"), mode=0o700)
                if link.startswith("MAILBOX/"):
                    os.makedirs(h.path("alice", "MAILBOX"), mode=0o700)
                target = outside if kind == "dir" else os.path.join(outside, "B0000000009.msg")
                os.symlink(target, h.path("alice", link) if link else h.path("alice"))
                # Stopped at the end of its case, so the next can listen.
                try:
                    h.install()
                    h.start()
                    self.assertNotIn(b"secret-hash", pop3_everything(h, "alice", "alice-pw"), label)
                    with h.smtp() as s:
                        s.sendmail("bob@" + DOMAIN, ["alice@" + DOMAIN], "Subject: in\r\n\r\nx\r\n")
                    h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
                    self.assertEqual(os.listdir(outside), ["B0000000009.msg"], label)
                    self.assertEqual(h.read_bytes(os.path.join(outside, "B0000000009.msg")), secret)
                    if kind == "file":
                        # The link is passed over; the message lands beside it.
                        self.assertEqual(len(h.mailbox("alice")), 2, label)
                        self.assertNotIn(b"secret-hash", pop3_everything(h, "alice", "alice-pw"))
                    else:
                        self.assertEqual(len(h.mailbox("bob")), 1, "%s: bob's notice" % label)
                    h.stop()
                finally:
                    h.close()

    def test_mail_goes_only_to_accounts_and_never_under_an_ambiguous_name(self):
        h = harness.instance(self, users={"alice": "a-pw", "Alice": "A-pw", "bob": "bob-pw"})
        h.install()
        h.start()
        self.assertRegex(h.event_log(), r"ERROR Accounts whose names differ only in case get no "
                                        r"mail and no POP3 login: alice, Alice")
        with h.smtp() as s:
            with self.assertRaises(smtplib.SMTPRecipientsRefused):
                s.sendmail("bob@" + DOMAIN, ["alice@" + DOMAIN], "Subject: x\r\n\r\nx\r\n")
        # An envelope that names them anyway, as one queued before the
        # accounts changed would.
        names = ["alice", "Alice", "Mail", "incoming", "nobody"]
        queue(h, 700, "bob@" + DOMAIN, ["%s@%s" % (n, DOMAIN) for n in names],
              b"Subject: x\r\n\r\nx\r\n.\r\n")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertEqual(h.mailbox("bob"), ["B0000000700_%03d.msg" % i for i in range(1, 6)])
        self.assertEqual(sorted(os.listdir(h.dir)), sorted(["Mail", "bob", "config.ini",
                                                            "config.ini.lock", "harbor"]))
        self.assertEqual(sorted(os.listdir(h.mail_root)),
                         ["incoming", "inlog", "outlog", "pop3log"])
        h.stop()

    def test_a_mailbox_file_system_without_room_keeps_the_message_waiting(self):
        h = harness.instance(self, users={"bob": "bob-pw"})
        box = make_mailbox(h, "bob")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0700", "tmpfs", box],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", box])
        h.install()
        h.start()
        body = "Subject: big\r\n\r\n" + ("x" * 77 + "\r\n") * 1000
        with h.smtp() as s:
            s.sendmail("stranger@elsewhere.test", ["bob@" + DOMAIN], body)
        h.wait_for(lambda: "Mail waits in the spool: no room" in h.event_log(),
                   what="the event log line")
        self.assertEqual(h.mailbox("bob"), [])
        self.assertTrue(any(n.endswith(".RCP") for n in h.listdir(h.spool)), h.listdir(h.spool))
        subprocess.run(["mount", "-o", "remount,size=1m", box], check=True)
        h.wait_for(lambda: not h.listdir(h.spool), what="the delivery once there is room")
        names = h.mailbox("bob")
        self.assertEqual(len(names), 1, names)
        self.assertIn(b"\r\n" + b"x" * 77 + b"\r\n", h.read_bytes(os.path.join(box, names[0])))
        self.assertIn("Deliveries go on", h.event_log())
        h.stop()

    def test_a_config_ini_with_a_byte_order_mark_keeps_its_domain_and_mode(self):
        h = harness.instance(self, users={"alice": "alice-pw"})
        config = h.path("config.ini")
        with open(config, "wb") as f:
            # user=root, as the harness writes it: no other account here.
            f.write(b"\xef\xbb\xbf[config]\r\ndomainname=" + DOMAIN.encode() +
                    b"\r\nuser=root\r\n")
        os.chmod(config, 0o600)
        h.install()
        h.start()
        with h.smtp() as s:
            # With the domain lost every domain would be local, and a
            # stranger's address no account.
            self.assertEqual(s.mail("stranger@elsewhere.test")[0], 250)
            self.assertEqual(s.rcpt("alice@" + DOMAIN)[0], 250)
            s.data("Subject: hi\r\n\r\nhi\r\n")
        h.wait_for(lambda: h.mailbox("alice"), what="the message")
        data = h.read_bytes(config)
        self.assertTrue(data.startswith(b"\xef\xbb\xbf[config]\r\n"), data)
        self.assertIn(b"LastMsgID=", data)
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o600)
        self.assertRegex(h.event_log(), r"INFO Settings in effect \(.*config\.ini\): "
                                        r"domainname=\"example\.test\", smtpport=25, ")
        h.stop()


if __name__ == "__main__":
    harness.run()
