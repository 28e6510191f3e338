"""The Debian package end to end, installed on this machine's own system
inside a private mount namespace: overlays over /usr, /etc and /var take
every write (dpkg's database included) and /run is a tmpfs, so nothing
outside the namespace changes. The maintainer scripts run for real; the
systemd they talk to is this test: stand-ins for deb-systemd-invoke and
systemctl hand each start, restart and stop to it, and it runs the unit's
own ExecStart as systemd would (systemd_player). deb-systemd-helper is the
real one. Needs real root (an overlay with redirect_dir, which dpkg's
renames need, is refused in a user namespace): CI runs as root.

Round trip: install with apt, as an administrator would (settings file made
from /etc/mailname, the account harbor made in the private /etc and the tree
handed to it, unit enabled, service started and ready, running as that
account), systemd-analyze verify of the installed unit, a message sent and
read, an upgrade (the service restarted on the new program, the settings and
the mail kept), remove (the service stopped first, the program gone, every file
of mail and settings kept) and purge (only the settings file and the account
go; the mailbox and the logs stay)."""

import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

import harness
import systemd_player

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = "/var/lib/harbor"
UNIT = "/lib/systemd/system/harbor.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/harbor.service"
INVOKE_SOCKET = "/run/harbor-test-systemd.sock"
MESSAGE = "Subject: packaged\r\n\r\nfrom the package %d\r\n"

# systemctl's offline work (deb-systemd-helper's "preset" with --root) goes
# to the real program; what needs a running systemd comes to the test.
STAND_IN = """#!%s
# Stand-in for %s in the package test: hands the request to the test.
import os, socket, sys
REAL = %r
if REAL and not set(sys.argv[1:]) & {"daemon-reload", "start", "stop", "restart", "reload"}:
    os.execv(REAL, [REAL] + sys.argv[1:])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(120)
s.connect(%r)
s.sendall((%r + " " + " ".join(sys.argv[1:]) + "\\n").encode())
sys.exit(0 if s.recv(64).startswith(b"ok") else 1)
"""


def mount_private_system(scratch):
    """Overlays over /usr, /etc and /var and a tmpfs on /run; each checked
    to be in place before anything is written there."""
    for top in ("/usr", "/etc", "/var"):
        upper = os.path.join(scratch, "overlay" + top, "upper")
        work = os.path.join(scratch, "overlay" + top, "work")
        os.makedirs(upper)
        os.makedirs(work)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s,upperdir=%s,workdir=%s,redirect_dir=on" % (top, upper, work),
                        top], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    with open("/proc/self/mountinfo") as f:
        mounts = {}
        for line in f:
            fields = line.split()
            mounts[fields[4]] = fields[fields.index("-") + 1]
    for top, kind in (("/usr", "overlay"), ("/etc", "overlay"), ("/var", "overlay"),
                      ("/run", "tmpfs")):
        if mounts.get(top) != kind:
            raise RuntimeError("%s is not a private %s: refusing to install" % (top, kind))


class StandInSystemd:
    """Takes the stand-ins' requests and acts on the unit as systemd would."""

    def __init__(self, env):
        self.env = env
        self.requests = []
        self.service = None
        self.failure = None
        # What the maintainer scripts take as the sign that systemd runs.
        os.makedirs("/run/systemd/system")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(INVOKE_SOCKET)
        self.listener.listen(4)
        self.listener.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        for tool in ("deb-systemd-invoke", "systemctl"):
            path = "/usr/bin/" + tool
            real = ""
            if tool == "systemctl" and os.path.exists(path):
                real = path + ".real"
                shutil.copy2(path, real)
            with open(path, "w") as f:
                f.write(STAND_IN % (sys.executable, tool, real, INVOKE_SOCKET, tool))
            os.chmod(path, 0o755)

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(120)
                request = conn.recv(4096).decode().strip()
                try:
                    self.act(request)
                    conn.sendall(b"ok\n")
                except Exception as e:  # noqa: BLE001 - reported by the test
                    self.failure = "%s: %r" % (request, e)
                    conn.sendall(b"failed\n")

    def act(self, request):
        words = request.split()
        if words[0] == "systemctl":
            if "daemon-reload" not in words:
                raise AssertionError("unexpected systemctl call: " + request)
            return
        self.requests.append(" ".join(words[1:]))
        action, unit = words[1], words[-1]
        if unit != "harbor.service":
            raise AssertionError("a request for another unit: " + request)
        if action in ("stop", "restart"):
            self.stop()
        if action in ("start", "restart"):
            self.start()

    def start(self):
        share_service_account(self.env)
        unit = systemd_player.read_unit(UNIT)
        env = dict(self.env, **unit.environment())
        self.service = systemd_player.Service(unit.exec_start(), env, cwd="/")
        self.service.wait_notification("READY=1")

    def stop(self):
        if self.service is not None:
            code = self.service.stop()
            self.service.close()
            self.service = None
            if code != 0:
                raise AssertionError("the service stopped with %d" % code)

    def close(self):
        self.running = False
        self.thread.join()
        if self.service is not None:
            self.service.close()
        self.listener.close()


