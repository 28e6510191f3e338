#!/usr/bin/env python3
"""DKIM signing side by side: Harbor's signer (bench/dkim_sign) and dkimpy
(Debian's python3-dkim, the verifier of the tests) sign the same two
messages, a 4 KB one and a 10 MB one, with RSA 2048 and Ed25519, for a few
seconds each; prints messages per second of both and their ratio.

    bench/dkim_bench.py [--build DIR] [--seconds S] [--only harbor|peers]

--only prints one side as "case value" lines, for bench/compare.sh."""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_PYTHON = "/usr/bin/python3"  # Debian's, whose python3-dkim is imported

PEER = r"""
import sys, time, dkim
from cryptography.hazmat.primitives.asymmetric import ed25519, rsa
from cryptography.hazmat.primitives import serialization
directory, seconds = sys.argv[1], float(sys.argv[2])
for name in ("rsa", "ed25519"):
    if name == "rsa":
        k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pem = k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                              serialization.NoEncryption())
    else:
        k = ed25519.Ed25519PrivateKey.generate()
        pem = __import__("base64").b64encode(k.private_bytes(
            serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption()))
    for size in ("small", "large"):
        with open("%s/%s.eml" % (directory, size), "rb") as f:
            message = f.read()[:-3]  # the stored end line is no part of it
        start, count = time.monotonic(), 0
        while True:
            dkim.sign(message, b"bench", b"example.test", pem,
                      canonicalize=(b"relaxed", b"relaxed"),
                      signature_algorithm=b"rsa-sha256" if name == "rsa" else b"ed25519-sha256",
                      include_headers=[b"from", b"to", b"subject", b"date", b"message-id"])
            count += 1
            elapsed = time.monotonic() - start
            if elapsed >= seconds:
                break
        print("dkim.%s.%s=%.1f" % (name, size, count / elapsed))
"""

LABELS = [("dkim.rsa.small", "DKIM sign, rsa-sha256, 4 KB message"),
          ("dkim.rsa.large", "DKIM sign, rsa-sha256, 10 MB message"),
          ("dkim.ed25519.small", "DKIM sign, ed25519-sha256, 4 KB message"),
          ("dkim.ed25519.large", "DKIM sign, ed25519-sha256, 10 MB message")]


def messages(directory):
    header = ("From: Alice <alice@example.test>\r\nTo: bob@example.net\r\n"
              "Subject: a benchmark\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
              "Message-ID: <bench@example.test>\r\n\r\n")
    line = "The quick brown fox jumps over the lazy dog, again and again.  \r\n"
    for name, size in (("small", 4 * 1024), ("large", 10 * 1024 * 1024)):
        body = line * (size // len(line))
        with open(os.path.join(directory, name + ".eml"), "wb") as f:
            f.write((header + body + ".\r\n").encode())


def figures(command):
    out = subprocess.run(command, capture_output=True, text=True, check=True, timeout=600).stdout
    return dict(line.split("=", 1) for line in out.split())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--seconds", default="2")
    parser.add_argument("--only", choices=("harbor", "peers"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        messages(directory)
        harbor = peer = {}
        if args.only != "peers":
            harbor = figures([os.path.join(args.build, "bench", "dkim_sign"), directory,
                              args.seconds])
        if args.only != "harbor":
            peer = figures([PEER_PYTHON, "-c", PEER, directory, args.seconds])
    if args.only:
        for case, value in (harbor or peer).items():
            print(case, value)
        return
    width = max(len(label) for _, label in LABELS)
    print("%-*s  %-6s %10s %10s %8s" % (width, "case", "unit", "Harbor", "dkimpy", "ratio"))
    for case, label in LABELS:
        h, p = float(harbor[case]), float(peer[case])
        print("%-*s  %-6s %10.1f %10.1f %7.1fx" % (width, label, "msg/s", h, p, h / p))


if __name__ == "__main__":
    sys.exit(main())
