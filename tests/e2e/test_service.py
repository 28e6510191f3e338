"""The service host end to end: the command line, our service control
manager, and the accept loop's pause / continue / stop, in a private
network namespace."""

import os
import signal
import socket
import unittest

import harness

NOT_STARTED = "ControlService failed: The service has not been started.\r\n\n"
NO_SUCH_SERVICE = ("OpenService failed: The specified service does not exist as an installed "
                   "service.\r\n\n")
STARTED = "StartService Success\r\nHarbor started successfully.\n"


def first_action(d):
    """The server's first action on a connection: its greeting line, or b""
    when it closed the connection without one."""
    try:
        return d.read_line()
    except EOFError:
        return b""


def last_msg_id(h):
    """The number the next SMTP connection takes (1 while config.ini has none)."""
    value = h.config_value("LastMsgID")
    return int(value) if value is not None else 1


class Lifecycle(unittest.TestCase):
    def test_install_start_accept_pause_continue_stop_remove(self):
        h = harness.instance(self)
        self.assertEqual(h.install(), "Harbor Created\n")
        self.assertEqual(h.install(), "", "a second install changes nothing")
        self.assertEqual(h.start(), STARTED)
        self.assertEqual(h.status()["controlsAccepted"], 3)

        # Every accepted connection takes the number LastMsgID holds.
        with h.dialogue(25) as d:
            self.assertNotEqual(first_action(d), None)
        before = last_msg_id(h)
        with h.dialogue(25) as d:
            self.assertTrue(first_action(d).startswith(b"220 "))
            d.send_line("QUIT")
            d.read_line()
        self.assertEqual(last_msg_id(h), before + 1)
        h.wait_for(lambda: any("<B%010d@" % before in line for line in h.log_lines("inlog")),
                   what="the inbound log line of message %d" % before)

        # Paused: connections wait in the backlog, unnumbered.
        self.assertEqual(h.pause(), "")
        tail = h.history()[-2:]
        self.assertEqual([(e["state"], e["checkPoint"]) for e in tail],
                         [(harness.PAUSE_PENDING, 1), (harness.PAUSED, 0)])
        paused_at = last_msg_id(h)
        waiting = h.dialogue(25, timeout=1)
        with self.assertRaises(AssertionError):
            waiting.read_line()  # times out: nobody accepted it
        self.assertEqual(last_msg_id(h), paused_at)

        # Continued: the waiting connection is accepted and numbered.
        self.assertEqual(h.cont(), "")
        waiting.sock.settimeout(harness.DEFAULT_TIMEOUT)
        self.assertTrue(first_action(waiting).startswith(b"220 "))
        waiting.close()
        self.assertEqual(last_msg_id(h), paused_at + 1)

        self.assertEqual(h.stop(), "")
        status = h.status()
        self.assertEqual((status["state"], status["win32ExitCode"]), (harness.STOPPED, 0))
        tail = h.history()[-3:]
        self.assertEqual([(e["state"], e["checkPoint"]) for e in tail],
                         [(harness.STOP_PENDING, 1), (harness.STOP_PENDING, 2),
                          (harness.STOPPED, 0)])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", 25), timeout=5)

        self.assertEqual(h.stop(wait=False), NOT_STARTED)
        self.assertEqual(h.pause(wait=False), NOT_STARTED)
        self.assertEqual(h.remove(), "Harbor removed\n")
        self.assertEqual(h.start(wait=False), NO_SUCH_SERVICE)
        # Each start says which settings are in effect (and, as the harness
        # keeps root, that root is kept), and the continue that the aliases
        # are read again; nothing else is logged.
        lines = h.event_log().splitlines()
        self.assertTrue(lines, "no settings line")
        for line in lines:
            self.assertRegex(line, r" Harbor Post Keeper INFO (Settings in effect |"
                                   r"The aliases and the local domains are read again: |"
                                   r"Warning: \[config\] user=root keeps the service running "
                                   r"as root)")

    def test_stop_while_paused(self):
        h = harness.instance(self)
        h.install()
        h.start()
        h.pause()
        waiting = h.dialogue(25)
        numbered = last_msg_id(h)
        h.stop()
        self.assertEqual(h.status()["win32ExitCode"], 0)
        self.assertEqual(last_msg_id(h), numbered, "nothing accepted on the way out")
        waiting.close()

    def test_continue_takes_every_waiting_connection_of_both_ports(self):
        h = harness.instance(self)
        h.install()
        h.start()
        h.pause()
        before = last_msg_id(h)
        waiting = [h.dialogue(25) for _ in range(3)] + [h.dialogue(110)]
        h.cont()
        for d in waiting:
            self.assertTrue(first_action(d)[:3] in (b"220", b"+OK"))
            d.close()
        self.assertEqual(last_msg_id(h), before + 3, "one number per SMTP connection")

    def test_sigterm_is_a_stop(self):
        h = harness.instance(self)
        h.install()
        h.start()
        os.kill(h.status()["pid"], signal.SIGTERM)
        status = h.wait_stopped()
        self.assertEqual(status["win32ExitCode"], 0)
        self.assertIn((harness.STOP_PENDING, 1),
                      [(e["state"], e["checkPoint"]) for e in h.history()])

    def test_remove_of_a_running_service_waits_for_its_stop(self):
        h = harness.instance(self)
        h.install()
        h.start()
        self.assertEqual(h.remove(), "Harbor removed\n")
        self.assertEqual(h.install(), "", "still installed while it runs")
        with h.dialogue(25) as d:
            self.assertTrue(first_action(d).startswith(b"220 "))
        self.assertEqual(h.command("-stop"), "")
        h.wait_for(lambda: not h.processes(), what="the service to end")
        self.assertEqual(h.start(wait=False), NO_SUCH_SERVICE)


