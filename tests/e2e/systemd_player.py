"""Plays systemd's part for a service process, where no systemd runs:
a notification socket ($NOTIFY_SOCKET, an abstract name), a journal
stream on standard output and error ($JOURNAL_STREAM), SIGHUP for a reload
and SIGTERM for a stop, as the unit file says.

    unit = systemd_player.read_unit("packaging/harbor.service")
    svc = systemd_player.Service(unit.exec_start(), env)
    svc.wait_notification("READY=1")
    svc.reload(); svc.stop()            # the exit code
    svc.notifications, svc.journal_lines()

Every wait is bounded; close() kills what is still running.
"""

import os
import select
import shlex
import signal
import socket
import subprocess
import threading
import time

TIMEOUT = 30.0


class Unit:
    """A unit file's [Service] settings: key -> list of values, in order."""

    def __init__(self, sections):
        self.sections = sections

    def get(self, key, section="Service"):
        return self.sections.get(section, {}).get(key, [])

    def exec_start(self):
        """ExecStart as an argv (without systemd's prefixes such as '-')."""
        (line,) = self.get("ExecStart")
        return shlex.split(line.lstrip("-@:+!"))

    def environment(self):
        env = {}
        for line in self.get("Environment"):
            for word in shlex.split(line):
                key, _, value = word.partition("=")
                env[key] = value
        return env


def read_unit(path):
    sections = {}
    current = None
    with open(path) as f:
        lines = f.read().replace("\\\n", " ").splitlines()
    for raw in lines:
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key.strip(), []).append(value.strip())
    return Unit(sections)


class Service:
    def __init__(self, argv, env, cwd="/"):
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        name = "harbor-test-notify-%d-%d" % (os.getpid(), id(self))
        self.notify.bind("\0" + name)
        self.journal, child_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        st = os.fstat(child_end.fileno())
        env = dict(env)
        env.pop("HARBOR_SCM_SERVICE", None)
        env["NOTIFY_SOCKET"] = "@" + name
        env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        self.notifications = []  # each datagram as text
        self._journal = b""
        self._lock = threading.Lock()
        self.process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=child_end.fileno(), stderr=child_end.fileno(),
                                        start_new_session=True)
        child_end.close()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        """Until the journal stream's end (the process and whatever inherited
        its standard streams are gone), then what is left in the
        notification socket: every datagram sent before the end is read."""
        while True:
            ready, _, _ = select.select([self.notify, self.journal], [], [], 0.1)
            if self.notify in ready:
                self._take_notification()
            if self.journal in ready:
                data = self.journal.recv(65536)
                if not data:
                    break
                with self._lock:
                    self._journal += data
        self.notify.setblocking(False)
        while self._take_notification():
            pass

    def _take_notification(self):
        try:
            data = self.notify.recv(65536)
        except BlockingIOError:
            return False
        with self._lock:
            self.notifications.append(data.decode("utf-8", "replace"))
        return True

    def snapshot(self):
        with self._lock:
            return list(self.notifications)

    def wait_notification(self, line, after=0, timeout=TIMEOUT):
        """Waits for a datagram past index `after` holding the line; its index."""
        deadline = time.monotonic() + timeout
        while True:
            seen = self.snapshot()
            for i in range(after, len(seen)):
                if line in seen[i].split("\n"):
                    return i
            if time.monotonic() >= deadline:
                raise AssertionError("no %r after #%d in %r" % (line, after, seen))
            if not self._reader.is_alive() and len(seen) == len(self.snapshot()):
                raise AssertionError("exited %r without %r after #%d in %r"
                                     % (self.process.poll(), line, after, seen))
            time.sleep(0.02)

    def journal_lines(self):
        with self._lock:
            return self._journal.decode("utf-8", "replace").splitlines()

    def wait_journal(self, predicate, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            lines = [line for line in self.journal_lines() if predicate(line)]
            if lines:
                return lines
            if time.monotonic() >= deadline:
                raise AssertionError("no such journal line in %r" % self.journal_lines())
            time.sleep(0.02)

    def reload(self):
        self.process.send_signal(signal.SIGHUP)

    def stop(self, timeout=TIMEOUT):
        """SIGTERM, as systemctl stop sends it; the exit code."""
        self.process.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def wait(self, timeout=TIMEOUT):
        code = self.process.wait(timeout)
        # What the process sent before it ended is read before this returns.
        self._reader.join(timeout)
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(TIMEOUT)
        self._reader.join(TIMEOUT)
        self.notify.close()
        self.journal.close()
