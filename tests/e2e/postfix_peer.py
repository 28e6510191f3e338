"""A real Postfix as a peer of Harbor in an e2e test: an exchanger that takes
mail on an address and port of the test's namespace and keeps it in a
Maildir, or a sender that hands mail to Harbor through its relayhost, or
both. Each instance has a directory of its own (configuration, queue, data,
mail, log) and its own master.cf with only the services it needs, none in a
chroot.

Usage (tests/e2e/test_<area>.py):

    import harness
    import postfix_peer

    class TestThing(unittest.TestCase):
        def test_relay(self):
            mx = postfix_peer.Postfix(self, listen=("127.0.0.11", 25),
                                      domains=["example.net"], tls=True)
            mx.start()
            ...                                   # Harbor relays to it
            mail = mx.wait_for_messages(1)        # [bytes of each message]
            mx.wait_for_log(r"Anonymous TLS connection established from")

        def test_send(self):
            pf = postfix_peer.Postfix(self, relayhost="[127.0.0.1]:25",
                                      main={"smtp_tls_security_level": "encrypt"})
            pf.start()
            pf.send("bob@example.net", ["alice@example.test"], b"Subject: x\\r\\n\\r\\nhi\\r\\n")
            pf.wait_queue_empty()
            pf.wait_for_log(r"status=sent")

    if __name__ == "__main__":
        harness.run(host_ids=True)                # Postfix needs its own users

Postfix switches to its mail_owner ("postfix") and refuses root for it, so
the namespace must map the host's users: harness.run(host_ids=True), as
root. Without that (not root: `unshare -r` maps root alone, and chown to the
postfix user fails with EINVAL) start() skips the test, naming the reason.

Postfix(testcase, ...) arguments, all optional:
  listen     (address, port) of an smtpd. None: no smtpd (a sender only).
  source     the instance's own address (inet_interfaces, smtp_bind_address);
             default listen's address, else 127.0.0.2.
             It is added to lo. Never the relayhost's address: Postfix
             takes mail to its own address for a loop ("loops back to
             myself"), whatever the port.
  domains    domains whose mail every recipient of stays here, in one Maildir
             (virtual(8); Return-Path and Delivered-To added).
  tls        True: smtpd offers STARTTLS (smtpd_tls_security_level = may)
             with a key and self-signed certificate made here (pf.key, pf.cert).
  relayhost  where all other mail goes, e.g. "[127.0.0.1]:25"; None: DNS.
  sasl       (user, password) for the relayhost: SASL client on (PLAIN or
             LOGIN, also in the clear; the password map is keyed on relayhost).
  hostname   myhostname, in its greeting and EHLO; default from source, e.g.
             "postfix-127-0-0-2.example.org". Two instances that talk must
             differ: a client greeted with its own name sees a loop.
  main       extra main.cf settings {name: value}, written last, so they
             override; "$config_directory" in values names pf.etc.
  files      {name: text} written into pf.etc before the start (maps for
             main, e.g. "check_recipient_access texthash:$config_directory/rcpt"
             with "bob@example.net 450 4.7.1 try again later").
Logging is on for TLS on both sides (smtp[d]_tls_loglevel = 1), retries are
quick (queue_run_delay and backoff 1 s), and everything from 127.0.0.0/8 may
relay (mynetworks).

Methods:
  start()                 checks the configuration, starts master, waits (bounded)
                          until it runs; fails with the log when it does not.
  send(sender, recipients, message)  through Postfix's sendmail (-f, -i).
  messages()              bytes of each message in the Maildir, oldest first.
  wait_for_messages(n)    waits (bounded) for at least n of them; returns them.
  queue()                 queue ids in maildrop, incoming, active, deferred, hold.
  wait_queue_empty()      waits (bounded) until queue() is empty.
  flush()                 postqueue -f: deferred mail is tried again now.
  log()                   the text of the maillog_file.
  wait_for_log(pattern)   waits (bounded) for a regular expression in log();
                          returns the match.
  reload(main=None, files=None)  rewrites settings or files, then postfix
                          reload; waits for the reload in the log.
  close()                 stops master and every process of the instance
                          (bounded, then SIGKILL); added as a cleanup of the
                          test case. A watcher process kills master and its
                          children when the test process dies.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import harness

TIMEOUT = harness.DEFAULT_TIMEOUT  # every wait, bounded
MAILBOX_UID = 65534  # nobody: virtual(8) writes the Maildir as this user
QUEUES = ("maildrop", "incoming", "active", "deferred", "hold")

# Only what these peers use; "n" in the chroot column throughout (the queue
# directory is no chroot jail). postlog receives the maillog_file lines.
MASTER_CF = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


# Kills master's process group (master and its children: master makes
# itself a session leader) when its standard input ends, which is when the
# test process that holds the other end closes it or dies. A parent-death
# signal on master does not do: master changes its effective user id, which
# clears it.
WATCHER = """
import os, signal, sys
os.read(0, 1)
try:
    os.killpg(int(sys.argv[1]), signal.SIGKILL)
