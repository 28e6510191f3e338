#!/usr/bin/env python3
"""POP3 login + STAT latency on one mailbox, one login after another.

    pop3_growth.py --port 110 --user big --password P --logins 50 [--expect N]

Each login connects, reads the greeting, sends USER and PASS, then STAT,
and is timed from the connect to STAT's reply; then QUIT. One login first,
not timed, warms the server (page cache, and a peer's index). Prints one
line: count=N p50_ms=... p99_ms=... max_ms=... messages=M (M from STAT).
With --expect, a STAT that counts otherwise fails the run (exit 1).
"""
import argparse
import socket
import statistics
import sys
import time


def read_line(sock, buffer, deadline):
    while b"\r\n" not in buffer:
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        buffer += chunk
    line, _, rest = buffer.partition(b"\r\n")
    return line, rest


def login_and_stat(args):
    deadline = time.monotonic() + args.timeout
    start = time.perf_counter()
    with socket.create_connection((args.host, args.port), timeout=args.timeout) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buffer = b""
        line, buffer = read_line(sock, buffer, deadline)
        for command in (b"USER " + args.user.encode(), b"PASS " + args.password.encode()):
            sock.sendall(command + b"\r\n")
            line, buffer = read_line(sock, buffer, deadline)
            if not line.startswith(b"+OK"):
                raise RuntimeError("refused: %r" % line)
        sock.sendall(b"STAT\r\n")
        line, buffer = read_line(sock, buffer, deadline)
        elapsed = time.perf_counter() - start
        if not line.startswith(b"+OK"):
            raise RuntimeError("STAT refused: %r" % line)
        sock.sendall(b"QUIT\r\n")
        read_line(sock, buffer, deadline)
    return elapsed * 1000.0, int(line.split()[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=110)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--logins", type=int, default=50)
    parser.add_argument("--expect", type=int)
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    _, messages = login_and_stat(args)
    times = []
    for _ in range(args.logins):
        ms, messages = login_and_stat(args)
        times.append(ms)
    if args.expect is not None and messages != args.expect:
        print("STAT counted %d, expected %d" % (messages, args.expect), file=sys.stderr)
        return 1
    times.sort()
    p99 = times[min(len(times) - 1, int(round(0.99 * (len(times) - 1))))]
    print("count=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f messages=%d" %
          (len(times), statistics.median(times), p99, times[-1], messages))
    return 0


if __name__ == "__main__":
    sys.exit(main())
