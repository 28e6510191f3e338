#!/usr/bin/env python3
"""Delivery end to end: installs the built harbor with the e2e harness in a
private network namespace, then runs delivery_load against it, closed loop
(each client waits for its delivery) and open loop (back to back).

    HARBOR_BINARY=build/harbor python3 bench/delivery_bench.py [--messages N]

delivery_load is looked for beside the harbor binary in bench/ (the CMake
build puts it there) or given with DELIVERY_LOAD.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

DOMAIN = "example.test"
CLIENTS = 10


def load_program():
    path = os.environ.get("DELIVERY_LOAD")
    if not path:
        path = os.path.join(os.path.dirname(harness.binary()), "bench", "delivery_load")
    if not os.path.exists(path):
        sys.exit("delivery_load not found (set DELIVERY_LOAD)")
    return path


def run_case(program, messages, size, closed):
    users = ["load%d" % i for i in range(CLIENTS)]
    h = harness.Harbor(users={u: "pw" for u in users}, config={"config": {"domainname": DOMAIN}})
    try:
        h.install()
        h.start()
        for u in users:
            os.makedirs(h.path(u, "MAILBOX"), mode=0o700, exist_ok=True)
        args = [program, "--home", h.dir, "--domain", DOMAIN, "--users", ",".join(users),
                "--port", str(h.smtp_port), "--messages", str(messages), "--size", str(size)]
        if closed:
            args.append("--closed")
        out = subprocess.run(args, capture_output=True, text=True, timeout=600)
        sys.stdout.write(out.stdout)
        sys.stderr.write(out.stderr)
        h.stop()
        return out.returncode
    finally:
        h.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=200, help="per client")
    parser.add_argument("--size", type=int, default=4096)
    options = parser.parse_args()
    harness.enter_namespace()
    program = load_program()
    rc = 0
    for closed in (True, False):
        rc |= run_case(program, options.messages, options.size, closed)
        print()
    return rc


if __name__ == "__main__":
    sys.exit(main())
