#!/usr/bin/env python3
"""A start with a backlog in the spool: time to the first delivered file and
the rate at which the backlog drains.

    restart_backlog.py fill --spool DIR --first K --count N --users U \\
        --rcpt-format 'user%d@example.com' [--size S]
        Writes N messages of local mail (K, K+1, ...) straight into a stopped
        Harbor's spool, in its format: the body "B%010d.MSG", then the
        envelope "B%010d.RCP" (Message-ID, Return-path, one Recipient),
        recipients spread over the U users.

    restart_backlog.py time --dirs D1,D2,... --count N -- START-COMMAND...
        Runs the command that starts the server, and times from just before
        it to the first file in any of the mailbox directories and to N
        files in all. Prints: first_ms=... drain_s=... rate=... (messages
        per second from the first delivered file to the last).

    restart_backlog.py live --spool DIR --first K --count N ... --dirs ...
        The steady-state rate beside it: the same messages put into a
        running server's spool (bodies first, then each envelope by rename,
        as the intake does), timed from the first envelope to N files.
"""
import argparse
import os
import subprocess
import sys
import time

HOST = "example.com"


def message(number, rcpt, size):
    head = ("Received: from bench by %s\r\nFrom: <bench@client.example>\r\nTo: <%s>\r\n"
            "Subject: backlog %d\r\n\r\n" % (HOST, rcpt, number))
    line = "x" * 70 + "\r\n"
    body = line * max(1, (size - len(head)) // len(line))
    return (head + body + ".\r\n").encode()


def envelope(number, rcpt):
    return ("Message-ID: <B%010d@%s>\r\nReturn-path: bench@client.example\r\n"
            "Recipient: %s\r\n" % (number, HOST, rcpt)).encode()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def fill(args, rename_envelopes=False):
    pending = []
    for i in range(args.count):
        number = args.first + i
        rcpt = args.rcpt_format % (i % args.users + 1)
        write(os.path.join(args.spool, "B%010d.MSG" % number), message(number, rcpt, args.size))
        final = os.path.join(args.spool, "B%010d.RCP" % number)
        if rename_envelopes:
            temporary = os.path.join(args.spool, "B%010d.tmp" % number)
            write(temporary, envelope(number, rcpt))
            pending.append((temporary, final))
        else:
            write(final, envelope(number, rcpt))
    os.sync()
    return pending


def count_files(dirs):
    total = 0
    for d in dirs:
        try:
            with os.scandir(d) as it:
                total += sum(1 for e in it if not e.name.startswith("."))
        except FileNotFoundError:
            pass
    return total


def watch(dirs, count, started, timeout):
    first = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        n = count_files(dirs)
        now = time.monotonic()
        if n > 0 and first is None:
            first = now
        if n >= count:
            return first, now
        # Fine-grained until the first file, then coarser: a listing of a
        # large mailbox is not free.
        time.sleep(0.002 if first is None else 0.05)
    raise TimeoutError("%d of %d delivered" % (count_files(dirs), count))


def report(started, first, last, count):
    drain = last - started
    rate = (count - 1) / (last - first) if last > first else 0.0
    print("first_ms=%.1f drain_s=%.2f rate=%.1f" % ((first - started) * 1000, drain, rate))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["fill", "time", "live"])
    parser.add_argument("--spool")
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--users", type=int, default=4)
    parser.add_argument("--rcpt-format", default="user%d@" + HOST)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--dirs")
    parser.add_argument("--timeout", type=float, default=900)
    argv = sys.argv[1:]
    command = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    args.command = command
    if args.mode == "fill":
        fill(args)
        return 0
    dirs = args.dirs.split(",")
    if args.mode == "time":
        started = time.monotonic()
        starter = subprocess.Popen(args.command)
        first, last = watch(dirs, args.count, started, args.timeout)
        if starter.wait() != 0:
            print("the start command failed", file=sys.stderr)
            return 1
        report(started, first, last, args.count)
        return 0
    pending = fill(args, rename_envelopes=True)
    started = time.monotonic()
    for temporary, final in pending:
        os.rename(temporary, final)
    first, last = watch(dirs, args.count, started, args.timeout)
    report(started, first, last, args.count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
