"""Addresses through the real binary: a table of recipients (accounts,
aliases, a tag, a second domain, postmaster, a loop, an alias off site) and
where each lands; a bounce (the null sender) delivered to a mailbox and
relayed with the null sender; the aliases read again on -continue; and a
real bounce: Postfix, refused by Harbor, returns the message to its Harbor
sender with the null sender, and it arrives.

Harbor listens on another SMTP port, so the test's exchanger has port 25 of
its own address (as in test_remote)."""

import os
import unittest

import harness
import postfix_peer
from test_remote import MX1, NAME_SERVER, Exchanger, NameServer

DOMAIN = "example.test"
FAMILY = "family.test"
USERS = {"alice": "a-pw", "bob": "b-pw", "carol": "c-pw"}
PORT = 2525
STRANGER = "192.0.2.10"
ALIASES = """# the site's aliases
postmaster: carol
team: alice,
  bob
info: team
friend: pal@example.net
loop1: loop2
loop2: loop1
"""


class TestAddressing(unittest.TestCase):
    def harbor(self, aliases):
        h = harness.instance(self, users=USERS, hosts=["%s %s" % MX1],
                             resolv_conf="nameserver %s\n" % NAME_SERVER,
                             config={"config": {"domainname": DOMAIN, "smtpport": PORT},
                                     "domains": {"DOMAIN1": FAMILY}})
        if aliases is not None:
            with open(h.path("aliases"), "w") as f:
                f.write(aliases)
        h.install()
        h.start()
        return h

    def send(self, h, sender, recipient, subject, source=None):
        """One transaction; the reply to RCPT TO (the session ends on a refusal)."""
        with h.dialogue(PORT, source=source) as d:
            d.read_line()
            d.send_line("MAIL FROM:<%s>" % sender)
            self.assertEqual(d.read_line(), b"250 OK\r\n")
            d.send_line("RCPT TO:<%s>" % recipient)
            reply = d.read_line()
            if reply != b"250 OK\r\n":
                return reply
            d.send_line("DATA")
            d.expect("354 OK\r\n")
            d.send("Subject: %s\r\n\r\nrow\r\n.\r\n" % subject)
            d.expect("250 Message received OK\r\n")
            d.send_line("QUIT")
            d.expect("221 OK\r\n")
            return reply

    def subjects(self, h, user):
        # A client whose address has no name gets "(spam)" before its subject.
        return sorted(line.split(": ", 1)[1].removeprefix("(spam)")
                      for name in h.mailbox(user)
                      for line in h.read_text(h.path(user, "MAILBOX", name)).split("\r\n")
                      if line.startswith("Subject: "))

    def test_recipients_land_where_the_table_says(self):
        harness.add_loopback(MX1[0])
        harness.add_address(STRANGER)
        names = NameServer()
        self.addCleanup(names.close)
        exchanger = Exchanger(MX1[0])
        self.addCleanup(exchanger.close)
        h = self.harbor(ALIASES)
        # (sender, recipient, from a stranger, reply, the mailboxes it lands in)
        rows = [
            ("a@far.test", "alice@" + DOMAIN, True, b"250 OK\r\n", ["alice"]),
            ("a@far.test", "TEAM@" + DOMAIN, True, b"250 OK\r\n", ["alice", "bob"]),
            ("a@far.test", "info@" + FAMILY, True, b"250 OK\r\n", ["alice", "bob"]),
            ("a@far.test", "bob+lists@" + FAMILY, True, b"250 OK\r\n", ["bob"]),
            ("", "bob@" + DOMAIN, True, b"250 OK\r\n", ["bob"]),
            ("", "postmaster@" + DOMAIN, True, b"250 OK\r\n", ["carol"]),
            ("a@far.test", "abuse@" + DOMAIN, True, b"250 OK\r\n", ["alice"]),
            ("a@far.test", "loop1@" + DOMAIN, True, b"501 NG\r\n", []),
            ("a@far.test", "nobody@" + DOMAIN, True, b"501 NG\r\n", []),
            ("a@far.test", "friend@" + DOMAIN, True, b"500 NG example.test\r\n", []),
            ("nobody@" + FAMILY, None, True, None, []),
        ]
        expected = {user: [] for user in USERS}
        for i, (sender, recipient, stranger, reply, lands) in enumerate(rows):
            subject = "row%02d" % i
            source = STRANGER if stranger else None
            if recipient is None:
                # A sender in a local domain must exist, in every local domain.
                with h.dialogue(PORT, source=source) as d:
                    d.read_line()
                    d.send_line("MAIL FROM:<%s>" % sender)
                    self.assertEqual(d.read_line(), b"501 NG\r\n")
                continue
            self.assertEqual(self.send(h, sender, recipient, subject, source), reply, recipient)
            for user in lands:
                expected[user].append(subject)
        # An alias off site from a trusted client, with a bounce's null sender:
        # relayed with the null sender.
        self.assertEqual(self.send(h, "", "friend@" + DOMAIN, "relayed"), b"250 OK\r\n")
        for user, subjects in expected.items():
            h.wait_for(lambda: self.subjects(h, user) == subjects,
                       what="%s's mailbox to hold %s (it holds %s)"
                            % (user, subjects, self.subjects(h, user)))
        h.wait_for(lambda: any(s["done"] for s in exchanger.sessions), what="the relayed copy")
        commands = exchanger.sessions[0]["commands"]
        self.assertIn(b"MAIL From: <>", commands)
        self.assertIn(b"RCPT TO: <pal@example.net>", commands)
        self.assertIn(b"relayed\r\n", exchanger.sessions[0]["data"])
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        self.assertIn("refused: loop1, loop2", h.event_log())
        h.stop()

    def test_postmaster_without_aliases_and_aliases_read_again_on_continue(self):
        h = self.harbor(None)
        self.assertEqual(self.send(h, "", "postmaster@" + DOMAIN, "first"), b"250 OK\r\n")
        self.assertEqual(self.send(h, "a@far.test", "team@" + DOMAIN, "x"), b"501 NG\r\n")
        h.wait_for(lambda: self.subjects(h, "alice") == ["first"],
                   what="postmaster's mail with the first account")
        h.pause()
        with open(h.path("aliases"), "w") as f:
            f.write("team: bob, carol\npostmaster: carol\n")
        h.cont()
        self.assertEqual(self.send(h, "a@far.test", "team@" + DOMAIN, "team"), b"250 OK\r\n")
        self.assertEqual(self.send(h, "", "postmaster@" + DOMAIN, "second"), b"250 OK\r\n")
        h.wait_for(lambda: self.subjects(h, "bob") == ["team"], what="bob's copy")
        h.wait_for(lambda: self.subjects(h, "carol") == ["second", "team"], what="carol's copies")
        self.assertEqual(self.subjects(h, "alice"), ["first"])
        self.assertIn("read again: local domains example.test family.test, aliases=2, "
                      "postmaster=carol", h.event_log())
        h.stop()

    def test_a_bounce_from_postfix_reaches_the_harbor_sender(self):
        h = self.harbor(None)
        pf = postfix_peer.Postfix(self, relayhost="[127.0.0.1]:%d" % PORT)
        pf.start()
        # Harbor refuses the recipient, so Postfix bounces to alice, through
        # Harbor again, with MAIL FROM:<>.
        pf.send("alice@" + DOMAIN, ["nobody@" + DOMAIN], b"Subject: lost\r\n\r\nhi\r\n")
        pf.wait_for_log(r"to=<nobody@example\.test>.*status=bounced .*501 NG")
        pf.wait_for_log(r"from=<>")
        names = h.wait_for(lambda: h.mailbox("alice"), what="the bounce in alice's mailbox")
        bounce = h.read_text(h.path("alice", "MAILBOX", names[0]))
        self.assertIn("Undelivered Mail Returned to Sender", bounce)
        self.assertIn("Diagnostic-Code: smtp; 501 NG", bounce)
        self.assertRegex(bounce, r"Subject: (\(spam\))?lost\r\n")  # the returned message
        pf.wait_queue_empty()
        pf.wait_for_log(r"to=<alice@example\.test>.*status=sent")
        # The inbound log: the empty return path, then the recipient.
        self.assertTrue(any(line.endswith("  alice@example.test ") for line in h.log_lines("inlog")),
                        h.log_lines("inlog"))
        h.stop()


if __name__ == "__main__":
    harness.run(host_ids=True)  # Postfix needs its own users
