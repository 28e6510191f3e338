"""End-to-end harness: the real harbor binary, installed into a temporary
directory, driven through its own command line inside a private network
namespace, with test accounts from nss_wrapper and pam_wrapper.

Usage (tests/e2e/test_<area>.py):

    import unittest
    import harness

    class TestThing(unittest.TestCase):
        def test_mail_arrives(self):
            h = harness.instance(self, users={"alice": "secret"},
                                 config={"config": {"domainname": "example.test"}})
            self.assertEqual(h.install(), "Harbor Created\\n")
            h.start()                       # -start; waits for "running"
            with h.smtp() as s:             # smtplib.SMTP on the SMTP port
                s.sendmail("bob@example.test", ["alice@example.test"], "Subject: x\\r\\n\\r\\nhi\\r\\n")
            h.wait_for(lambda: h.mailbox("alice"), what="a file in alice's mailbox")
            p = h.pop3()                    # poplib.POP3 on the POP3 port
            d = h.dialogue(h.smtp_port)     # raw lines with exact replies
            self.assertEqual(d.read_line(), b"220 ...\\r\\n")
            d.send_line("QUIT"); d.expect(b"221 ...\\r\\n")
            h.stop()                        # -stop; waits for "stopped"

    if __name__ == "__main__":
        harness.run()                       # enters the namespace, then unittest

harness.run() runs the test again under `unshare -rnm` (HARBOR_E2E_IN_NETNS
marks the inner run; run(host_ids=True) maps the host's users instead, see
enter_namespace), brings up lo, so harbor binds 25 and 110 itself and
nothing outside is touched, and gives the run a /tmp of its own (see
private_tmp). add_loopback("127.0.0.2") adds an address;
add_address("192.0.2.10") one outside loopback (h.dialogue(..., source=...)).
In the private mount namespace a test may also mount a small tmpfs (a full
disk).

instance() arguments: config (dict of sections, each a dict of keys, written
as config.ini; [config] smtpport / pop3port also set h.smtp_port / h.pop3_port),
users (name -> password; uids from 1000, served by nss_wrapper, passwords by
pam_matrix for the PAM service "harbor"), hosts (list of "address name..."
lines for NSS_WRAPPER_HOSTS), hostname (what gethostname gives), resolv_conf
(text for HARBOR_RESOLV_CONF; default a name server on 127.0.0.1 where
nothing answers), env (extra environment for harbor), install_dir (name of
the directory the executable is installed in), account (a service account
for [config] user, served by nss_wrapper; without it user=root).

Reading the instance: h.status() (the last reported status: state,
controlsAccepted, win32ExitCode, checkPoint, waitHint, pid), h.history()
(every report since the last start), h.state() (STOPPED once the process
is gone), h.wait_stopped(), h.event_log(), h.config_value("LastMsgID"),
h.mailbox(user), h.log_lines("inlog"), h.read_text(relative path),
h.listdir(...), h.processes(); h.run(*args) gives a Result (returncode,
stdout, stderr) for any command line.

Everything started is stopped at the end: -stop, then SIGKILL for any
process still running from the instance directory (test cleanup, atexit).
Stale /tmp/pam.* directories of dead processes are removed.
With a sanitized harbor (ASan/UBSan or TSan, tests/tsan.supp), every harbor
process of the instance writes its reports to files, and close() fails the
test when there are any (the service's own stderr is /dev/null).
HARBOR_E2E_KEEP=1 keeps the temporary directory for inspection.
"""

import atexit
import os
import poplib
import shutil
import signal
import smtplib
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVICE_NAME = "Harbor"
DEFAULT_TIMEOUT = 30.0  # seconds; every wait ends as soon as its condition holds
COMMAND_TIMEOUT = 120.0  # one harbor command (-start polls the service itself)

# Service states as the status file reports them.
STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4
CONTINUE_PENDING, PAUSE_PENDING, PAUSED = 5, 6, 7