except OSError:
    pass
"""


class Postfix:
    def __init__(self, testcase, listen=None, domains=(), tls=False, relayhost=None,
                 sasl=None, hostname=None, main=None, files=None,
                 source=None):
        self.testcase = testcase
        self.listen = listen
        self.source = source or (listen[0] if listen else "127.0.0.2")
        hostname = hostname or "postfix-%s.example.org" % self.source.replace(".", "-")
        self.root = tempfile.mkdtemp(prefix="postfix-peer-")
        self.etc = os.path.join(self.root, "etc")
        self.queue_dir = os.path.join(self.root, "queue")
        self.data_dir = os.path.join(self.root, "data")
        self.mail_dir = os.path.join(self.root, "mail")
        self.maillog = os.path.join(self.root, "maillog")
        self.cert = self.key = None
        self.master = self.watcher = None
        os.chmod(self.root, 0o755)  # postfix and nobody work beneath it
        for d in (self.etc, self.queue_dir, self.data_dir, self.mail_dir):
            os.mkdir(d)
        self.settings = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue_dir,
            "data_directory": self.data_dir,
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "maillog_file": self.maillog,
            "maillog_file_prefixes": self.root,
            "myhostname": hostname,
            "myorigin": "$myhostname",
            "mydestination": "",
            "inet_interfaces": self.source,
            "smtp_bind_address": self.source,
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "alias_maps": "",
            "alias_database": "",
            "local_recipient_maps": "",
            "biff": "no",
            "smtpd_tls_loglevel": "1",
            "smtp_tls_loglevel": "1",
            "queue_run_delay": "1s",
            "minimal_backoff_time": "1s",
            "maximal_backoff_time": "1s",
        }
        if domains:
            self.settings.update({
                "virtual_mailbox_domains": ", ".join(domains),
                "virtual_mailbox_base": self.mail_dir,
                "virtual_mailbox_maps": "static:Maildir/",
                "virtual_uid_maps": "static:%d" % MAILBOX_UID,
                "virtual_gid_maps": "static:%d" % MAILBOX_UID,
            })
        if tls:
            self.cert = os.path.join(self.etc, "cert.pem")
            self.key = os.path.join(self.etc, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                            "-subj", "/CN=" + hostname, "-keyout", self.key, "-out", self.cert],
                           check=True, capture_output=True, timeout=TIMEOUT)
            self.settings.update({"smtpd_tls_cert_file": self.cert,
                                  "smtpd_tls_key_file": self.key,
                                  "smtpd_tls_security_level": "may"})
        if relayhost:
            self.settings["relayhost"] = relayhost
        if sasl:
            self.settings.update({
                "smtp_sasl_auth_enable": "yes",
                "smtp_sasl_password_maps": "texthash:$config_directory/sasl_passwd",
                "smtp_sasl_security_options": "noanonymous",
                "smtp_sasl_tls_security_options": "noanonymous",
            })
            files = dict(files or {}, sasl_passwd="%s %s:%s\n" % (relayhost, sasl[0], sasl[1]))
        self.settings.update(main or {})
        self._write_files(files or {})
        master_cf = MASTER_CF
        if listen:
            master_cf = "%s:%d inet n - n - - smtpd\n" % tuple(listen) + master_cf
        self._write(os.path.join(self.etc, "master.cf"), master_cf)
        self._write_main()
        self.env = dict(os.environ, MAIL_CONFIG=self.etc)
        testcase.addCleanup(self.close)

    # --- set-up ------------------------------------------------------------

    @staticmethod
    def _write(path, text):
        with open(path, "w") as f:
            f.write(text)

    def _write_main(self):
        self._write(os.path.join(self.etc, "main.cf"),
                    "".join("%s = %s\n" % item for item in self.settings.items()))

    def _write_files(self, files):
        for name, text in files.items():
            self._write(os.path.join(self.etc, name), text)

    def _postfix(self, *args, check=True):
        r = subprocess.run(["postfix", "-c", self.etc, *args], env=self.env,
                           capture_output=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise AssertionError("postfix %s failed (%d): %s%s\nlog:\n%s" % (
                " ".join(args), r.returncode, r.stdout.decode(), r.stderr.decode(), self.log()))
        return r

    def _daemon_directory(self):
        return subprocess.run(["postconf", "-c", self.etc, "-h", "daemon_directory"],
                              env=self.env, capture_output=True, check=True, text=True,
                              timeout=TIMEOUT).stdout.strip()

    def _wait(self, condition, what, timeout=TIMEOUT):
        """harness.wait_for, with the log as it is at the time-out."""
        try:
            return harness.wait_for(condition, timeout, what=what)
        except AssertionError as e:
            raise AssertionError("%s; Postfix's log:\n%s" % (e, self.log())) from None

    def start(self):
        if os.environ.get(harness.HOST_IDS) != "1":
            raise unittest.SkipTest("Postfix needs the host's users in the namespace: "
                                    "harness.run(host_ids=True), as root")
        if self.source != "127.0.0.1":
            harness.add_loopback(self.source)
        # Owned by the users Postfix switches to (postfix-script checks data/).
        shutil.chown(self.data_dir, "postfix")
        os.chown(self.mail_dir, MAILBOX_UID, MAILBOX_UID)
        self._postfix("check")  # also makes the queue's directories
        # master itself rather than "postfix start": our child, in the
        # foreground (-s), with a known pid for the watcher.
        self.master = subprocess.Popen(
            [os.path.join(self._daemon_directory(), "master"), "-c", self.etc, "-s"],
            env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait(lambda: self.master.poll() is not None or
                   re.search(r"postfix/master\[\d+\]: daemon started", self.log()),
                   "Postfix's master to start")
        if self.master.poll() is not None:
            raise AssertionError("Postfix's master exited with %d; log:\n%s" % (
                self.master.returncode, self.log()))
        lifeline, self.lifeline = os.pipe()
        self.watcher = subprocess.Popen([sys.executable, "-c", WATCHER, str(self.master.pid)],
                                        stdin=lifeline, stdout=subprocess.DEVNULL)
        os.close(lifeline)
        return self

    def reload(self, main=None, files=None):
        self.settings.update(main or {})
        self._write_main()
        self._write_files(files or {})
        before = self.log().count("reload -- version")
        self._postfix("reload")
        self._wait(lambda: self.log().count("reload -- version") > before, "Postfix's reload")

    # --- mail --------------------------------------------------------------

    def send(self, sender, recipients, message):
        """Hands one message to Postfix's sendmail (bytes or str, lines may
        end in LF or CR LF)."""
        if isinstance(message, str):
            message = message.encode()
        r = subprocess.run(["sendmail", "-C", self.etc, "-i", "-f", sender, "--", *recipients],
                           input=message, env=self.env, capture_output=True, timeout=TIMEOUT)
        if r.returncode != 0:
            raise AssertionError("Postfix's sendmail failed (%d): %s" % (
                r.returncode, r.stderr.decode()))

    def messages(self):
        new = os.path.join(self.mail_dir, "Maildir", "new")
        try:
            names = os.listdir(new)
        except FileNotFoundError:
            return []
        paths = sorted((os.path.join(new, n) for n in names), key=os.path.getmtime)
        out = []
        for path in paths:
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def wait_for_messages(self, count=1, timeout=TIMEOUT):
        return self._wait(lambda: len(self.messages()) >= count and self.messages(),
                          "%d message(s) in Postfix's Maildir" % count, timeout)

    def queue(self):
        ids = []
        for name in QUEUES:
            for _, _, files in os.walk(os.path.join(self.queue_dir, name)):
                ids.extend(files)
        return ids

    def wait_queue_empty(self, timeout=TIMEOUT):
        self._wait(lambda: not self.queue(), "Postfix's queue to empty", timeout)

    def flush(self):
        subprocess.run(["postqueue", "-c", self.etc, "-f"], env=self.env, check=True,
                       capture_output=True, timeout=TIMEOUT)

    # --- the log ------------------------------------------------------------

    def log(self):
        try:
            with open(self.maillog, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, timeout=TIMEOUT):
        return self._wait(lambda: re.search(pattern, self.log()), "%r in the log" % pattern,
                          timeout)

    # --- the end -------------------------------------------------------------

    def processes(self):
        """Pids of processes of this instance: every Postfix program gets
        MAIL_CONFIG from master (or from us)."""
        mark = b"MAIL_CONFIG=" + self.etc.encode() + b"\0"
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mark in f.read() + b"\0" and harness._alive(int(entry)):
                        pids.append(int(entry))
            except OSError:
                continue
        return pids

    def close(self):
        if self.watcher is not None:
            # Gone first: master's pid must not be reused under it.
            self.watcher.kill()
            self.watcher.wait(TIMEOUT)
            os.close(self.lifeline)
            self.watcher = None
        if self.master is not None and self.master.poll() is None:
            self.master.terminate()  # master passes SIGTERM on to its children
            try:
                self.master.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.master.kill()
                self.master.wait(TIMEOUT)
        try:
            harness.wait_for(lambda: not self.processes(), 5, what="Postfix's processes to end")
        except AssertionError:
            for pid in self.processes():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            harness.wait_for(lambda: not self.processes(), 10, what="Postfix's processes to die")
        if os.environ.get("HARBOR_E2E_KEEP") == "1":
            print("kept %s" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
