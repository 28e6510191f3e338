"""Accept latency of the run loop with the other port idle: the time from
connect() to the server's first action on the connection (the greeting),
over sequential connections on loopback, in a private network namespace.

    HARBOR_BINARY=build/harbor python3 bench/accept_latency.py [connections]

Prints p50, p99 and the worst case for port 25 and for port 110.
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

READ_TIMEOUT = 10.0  # seconds; a bound, not a measurement


def first_action_ms(port):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=READ_TIMEOUT) as s:
        s.recv(1)  # the greeting's first byte, or the close
        elapsed = time.perf_counter() - start
        s.sendall(b"QUIT\r\n")
    return elapsed * 1000.0


def percentile(sorted_values, p):
    index = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[index]


def main():
    harness.enter_namespace()
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    with harness.Harbor(users={"bench": "bench"}) as h:
        h.install()
        h.start()
        for name, port in (("SMTP", h.smtp_port), ("POP3", h.pop3_port)):
            for _ in range(20):  # warm-up
                first_action_ms(port)
            samples = sorted(first_action_ms(port) for _ in range(count))
            print("%s port %d, %d sequential connections: p50 %.3f ms, p99 %.3f ms, max %.3f ms"
                  % (name, port, count, percentile(samples, 50), percentile(samples, 99),
                     samples[-1]))
        h.stop()


if __name__ == "__main__":
    main()
