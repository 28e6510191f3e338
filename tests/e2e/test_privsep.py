"""The privilege split: a service started as root runs as its account
([config] user, here an nss_wrapper account "harbor" with an unused uid
and gid) with no capability in any thread, while a root helper, its
child, checks the passwords. Needs a namespace that maps the host's ids
(run(host_ids=True)), so the service can switch to the account."""

import os
import signal
import smtplib
import socket
import stat
import tempfile
import shutil
import unittest
import base64

import harness
from test_tls import client_context, make_pair

USERS = {"alice": "alice-pw"}
MESSAGE = "Subject: split\r\n\r\nwritten by the account\r\n"


def status_of(pid, tid=None):
    """The fields of /proc/<pid>[/task/<tid>]/status."""
    path = "/proc/%d/status" % pid if tid is None else "/proc/%d/task/%s/status" % (pid, tid)
    fields = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


def helpers_of(pid):
    """Pids of the live children of pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and harness._alive(int(entry)):
            try:
                if status_of(int(entry))["PPid"] == [str(pid)]:
                    found.append(int(entry))
            except OSError:
                continue
    return found


def pop3_login(h, user, password):
    """The reply to PASS ("+OK" or "-ERR")."""
    with h.dialogue(h.pop3_port) as d:
        d.read_line()
        d.send_line("USER " + user)
        d.read_line()
        d.send_line("PASS " + password)
        reply = d.read_line().decode().strip()
        d.send_line("QUIT")
        return reply.split(" ")[0]


def submission_login(user, password):
    """The reply code to AUTH PLAIN on port 587 after STARTTLS."""
    with smtplib.SMTP("127.0.0.1", 587, timeout=harness.DEFAULT_TIMEOUT) as s:
        s.starttls(context=client_context())
        s.ehlo()
        token = base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode()).decode()
        code, _ = s.docmd("AUTH", "PLAIN " + token)
        return code


@unittest.skipUnless(os.environ.get(harness.HOST_IDS) == "1",
                     "needs the host's ids mapped (real root)")
class PrivilegeSplit(unittest.TestCase):
    def started(self, **config):
        work = tempfile.mkdtemp(prefix="harbor-keys-")  # 0700: root's alone
        self.addCleanup(shutil.rmtree, work, True)
        cert, key = make_pair(work)
        sections = {"config": {"commandtimeout": 5, **config},
                    "tls": {"certificate": cert, "key": key}}
        h = harness.instance(self, users=USERS, config=sections, account="harbor")
        self.assertEqual(h.install(), "Harbor Created\n")
        h.start()
        self.name, self.uid, self.gid = h.account
        return h

    def test_who_runs_as_whom(self):
        h = self.started()
        pid = h.status()["pid"]
        ids = [str(self.uid)] * 4
        gids = [str(self.gid)] * 4
        threads = os.listdir("/proc/%d/task" % pid)
        self.assertGreater(len(threads), 2)  # the watcher's and the control's at least
        for tid in threads:
            s = status_of(pid, tid)
            with self.subTest(thread=tid):
                self.assertEqual(
                    (s["Uid"], s["Gid"], s.get("Groups", []), s["CapInh"], s["CapPrm"],
                     s["CapEff"], s["CapAmb"], s["NoNewPrivs"]),
                    (ids, gids, [str(self.gid)], ["0" * 16], ["0" * 16], ["0" * 16],
                     ["0" * 16], ["1"]))
        helpers = helpers_of(pid)
        self.assertEqual(len(helpers), 1, helpers)
        helper = status_of(helpers[0])
        self.assertEqual(helper["Uid"], ["0"] * 4)
        self.assertEqual(os.readlink("/proc/%d/exe" % helpers[0]), h.exe)
        self.assertIn("Running as harbor (uid %d, gid %d) with no capabilities; passwords are "
                      "checked by the helper process %d" % (self.uid, self.gid, helpers[0]),
                      h.event_log())

        # What the helper answers, through both services that log in.
        for service, login, good, bad in (("pop3", lambda u, p: pop3_login(h, u, p), "+OK",
                                           "-ERR"),
                                          ("submission", submission_login, 235, 535)):
            for user, password, expected in (("alice", "alice-pw", good),
                                             ("alice", "wrong", bad),
                                             ("nobody", "alice-pw", bad)):
                with self.subTest(service=service, user=user, password=password):
                    self.assertEqual(login(user, password), expected)

        # The helper ends with the service.
        h.stop()
        harness.wait_for(lambda: not harness._alive(helpers[0]), what="the helper to end")

    def test_files_written_after_the_drop_are_the_accounts(self):
        h = self.started()
        before = int(h.config_value("LastMsgID") or 1)
        with h.smtp() as s:
            s.sendmail("bob@elsewhere.test", ["alice@example.test"], MESSAGE)
            s.sendmail("bob@elsewhere.test", ["alice@example.test"], MESSAGE)
        h.wait_for(lambda: len(h.mailbox("alice")) == 2, what="two messages for alice")
        h.wait_for(lambda: not h.listdir(h.spool), what="an empty spool")
        p = h.pop3()
        p.user("alice")
        p.pass_("alice-pw")
        p.dele(1)
        p.quit()
        self.assertEqual(len(h.mailbox("alice")), 1)
        self.assertGreater(int(h.config_value("LastMsgID")), before)
        owned = [h.path("config.ini"), h.path("config.ini.lock"), h.mail_root, h.spool,
                 h.path("alice"), h.path("alice", "MAILBOX"),
                 h.path("alice", "MAILBOX", h.mailbox("alice")[0]),
                 os.path.join(h.system_dir, "eventlog", "Application.log"),
                 os.path.join(h.service_dir(), "status")]
        for log in ("inlog", "pop3log"):
            owned += [os.path.join(h.mail_root, log, name) for name in h.listdir(
                os.path.join(h.mail_root, log))]
        for path in owned:
            with self.subTest(path=path):
                st = os.lstat(path)
                self.assertEqual((st.st_uid, st.st_gid), (self.uid, self.gid))
        # What root runs next time stays root's, in a directory the account
        # may write to but not rename or remove root's files in.
        for path in (h.exe, os.path.join(h.service_dir(), "config")):
            with self.subTest(path=path):
                self.assertEqual(os.lstat(path).st_uid, 0)
        top = os.lstat(h.dir)
        self.assertEqual((top.st_uid, top.st_gid, stat.S_IMODE(top.st_mode)),
                         (0, self.gid, 0o1775))

    def test_a_missing_account_refuses_to_start(self):
        h = self.started()
        h.stop()
        h.config["config"]["user"] = "nosuch"
        h.write_config()
        h.start(wait=False)
        h.wait_stopped()
        self.assertEqual(h.status()["win32ExitCode"], 1317)
        self.assertIn('ERROR The account "nosuch" named by [config] user does not exist, so the '
                      "service does not start", h.event_log())
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", 25), timeout=5)
        self.assertEqual(h.processes(), [])

    def test_logins_fail_once_the_helper_is_gone(self):
        h = self.started()
        pid = h.status()["pid"]
        self.assertEqual(pop3_login(h, "alice", "alice-pw"), "+OK")
        for helper in helpers_of(pid):
            os.kill(helper, signal.SIGKILL)
        self.assertEqual(pop3_login(h, "alice", "alice-pw"), "-ERR")
        h.wait_for(lambda: "ERROR The password helper has ended: every login is refused" in
                   h.event_log(), what="the event-log line")
        # Mail still comes in.
        with h.smtp() as s:
            s.sendmail("bob@elsewhere.test", ["alice@example.test"], MESSAGE)
        h.wait_for(lambda: h.mailbox("alice"), what="the message")

    def test_a_continue_keeps_what_the_account_cannot_read(self):
        aliases = "team: alice\n"
        h = harness.instance(self, users=USERS, account="harbor")
        with open(h.path("aliases"), "w") as f:
            f.write(aliases)
        os.chmod(h.path("aliases"), 0o600)  # root's alone: read at start
        h.install()
        h.start()
        h.pause()
        h.cont()
        self.assertIn("aliases cannot be read by the service's account: the aliases and the "
                      "local domains read before stay in effect", h.event_log())
        with h.smtp() as s:
            s.sendmail("bob@elsewhere.test", ["team@example.test"], MESSAGE)
        h.wait_for(lambda: h.mailbox("alice"), what="the alias's message")


if __name__ == "__main__":
    harness.run(host_ids=True)