class Failures(unittest.TestCase):
    def test_port_25_taken(self):
        h = harness.instance(self)
        squatter = socket.socket()
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("0.0.0.0", 25))
        squatter.listen()
        self.addCleanup(squatter.close)
        h.install()
        self.assertEqual(h.start(wait=False), "StartService Success\r\n")
        status = h.wait_stopped()
        self.assertEqual(status["win32ExitCode"], 10048)
        self.assertIn("Harbor Post Keeper ERROR Listening on port 25 failed: "
                      "The address is already in use.\n", h.event_log())
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", 110), timeout=5)

    def test_start_twice(self):
        h = harness.instance(self)
        h.install()
        h.start()
        self.assertEqual(h.start(wait=False), "StartService failed: An instance of the service "
                         "is already running.\r\n\n")


class CommandLine(unittest.TestCase):
    def test_plain_run_from_a_console(self):
        h = harness.instance(self)
        for env in ({}, {"HARBOR_SCM_SERVICE": "Harbor"}):
            h.env.update(env)
            r = h.run()
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""), env)

    def test_switches_are_lowercased_substrings_in_their_order(self):
        h = harness.instance(self)
        cases = [
            (["-INSTALL"], "Harbor Created\n"),
            (["-Remove"], "Harbor removed\n"),
            (["-remove", "-install"], "Harbor Created\n"),  # -install is sought first
            (["x", "-startup"], STARTED),
            (["-stopall"], ""),
        ]
        for args, expected in cases:
            r = h.run(*args)
            self.assertEqual((r.returncode, r.stdout), (0, expected), args)
        h.wait_stopped()

    def test_a_switch_in_the_install_path_does_not_count(self):
        h = harness.instance(self, install_dir="mail-start-install")
        self.assertEqual(h.install(), "Harbor Created\n")
        self.assertEqual(h.start(), STARTED)
        self.assertEqual(h.stop(), "")


class HostName(unittest.TestCase):
    def test_host_name_in_the_message_identifiers(self):
        cases = [
            ("resolved both ways", ["127.0.0.1 mx.example.test gate.test"], "gate.test",
             "mx.example.test"),
            ("look-ups fail: the machine's own name", None, "lonely.test", "lonely.test"),
        ]
        for label, hosts, hostname, expected in cases:
            with self.subTest(label):
                h = harness.instance(self, hosts=hosts, hostname=hostname)
                h.install()
                h.start()
                number = None
                with h.dialogue(25) as d:
                    first_action(d)
                    number = last_msg_id(h) - 1
                    d.send_line("QUIT")
                    d.read_line()
                h.wait_for(lambda: h.log_lines("inlog"), what="an inbound log line")
                self.assertIn("<B%010d@%s>" % (number, expected), h.log_lines("inlog")[0])
                h.stop()


if __name__ == "__main__":
    harness.run()