_LIB = "/usr/lib/x86_64-linux-gnu"
NSS_WRAPPER = os.path.join(_LIB, "libnss_wrapper.so")
PAM_WRAPPER = os.path.join(_LIB, "libpam_wrapper.so")
PAM_MATRIX = os.path.join(_LIB, "pam_wrapper", "pam_matrix.so")

_IN_NETNS = "HARBOR_E2E_IN_NETNS"
HOST_IDS = "HARBOR_E2E_HOST_IDS"  # set in an inner run whose namespace maps the host's ids
_OWN_TMP = "HARBOR_E2E_TMP"
_instances = []
# Held while a harbor command runs: see private_tmp for why no two start at once.
_launch = threading.Lock()


def enter_namespace(user_namespace=True, host_ids=False):
    """Runs this script again in private network and mount namespaces (once),
    with lo up and a /tmp of its own (see private_tmp); this process waits
    for it, removes that /tmp and exits with its exit code.

    The user namespace maps only root by default (`unshare -r`). With
    host_ids, and run as root, it maps every user and group of the host to
    itself instead, for peers that switch to users of their own (Postfix's
    mail_owner); the inner run then has HARBOR_E2E_HOST_IDS=1. Without
    user_namespace the run stays real root (for mounts a user namespace may
    not make, such as an overlay with redirect_dir)."""
    if os.environ.get(_IN_NETNS) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # What the inner run mounts stays in its namespace.
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        private_tmp(os.environ[_OWN_TMP])
        return
    own = tempfile.mkdtemp(prefix="harbor-ns-", dir="/tmp")
    env = dict(os.environ, **{_IN_NETNS: "1", _OWN_TMP: own})
    argv = [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    try:
        if host_ids and os.geteuid() == 0:
            env[HOST_IDS] = "1"
            os.chmod(own, 0o1777)  # the peers' own users work in /tmp too
            code = _run_with_host_ids(argv, env)
        else:
            env.pop(HOST_IDS, None)
            flags = "-rnm" if user_namespace else "-nm"
            code = subprocess.run(["unshare", flags, "--"] + argv, env=env).returncode
    finally:
        # Out here no mount of the inner run is seen: only its own files go.
        if os.environ.get("HARBOR_E2E_KEEP") == "1":
            print("kept %s" % own, file=sys.stderr)
        else:
            shutil.rmtree(own, ignore_errors=True)
    sys.exit(code if code >= 0 else 128 - code)


def _run_with_host_ids(argv, env):
    """Runs argv in new user, network and mount namespaces whose user
    namespace maps every id to itself; its exit code (negative: a signal).
    unshare(1) can map more than one id only through newuidmap, which
    consults /etc/subuid: as root this process writes the maps itself."""
    import ctypes
    clone_newns, clone_newuser, clone_newnet = 0x00020000, 0x10000000, 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    unshared_r, unshared_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(unshared_r)
            os.close(mapped_w)
            if libc.unshare(clone_newuser | clone_newnet | clone_newns) != 0:
                os._exit(125)
            os.write(unshared_w, b"u")
            # Exec only once mapped: it keeps the namespace's capabilities.
            if os.read(mapped_r, 1) != b"m":
                os._exit(125)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(126)
    os.close(unshared_w)
    os.close(mapped_r)
    try:
        if os.read(unshared_r, 1) == b"u":
            for name in ("uid_map", "gid_map"):
                with open("/proc/%d/%s" % (pid, name), "w") as f:
                    f.write("0 0 4294967295\n")
            os.write(mapped_w, b"m")
    finally:
        os.close(unshared_r)
        os.close(mapped_w)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def private_tmp(own):
    """Binds `own`, a fresh directory of the real /tmp, over /tmp in this
    mount namespace.

    pam_wrapper ignores PAM_WRAPPER_RUNTIME_DIR as input: every process that
    preloads it takes the first free /tmp/pam.<letter> after lstat() (a
    check, then mkdir), and removes that directory when it exits. Two
    processes starting at once can pick the same name ("Failed to create
    pam_wrapper config dir ... File exists"); the first to exit then deletes
    the other's PAM configuration, whose next login fails (POP3 "-ERR").
    A /tmp per run leaves only this run's processes to share the names, and
    the harness starts them one at a time (Harbor.run holds _launch).

    A source or build tree in /tmp stays visible: its top directory is bound
    into `own` under its own name first."""
    used = [os.path.dirname(os.path.abspath(__file__)), os.environ.get("HARBOR_BINARY_DIR"),
            os.path.dirname(os.environ.get("HARBOR_BINARY") or "")]
    used += [arg for arg in sys.argv if os.path.isabs(arg)]
    tops = set()
    for path in filter(None, used):
        parts = os.path.realpath(path).split(os.sep)
        if len(parts) > 2 and parts[1] == "tmp" and os.path.isdir(os.path.join("/tmp", parts[2])):
            tops.add(parts[2])
    for top in sorted(tops):
        os.mkdir(os.path.join(own, top))
        subprocess.run(["mount", "--rbind", os.path.join("/tmp", top), os.path.join(own, top)],
                       check=True)
    subprocess.run(["mount", "--rbind", own, "/tmp"], check=True)


def add_loopback(address):
    """Adds another loopback address, e.g. "127.0.0.2", inside the namespace."""
    subprocess.run(["ip", "addr", "add", address + "/8", "dev", "lo"], check=False,
                   stderr=subprocess.DEVNULL)


def add_address(address):
    """Adds an address outside loopback, e.g. "192.0.2.10", to lo inside the
    namespace: a client there is a stranger to the relay networks."""
    subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=False,
                   stderr=subprocess.DEVNULL)


