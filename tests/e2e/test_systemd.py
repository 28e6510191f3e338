"""The service under systemd, with a test process in systemd's part
(systemd_player): the notifications, reload and stop by signal, the event
log in the journal with its severity, and our own manager where systemd
did not start the process."""

import os
import socket
import unittest

import harness
import systemd_player

MESSAGE = "Subject: under systemd\r\n\r\nhello\r\n"


class UnderSystemd(unittest.TestCase):
    def start(self, h):
        svc = systemd_player.Service([h.exe], h.env, cwd="/")
        self.addCleanup(svc.close)
        return svc

    def test_ready_once_listening_then_serves_and_stops(self):
        h = harness.instance(self, users={"alice": "secret"})
        svc = self.start(h)
        ready = svc.wait_notification("READY=1")
        # Both listeners take connections the moment READY=1 is sent.
        with h.dialogue(25) as d:
            self.assertTrue(d.read_line().startswith(b"220 "))
        with h.dialogue(110) as d:
            self.assertTrue(d.read_line().startswith(b"+OK"))
        self.assertEqual(svc.snapshot()[:ready + 1],
                         ["STATUS=Starting",
                          "READY=1\nSTATUS=Running: listening on ports 25, 110"])

        with h.smtp() as s:
            s.sendmail("bob@elsewhere.test", ["alice@example.test"], MESSAGE)
        h.wait_for(lambda: h.mailbox("alice"), what="the message in alice's mailbox")
        p = h.pop3()
        p.user("alice")
        p.pass_("secret")
        self.assertIn(b"hello", b"\n".join(p.retr(1)[1]))
        p.quit()

        self.assertEqual(svc.stop(), 0)
        self.assertEqual(svc.snapshot()[ready + 1:],
                         ["STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", 25), timeout=5)
        # Our own database is not used under systemd.
        self.assertFalse(os.path.exists(h.service_dir()))

    def test_event_log_reaches_the_journal_with_its_severity(self):
        h = harness.instance(self)
        svc = self.start(h)
        svc.wait_notification("READY=1")
        self.assertEqual(svc.stop(), 0)
        info = [line for line in svc.journal_lines() if line.startswith("<6>")]
        self.assertTrue(info and "domainname" in info[0], svc.journal_lines())
        # The file keeps its lines as ever.
        self.assertIn(" Harbor Post Keeper INFO " + info[0][3:], h.event_log())

    def test_failed_start_is_an_error_exit_with_its_reason(self):
        h = harness.instance(self)
        taken = socket.socket()
        taken.bind(("0.0.0.0", 110))
        taken.listen(1)
        self.addCleanup(taken.close)
        svc = self.start(h)
        self.assertEqual(svc.wait(), 1)
        seen = svc.snapshot()
        self.assertNotIn("READY=1", "\n".join(seen).split("\n"))
        self.assertTrue(seen[-1].startswith("STATUS=Stopped after error "), seen)
        errors = [line for line in svc.journal_lines() if line.startswith("<3>")]
        self.assertTrue(any("Listening on port 110 failed" in line for line in errors),
                        svc.journal_lines())
        self.assertIn("ERROR Listening on port 110 failed", h.event_log())

    def test_reload_is_a_pause_and_a_continue_and_a_second_one_follows(self):
        h = harness.instance(self)
        svc = self.start(h)
        ready = svc.wait_notification("READY=1")
        svc.reload()
        first = svc.wait_notification("RELOADING=1", after=ready)
        self.assertTrue(any(line.startswith("MONOTONIC_USEC=")
                            for line in svc.snapshot()[first].split("\n")))
        # A reload asked while one runs is done after it, not dropped.
        svc.reload()
        second = svc.wait_notification("RELOADING=1", after=first + 1)
        done = svc.wait_notification("READY=1", after=second)
        self.assertEqual(svc.snapshot()[done], "READY=1\nSTATUS=Running: listening on ports 25, 110")
        self.assertEqual(svc.snapshot()[first].split("\n")[-1], "STATUS=Reloading the settings")
        with h.dialogue(25) as d:
            self.assertTrue(d.read_line().startswith(b"220 "))
        self.assertEqual(svc.stop(), 0)


class OwnManager(unittest.TestCase):
    def test_started_by_our_manager_a_notify_socket_in_the_environment_is_ignored(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind("\0harbor-test-stray-notify")
        self.addCleanup(listener.close)
        h = harness.instance(self, env={"NOTIFY_SOCKET": "@harbor-test-stray-notify"})
        h.install()
        h.start()
        with h.dialogue(25) as d:
            self.assertTrue(d.read_line().startswith(b"220 "))
        h.stop()
        listener.setblocking(False)
        with self.assertRaises(BlockingIOError):
            listener.recv(1024)


if __name__ == "__main__":
    harness.run()
