"""-install and the start where only root is mapped (`unshare -r`, the
harness's usual namespace): an account named by [config] user that does
not exist is never made there (useradd would write the host's files for
an id the namespace cannot use), and the start refuses to run as root in
its place."""

import hashlib
import socket
import unittest

import harness


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class RootOnlyNamespace(unittest.TestCase):
    def test_no_account_is_made_and_the_start_refuses(self):
        before = {path: digest(path) for path in ("/etc/passwd", "/etc/group")}
        h = harness.instance(self, config={"config": {"user": "harbor"}})
        self.assertEqual(h.install(),
                         "Harbor Created\nThe account harbor ([config] user) does not exist, "
                         "and is not made here: this user namespace does not map the host's "
                         "ids\n")
        self.assertEqual({path: digest(path) for path in before}, before)
        h.start(wait=False)
        h.wait_stopped()
        self.assertEqual(h.status()["win32ExitCode"], 1317)
        self.assertIn('ERROR The account "harbor" named by [config] user does not exist',
                      h.event_log())
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", 25), timeout=5)


if __name__ == "__main__":
    harness.run()