def run(argv=None, mount=True, user_namespace=True, host_ids=False):
    """Entry point of a test module: namespace, then unittest. (Every run has
    the mount namespace; `mount` is accepted for tests written before.)
    host_ids: see enter_namespace (tests with a Postfix peer)."""
    del mount
    enter_namespace(user_namespace, host_ids)
    unittest.main(argv=argv)


def binary():
    path = os.environ.get("HARBOR_BINARY")
    if not path and os.environ.get("HARBOR_BINARY_DIR"):
        path = os.path.join(os.environ["HARBOR_BINARY_DIR"], "harbor")
    if not path or not os.path.exists(path):
        raise RuntimeError("set HARBOR_BINARY to the built harbor executable")
    return os.path.abspath(path)


def wait_for(condition, timeout=DEFAULT_TIMEOUT, interval=0.02, what="condition"):
    """Polls condition() until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def instance(testcase, **kwargs):
    """A Harbor instance that is closed when the test case ends."""
    h = Harbor(**kwargs)
    testcase.addCleanup(h.close)
    return h


def remove_stale_pam_dirs():
    """pam_wrapper leaves /tmp/pam.X behind when its process is killed."""
    for name in os.listdir("/tmp"):
        if not name.startswith("pam."):
            continue
        path = os.path.join("/tmp", name)
        try:
            with open(os.path.join(path, "pid")) as f:
                pid = int(f.read().strip() or "0")
        except (OSError, ValueError):
            continue
        if pid > 0 and not _alive(pid):
            shutil.rmtree(path, ignore_errors=True)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(") ", 1)[1][0] not in "ZX":
                return True
        # A zombie leader still waits for its other threads, whose exit
        # closes the process's sockets: not gone until they are.
        return len(os.listdir("/proc/%d/task" % pid)) > 1
    except (OSError, IndexError):
        return False


def encode_name(name):
    """A domain name as DNS writes it: length-prefixed labels, then a zero."""
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


DNS_A, DNS_MX, DNS_AAAA = 1, 15, 28


class NameServer:
    """A name server of the test's own on UDP port 53 of `address`.

    mx: domain -> [(preference, exchanger name)], or "null" for a null MX;
    hosts: name -> [addresses] (IPv4 or IPv6 text), for A and AAAA queries;
    additional: the MX answer carries the exchangers' addresses too;
    rcode: name -> RCODE given with no records (2 SERVFAIL, 3 NXDOMAIN);
    silent: names whose queries get no answer at all.
    A domain in hosts but not in mx answers MX with no records; a name in
    neither gets NXDOMAIN. `queries` lists (name, type) as they came."""

    def __init__(self, address="127.0.0.53", mx=None, hosts=None, additional=False,
                 rcode=None, silent=()):
        self.mx = {d.lower(): v for d, v in (mx or {}).items()}
        self.hosts = {n.lower(): v for n, v in (hosts or {}).items()}
        self.additional = additional
        self.rcode = {n.lower(): v for n, v in (rcode or {}).items()}
        self.silent = {n.lower() for n in silent}
        self.queries = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def _record(name, rtype, rdata):
        return encode_name(name) + struct.pack(">HHIH", rtype, 1, 3600, len(rdata)) + rdata

    def _addresses(self, name, rtype):
        family = socket.AF_INET6 if rtype == DNS_AAAA else socket.AF_INET
        out = []
        for address in self.hosts.get(name.lower(), []):
            if (":" in address) == (family == socket.AF_INET6):
                out.append(self._record(name, rtype, socket.inet_pton(family, address)))
        return out

    def answer(self, query):
        end = query.index(b"\0", 12)
        labels, at = [], 12
        while query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode())
            at += 1 + query[at]
        name = ".".join(labels).lower()
        rtype = struct.unpack(">H", query[end + 1:end + 3])[0]
        question = query[12:end + 5]
        self.queries.append((name, rtype))
        if name in self.silent:
            return None
        answers, extra, rcode = [], [], 0
        if name in self.rcode:
            rcode = self.rcode[name]
        elif rtype == DNS_MX and name in self.mx:
            if self.mx[name] == "null":
                answers.append(self._record(name, DNS_MX, struct.pack(">H", 0) + b"\0"))
            else:
                for preference, exchanger in self.mx[name]:
                    answers.append(self._record(
                        name, DNS_MX, struct.pack(">H", preference) + encode_name(exchanger)))
                    if self.additional:
                        extra += self._addresses(exchanger, DNS_A)
                        extra += self._addresses(exchanger, DNS_AAAA)
        elif rtype in (DNS_A, DNS_AAAA) and name in self.hosts:
            answers = self._addresses(name, rtype)
        elif name not in self.mx and name not in self.hosts:
            rcode = 3
        header = query[:2] + bytes([0x81, 0x80 | rcode]) + struct.pack(
            ">HHHH", 1, len(answers), 0, len(extra))
        return header + question + b"".join(answers) + b"".join(extra)

    def _run(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            reply = self.answer(query)
            if reply is not None:
                self.sock.sendto(reply, peer)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class ExchangerBase:
    """A test exchanger's listener on port 25 of one address (IPv4 or IPv6):
    a thread accepts each connection in turn and hands it to serve(conn),
    which subclasses write. close() stops the thread and the listener."""

    def __init__(self, address):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, 25))
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            with conn:
                self.serve(conn)

    def serve(self, conn):
        raise NotImplementedError

    @staticmethod
    def lines(conn):
        """The lines from conn, each without its CR LF, until it closes or
        fails (its time-out included)."""
        buffer = b""
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buffer += chunk
                while b"\r\n" in buffer:
                    line, buffer = buffer.split(b"\r\n", 1)
                    yield line
        except OSError:
            return

    def close(self):
        self.running = False
        self.thread.join()
        self.listener.close()


def _unused_host_ids():
    """A uid and a gid (the same number) that no account or group of the
    host has, for a test's own service account."""
    used = set()
    for path in ("/etc/passwd", "/etc/group"):
        with open(path) as f:
            for line in f:
                fields = line.split(":")
                if len(fields) > 2 and fields[2].isdigit():
                    used.add(int(fields[2]))
    for candidate in range(61000, 62000):
        if candidate not in used:
            return candidate, candidate
    raise RuntimeError("no unused id in 61000..61999")