def share_service_account(env):
    """The account the package made (in the private /etc) added to the
    nss_wrapper files the service reads its accounts from, and those files
    made readable to it once it has dropped root."""
    for system, wrapper in (("/etc/passwd", env["NSS_WRAPPER_PASSWD"]),
                            ("/etc/group", env["NSS_WRAPPER_GROUP"])):
        with open(system) as f:
            made = [line for line in f if line.startswith("harbor:")]
        with open(wrapper) as f:
            known = f.read()
        with open(wrapper, "a") as f:
            f.writelines(line for line in made if line not in known)
    etc = os.path.dirname(env["NSS_WRAPPER_PASSWD"])
    for path in (os.path.dirname(etc), etc):
        os.chmod(path, 0o755)
    for name in os.listdir(etc):
        os.chmod(os.path.join(etc, name), 0o644)


def tree(top):
    """Every file below top: relative path -> contents."""
    files = {}
    for base, _, names in os.walk(top):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, top)] = f.read()
    return files


@unittest.skipUnless(os.geteuid() == 0, "installing a package needs real root")
@unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps"),
                     "dpkg-dev is not installed")
class DebianPackage(unittest.TestCase):
    def dpkg(self, *args):
        run = subprocess.run(["dpkg", *args], capture_output=True, text=True, timeout=300,
                             env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIsNone(self.systemd.failure)
        return run.stdout + run.stderr

    def apt_install(self, deb):
        # As an administrator installs a downloaded package: apt resolves its
        # dependencies from what is installed, so nothing is downloaded.
        run = subprocess.run(["apt-get", "install", "-y", os.path.abspath(deb)],
                             capture_output=True, text=True, timeout=300,
                             env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIsNone(self.systemd.failure)
        return run.stdout + run.stderr

    def package_state(self):
        run = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", "harbor"],
                             capture_output=True, text=True, timeout=60)
        return run.stdout if run.returncode == 0 else "unknown"

    def send_and_read(self, h, n):
        with h.smtp() as s:
            s.sendmail("bob@elsewhere.test", ["alice@example.test"], MESSAGE % n)
        h.wait_for(lambda: len(h.mailbox("alice")) >= n, what="message %d in the mailbox" % n)
        p = h.pop3()
        p.user("alice")
        p.pass_("secret")
        texts = [b"\n".join(p.retr(i)[1]) for i in range(1, n + 1)]
        p.quit()
        for i in range(1, n + 1):
            self.assertIn(b"from the package %d" % i, b"\n".join(texts))

    def test_install_serve_upgrade_remove_purge(self):
        scratch = tempfile.mkdtemp(prefix="harbor-deb-")
        binary_dir = os.environ.get("HARBOR_BINARY_DIR", os.path.dirname(harness.binary()))
        debs = {}
        for version in ("0.1.0", "0.1.1"):
            run = subprocess.run(["bash", os.path.join(ROOT, "scripts", "deb.sh"),
                                  "--binary", harness.binary(),
                                  "--man", os.path.join(binary_dir, "man"),
                                  "--version", version, "--out", os.path.join(scratch, version)],
                                 capture_output=True, text=True, timeout=300)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            debs[version] = run.stdout.strip().splitlines()[-1]

        mount_private_system(scratch)
        h = harness.instance(self, users={"alice": "secret"})
        # The service as the package runs it: its own system directory.
        env = dict(h.env)
        env.pop("HARBOR_SYSTEM_DIR")
        self.systemd = StandInSystemd(env)
        self.addCleanup(self.systemd.close)
        h.dir = DATA  # mailbox() and log_lines() read the package's tree
        h.mail_root = os.path.join(DATA, "Mail")
        with open("/etc/mailname", "w") as f:
            f.write("example.test\n")

        # Install: settings from the package's default and /etc/mailname,
        # the unit enabled and started.
        self.apt_install(debs["0.1.0"])
        self.assertEqual(self.systemd.requests, ["start harbor.service"])
        self.assertEqual(self.package_state(), "installed")
        self.assertEqual(os.readlink(WANTS), UNIT)
        self.assertEqual(os.path.realpath("/usr/sbin/harbor"), DATA + "/harbor")
        with open(DATA + "/config.ini") as f:
            self.assertIn("\ndomainname=example.test\n", f.read())
        # The account made, the tree handed to it, the program root's.
        account = pwd.getpwnam("harbor")
        self.assertEqual(account.pw_gecos.split(",")[0],
                         "Harbor mail server (made by the harbor package)")
        self.assertEqual(os.stat(DATA + "/config.ini").st_uid, account.pw_uid)
        top = os.stat(DATA)
        self.assertEqual((top.st_uid, top.st_gid, stat.S_IMODE(top.st_mode)),
                         (0, account.pw_gid, 0o1775))
        self.assertEqual(os.stat(DATA + "/harbor").st_uid, 0)
        pid = self.systemd.service.process.pid
        with open("/proc/%d/status" % pid) as f:
            self.assertIn("Uid:\t%d\t%d\t%d\t%d\n" % ((account.pw_uid,) * 4), f.read())
        if shutil.which("systemd-analyze"):
            run = subprocess.run(["systemd-analyze", "verify", UNIT], capture_output=True,
                                 text=True, timeout=120)
            self.assertEqual((run.returncode, run.stderr), (0, ""))
        run = subprocess.run(["man", "-P", "cat", "harbor.ini"], capture_output=True, text=True,
                             timeout=60, env=dict(os.environ, MANWIDTH="80"))
        self.assertIn("maxconnectionsperip", run.stdout, run.stderr)
        self.send_and_read(h, 1)
        with open(DATA + "/config.ini", "a") as f:
            f.write("; the administrator's own line\n")
        first = self.systemd.service.process.pid

        # Upgrade: the new program restarted, the settings and the mail kept.
        self.dpkg("-i", debs["0.1.1"])
        self.assertEqual(self.systemd.requests[-1], "restart harbor.service")
        self.assertNotEqual(self.systemd.service.process.pid, first)
        with open(DATA + "/config.ini") as f:
            text = f.read()
        self.assertIn("\ndomainname=example.test\n", text)
        self.assertIn("; the administrator's own line\n", text)
        self.send_and_read(h, 2)

        # Remove: stopped first, the program gone, every other file kept.
        # The mailbox file comes before the spool lets the message go: wait
        # for that too, so the snapshot holds what stays.
        spool = os.path.join(DATA, "Mail", "incoming")
        h.wait_for(lambda: not os.listdir(spool), what="an empty spool")
        kept = {path: data for path, data in tree(DATA).items() if path != "harbor"}
        self.assertIn("config.ini", kept)
        self.assertTrue(any(p.startswith("alice/MAILBOX/") for p in kept), sorted(kept))
        self.dpkg("-r", "harbor")
        self.assertEqual(self.systemd.requests[-1], "stop harbor.service")
        self.assertIsNone(self.systemd.service)
        for gone in (DATA + "/harbor", "/usr/sbin/harbor", UNIT):
            self.assertFalse(os.path.lexists(gone), gone)
        after_remove = tree(DATA)
        for path, data in kept.items():
            if not path.startswith("Mail/") or "log/" not in path:
                self.assertEqual(after_remove.get(path), data, path)
        self.assertEqual(self.package_state(), "config-files")

        # Purge: only the settings file (and its lock) goes.
        output = self.dpkg("-P", "harbor")
        self.assertIn("were kept", output)
        after_purge = tree(DATA)
        self.assertEqual(sorted(after_purge),
                         sorted(p for p in after_remove if p not in ("config.ini",
                                                                     "config.ini.lock")))
        for path, data in after_purge.items():
            self.assertEqual(data, after_remove[path], path)
        self.assertFalse(os.path.lexists(WANTS))
        self.assertEqual(self.package_state(), "unknown")
        with self.assertRaises(KeyError):
            pwd.getpwnam("harbor")


if __name__ == "__main__":
    harness.run(user_namespace=False)
