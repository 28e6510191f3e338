"""IPv6 clients counted by their /64 through the real binary: the cap per
client holds across two addresses of one /64, a neighbouring /64 is another
client, a slot that ends goes back to its /64, and the log still names each
client's whole address."""

import socket
import subprocess
import unittest

import harness

DOMAIN = "example.test"
USERS = {"alice": "alice-pw"}
SMTP_GREETING = b"220 Harbor Gate Version 2.6 (R.K) Ready\r\n"
SMTP_REFUSAL = b"421 NG\r\n"
ONE = ["2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:2:ffff::c"]  # one /64
NEIGHBOUR = "2001:db8:1:3::a"


def add_ipv6(address):
    """An IPv6 address of its own on lo, usable at once (no duplicate check)."""
    subprocess.run(["ip", "-6", "addr", "add", address + "/128", "dev", "lo", "nodad"],
                   check=True)


def connect(source, port=25, timeout=harness.DEFAULT_TIMEOUT):
    s = socket.socket(socket.AF_INET6)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("::1", port))
    return s


def first_line(s):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = s.recv(256)
        if not chunk:
            break
        data += chunk
    return data


class CountedByTheirSlash64(unittest.TestCase):
    def test_the_cap_per_client_holds_across_one_slash64(self):
        for address in ONE + [NEIGHBOUR]:
            add_ipv6(address)
        h = harness.instance(self, users=USERS,
                             config={"config": {"domainname": DOMAIN,
                                                "maxconnectionsperip": "2"}})
        h.install()
        h.start()
        held = {}
        self.addCleanup(lambda: [s.close() for s in held.values()])
        for source, admitted in [(ONE[0], True), (ONE[1], True),
                                 (ONE[2], False),  # a third address of the /64
                                 (NEIGHBOUR, True)]:
            with self.subTest(source=source):
                s = connect(source)
                if admitted:
                    self.assertEqual(first_line(s), SMTP_GREETING)
                    held[source] = s
                else:
                    self.assertEqual(first_line(s), SMTP_REFUSAL)
                    s.close()

        # One of the /64 ends: its place goes back to the /64, so another
        # of its addresses gets in (once the ended thread has let go).
        first = held.pop(ONE[0])
        first.sendall(b"QUIT\r\n")
        self.assertEqual(first_line(first), b"221 OK\r\n")
        first.close()

        def admitted_again():
            s = connect(ONE[2])
            if first_line(s) == SMTP_GREETING:
                held[ONE[2]] = s
                return True
            s.close()
            return False
        h.wait_for(admitted_again, what="the /64 admitted once one of it has ended")

        # The log names the client's own address, not its /64.
        lines = h.wait_for(lambda: [l for l in h.log_lines("inlog") if " %s " % ONE[0] in l],
                           what="the inbound log line of " + ONE[0])
        self.assertEqual(len(lines), 1, lines)


if __name__ == "__main__":
    harness.run()