class Result:
    """What one harbor command printed and its exit code."""

    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout.decode("latin-1")
        self.stderr = completed.stderr.decode("latin-1")

    def __repr__(self):
        return "Result(rc=%d, stdout=%r, stderr=%r)" % (self.returncode, self.stdout, self.stderr)


class Harbor:
    def __init__(self, config=None, users=None, hosts=None, hostname=None, resolv_conf=None,
                 env=None, install_dir="inst", account=None):
        self.root = tempfile.mkdtemp(prefix="harbor-e2e-")
        # account: the name of an nss_wrapper account (an unused uid and
        # gid of the host) for [config] user, and a tree it can reach; needs
        # run(host_ids=True). Without it [config] user=root: under
        # `unshare -r` no other account exists to switch to, and no test
        # may let -install make one on the host.
        self.account = None
        if account:
            self.account = (account,) + _unused_host_ids()
            os.chmod(self.root, 0o755)
        self.dir = os.path.join(self.root, install_dir)  # the executable's directory
        self.system_dir = os.path.join(self.root, "system")
        self.exe = os.path.join(self.dir, "harbor")
        self.mail_root = os.path.join(self.dir, "Mail")
        self.spool = os.path.join(self.mail_root, "incoming")
        self.report_dir = os.path.join(self.root, "sanitizer")
        os.makedirs(self.dir)
        os.makedirs(self.system_dir)
        shutil.copy2(binary(), self.exe)
        self.config = {"config": {"domainname": "example.test",
                                  "user": account if account else "root"}}
        for section, keys in (config or {}).items():
            self.config.setdefault(section, {}).update(keys)
        self.write_config()
        cfg = {k.lower(): v for k, v in self.config.get("config", {}).items()}
        self.smtp_port = int(cfg.get("smtpport", 25))
        self.pop3_port = int(cfg.get("pop3port", 110))
        self.users = dict(users or {})
        self.env = self._environment(hosts, hostname, resolv_conf, env or {})
        self._closed = False
        _instances.append(self)

    # --- set-up -----------------------------------------------------------

    def write_config(self, config=None):
        """(Re)writes config.ini from self.config (or the dict given)."""
        if config is not None:
            self.config = config
        lines = []
        for section, keys in self.config.items():
            lines.append("[%s]" % section)
            lines.extend("%s=%s" % (k, v) for k, v in keys.items())
            lines.append("")
        with open(os.path.join(self.dir, "config.ini"), "w") as f:
            f.write("\n".join(lines))

    def _environment(self, hosts, hostname, resolv_conf, extra):
        etc = os.path.join(self.root, "etc")
        pamd = os.path.join(self.root, "pam.d")
        os.makedirs(etc)
        os.makedirs(pamd)
        passwd = ["root:x:0:0:root:/root:/bin/sh",
                  "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"]
        group = ["root:x:0:", "users:x:100:", "nogroup:x:65534:"]
        passdb = []
        for i, (name, password) in enumerate(self.users.items()):
            uid = 1000 + i
            passwd.append("%s:x:%d:100:%s:/home/%s:/bin/sh" % (name, uid, name, name))
            passdb.append("%s:%s:harbor" % (name, password))
        if self.account:
            name, uid, gid = self.account
            passwd.append("%s:x:%d:%d:Harbor:/nonexistent:/usr/sbin/nologin" % (name, uid, gid))
            group.append("%s:x:%d:" % (name, gid))
        self._write(os.path.join(etc, "passwd"), "\n".join(passwd) + "\n")
        self._write(os.path.join(etc, "group"), "\n".join(group) + "\n")
        self._write(os.path.join(etc, "passdb"), "\n".join(passdb) + "\n")
        module = "%s passdb=%s" % (PAM_MATRIX, os.path.join(etc, "passdb"))
        self._write(os.path.join(pamd, "harbor"),
                    "auth required %s\naccount required %s\n" % (module, module))
        resolv = os.path.join(etc, "resolv.conf")
        self._write(resolv, resolv_conf if resolv_conf is not None else "nameserver 127.0.0.1\n")

        env = dict(os.environ)
        env.pop(_IN_NETNS, None)
        env.pop(_OWN_TMP, None)
        env.update({
            "HARBOR_SYSTEM_DIR": self.system_dir,
            "HARBOR_RESOLV_CONF": resolv,
            "LD_PRELOAD": "%s %s" % (PAM_WRAPPER, NSS_WRAPPER),
            "NSS_WRAPPER_PASSWD": os.path.join(etc, "passwd"),
            "NSS_WRAPPER_GROUP": os.path.join(etc, "group"),
            "PAM_WRAPPER": "1",
            "PAM_WRAPPER_SERVICE_DIR": pamd,
        })
        if hosts:
            path = os.path.join(etc, "hosts")
            self._write(path, "\n".join(hosts) + "\n")
            env["NSS_WRAPPER_HOSTS"] = path
        if hostname:
            env["NSS_WRAPPER_HOSTNAME"] = hostname
        if self.account:
            # The account reads the wrappers' files after the drop.
            for path in (etc, pamd):
                os.chmod(path, 0o755)
                for name in os.listdir(path):
                    os.chmod(os.path.join(path, name), 0o644)
        runtime = sanitizer(self.exe)
        if runtime:
            # The sanitizer runtimes refuse dlopen with RTLD_DEEPBIND, which
            # the wrappers use unless told not to (pam_wrapper reads
            # uid_wrapper's name for the switch).
            env["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1"
            env["UID_WRAPPER_DISABLE_DEEPBIND"] = "1"
            # The service's standard streams are /dev/null: reports go to
            # files that close() checks.
            os.makedirs(self.report_dir)
            if self.account:
                os.chmod(self.report_dir, 0o1777)
            report = "log_path=" + os.path.join(self.report_dir, "report")
        if runtime == "asan":
            opts = env.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "verify_asan_link_order=0"
            opts = env.get("UBSAN_OPTIONS", "")
            env["UBSAN_OPTIONS"] = (opts + ":" if opts else "") + report
            env["ASAN_OPTIONS"] += ":" + report
        elif runtime == "tsan":
            env["TSAN_OPTIONS"] = tsan_options(env.get("TSAN_OPTIONS", "")) + ":" + report
        env.update(extra)
        return env

    @staticmethod
    def _write(path, text):
        with open(path, "w") as f:
            f.write(text)

    # --- the command line ------------------------------------------------

    def run(self, *args, timeout=COMMAND_TIMEOUT, preexec_fn=None):
        """Runs the installed harbor with these arguments; a Result."""
        with _launch:
            completed = subprocess.run([self.exe, *args], env=self.env, cwd=self.dir,
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=timeout, preexec_fn=preexec_fn)
        return Result(completed)

    def command(self, switch):
        """Runs one switch and returns what it printed; exit code 0 expected."""
        r = self.run(switch)
        if r.returncode != 0:
            raise AssertionError("harbor %s exited with %d: %r" % (switch, r.returncode, r))
        return r.stdout

    def install(self):
        return self.command("-install")

    def remove(self):
        return self.command("-remove")

    def start(self, wait=True):
        """-start; with wait, also waits until the service reports running."""
        out = self.command("-start")
        if wait:
            self.wait_for_state(RUNNING)
        return out

    def stop(self, wait=True):
        """-stop; with wait, also waits for stopped and the process's end."""
        out = self.command("-stop")
        if wait:
            self.wait_stopped()
        return out

    def pause(self, wait=True):
        out = self.command("-pause")
        if wait:
            self.wait_for_state(PAUSED)
        return out

    def cont(self, wait=True):
        out = self.command("-continue")
        if wait:
            self.wait_for_state(RUNNING)
        return out

    # --- the service control manager's records ----------------------------

    def service_dir(self):
        return os.path.join(self.system_dir, "services", SERVICE_NAME)

    def status(self):
        """The last reported status as a dict of ints (state, controlsAccepted,
        win32ExitCode, serviceExitCode, checkPoint, waitHint, pid), or None."""
        return _parse_record(os.path.join(self.service_dir(), "status"), numeric=True)

    def history(self):
        """Every status reported since the last start, oldest first."""
        text = self.read_text(os.path.join(self.service_dir(), "history"), default="")
        return [_parse_line(line, numeric=True) for line in text.splitlines() if line]

    def state(self):
        s = self.status()
        if not s:
            return None
        if s.get("state") != STOPPED and not _alive(s.get("pid", 0)):
            return STOPPED  # died without a report
        return s.get("state")

    def wait_for_state(self, state, timeout=DEFAULT_TIMEOUT):
        return wait_for(lambda: self.state() == state, timeout,
                        what="state %d (status %r)" % (state, self.status()))

    def wait_stopped(self, timeout=DEFAULT_TIMEOUT):
        self.wait_for_state(STOPPED, timeout)
        pid = (self.status() or {}).get("pid", 0)
        if pid > 0:
            wait_for(lambda: not _alive(pid), timeout, what="service process %d to end" % pid)
        return self.status()

    def event_log(self):
        return self.read_text(os.path.join(self.system_dir, "eventlog", "Application.log"),
                              default="")

    # --- files of the instance -----------------------------------------

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def read_bytes(self, path, default=None):
        try:
            with open(path if os.path.isabs(path) else self.path(path), "rb") as f:
                return f.read()
        except FileNotFoundError:
            if default is None:
                raise
            return default

    def read_text(self, path, default=None):
        data = self.read_bytes(path, None if default is None else default.encode())
        return data.decode("latin-1")

    def listdir(self, path):
        full = path if os.path.isabs(path) else self.path(path)
        try:
            return sorted(os.listdir(full), key=str.lower)
        except FileNotFoundError:
            return []

    def mailbox(self, user):
        """Message files in the user's mailbox directory (beside the
        executable), as a POP3 client sees them: not the hidden partial name
        of a delivery in progress (listdir shows everything)."""
        return [name for name in self.listdir(os.path.join(self.dir, user, "MAILBOX"))
                if not name.startswith(".")]

    def log_lines(self, log):
        """All lines of one daily log directory ("inlog", "outlog", "pop3log")."""
        lines = []
        for name in self.listdir(os.path.join(self.mail_root, log)):
            lines.extend(self.read_text(os.path.join(self.mail_root, log, name)).splitlines())
        return lines

    def config_value(self, key, section="config"):
        """A value of config.ini as harbor left it (case-insensitive names)."""
        current = None
        for raw in self.read_text("config.ini").splitlines():
            line = raw.strip()
            if line.startswith("[") and line.endswith("]"):
                current = line[1:-1].strip().lower()
            elif "=" in line and current == section.lower():
                k, v = line.split("=", 1)
                if k.strip().lower() == key.lower():
                    return v.strip()
        return None

    def wait_for(self, condition, timeout=DEFAULT_TIMEOUT, what="condition"):
        return wait_for(condition, timeout, what=what)

    # --- clients ---------------------------------------------------------

    def smtp(self, port=None, host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
        return smtplib.SMTP(host, port or self.smtp_port, timeout=timeout)

    def pop3(self, port=None, host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
        return poplib.POP3(host, port or self.pop3_port, timeout=timeout)

    def dialogue(self, port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT, source=None):
        """source: the local address to connect from (see add_address)."""
        return Dialogue(host, port, timeout, source)

    # --- the end -----------------------------------------------------------

    def processes(self):
        """Pids of every process running an executable of this instance."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if exe.startswith(self.root + os.sep) and _alive(int(entry)):
                pids.append(int(entry))
        return pids

    def dump(self, out=sys.stderr):
        """Prints the status, the history and the event log, for a failure."""
        print("--- harbor instance %s" % self.root, file=out)
        print("status: %r" % self.status(), file=out)
        for entry in self.history():
            print("history: %r" % entry, file=out)
        print("event log:\n%s" % self.event_log(), file=out)

    def close(self):
        if self._closed:
            return
        self._closed = True
        try:
            s = self.status()
            if s and s.get("state") != STOPPED and _alive(s.get("pid", 0)):
                try:
                    self.run("-stop", timeout=30)
                    wait_for(lambda: not self.processes(), 15, what="harbor to stop")
                except (AssertionError, subprocess.TimeoutExpired):
                    pass
        finally:
            for pid in self.processes():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            for pid in self.processes():
                wait_for(lambda: not _alive(pid), 10, what="process %d to die" % pid)
            remove_stale_pam_dirs()
            reports = self.sanitizer_reports()
            if os.environ.get("HARBOR_E2E_KEEP") != "1":
                shutil.rmtree(self.root, ignore_errors=True)
            else:
                print("kept %s" % self.root, file=sys.stderr)
        if reports:
            raise AssertionError("sanitizer reports from harbor:\n" + "\n".join(reports))

    def sanitizer_reports(self):
        """Texts of the sanitizer reports any harbor process of this instance wrote."""
        return [self.read_text(os.path.join(self.report_dir, name))
                for name in self.listdir(self.report_dir)]

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.dump()
        self.close()


class Dialogue:
    """A raw TCP dialogue: send lines, read exact replies, each read bounded."""

    def __init__(self, host, port, timeout=DEFAULT_TIMEOUT, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.settimeout(timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data.encode("latin-1") if isinstance(data, str) else data)

    def send_line(self, line):
        """Sends the line with CR LF appended."""
        self.send((line.encode("latin-1") if isinstance(line, str) else line) + b"\r\n")

    def _fill(self, what):
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise AssertionError("timed out reading %s; got %r" % (what, self.buffer))
        if not chunk:
            raise EOFError("closed while reading %s; got %r" % (what, self.buffer))
        self.buffer += chunk

    def read_line(self):
        """One line with its CR LF."""
        while b"\r\n" not in self.buffer:
            self._fill("a line")
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line + b"\r\n"

    def read_until(self, marker):
        """Everything up to and including marker (bytes)."""
        while marker not in self.buffer:
            self._fill(repr(marker))
        i = self.buffer.index(marker) + len(marker)
        data, self.buffer = self.buffer[:i], self.buffer[i:]
        return data

    def read_exact(self, n):
        while len(self.buffer) < n:
            self._fill("%d bytes" % n)
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def expect(self, expected):
        """Reads exactly len(expected) bytes and checks them."""
        if isinstance(expected, str):
            expected = expected.encode("latin-1")
        got = self.read_exact(len(expected))
        if got != expected:
            raise AssertionError("expected %r, got %r" % (expected, got))
        return got

    def expect_closed(self):
        """Waits for the peer's close; fails on further bytes or a time-out."""
        while True:
            if self.buffer:
                raise AssertionError("expected close, got %r" % self.buffer)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise AssertionError("timed out waiting for the close")
            except ConnectionResetError:
                return
            if not chunk:
                return
            self.buffer += chunk

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _parse_line(line, numeric):
    record = {}
    for part in line.split():
        if "=" in part:
            k, v = part.split("=", 1)
            record[k] = _number(v) if numeric else v
    return record


def _parse_record(path, numeric):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    record = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            record[k.strip()] = _number(v.strip()) if numeric else v.strip()
    return record


def _number(text):
    try:
        return int(text, 0)
    except ValueError:
        return text


def sanitizer(exe):
    """"asan", "tsan" or None: the sanitizer runtime the executable links."""
    try:
        out = subprocess.run(["ldd", exe], capture_output=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    if b"libtsan" in out:
        return "tsan"
    if b"asan" in out:
        return "asan"
    return None


TSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tsan.supp")


def tsan_options(options):
    """options with the suppressions of the third-party wrappers added."""
    if "suppressions=" in options:
        return options
    return (options + ":" if options else "") + "suppressions=" + os.path.abspath(TSAN_SUPPRESSIONS)


@atexit.register
def _close_all():
    for h in list(_instances):
        h.close()
