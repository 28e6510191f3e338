"""A name server for the relay benchmarks (compare.sh): every MX query for
a domain of the table gets "mx.<domain>" with its A record in the
additional section, an A query for that name the address; anything else a
name error. Runs until killed.

    python3 bench/bench_dns.py LISTEN_ADDRESS DOMAIN=ADDRESS...
"""

import socket
import struct
import sys


def encode_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def a_record(name, address):
    return encode_name(name) + struct.pack(">HHIH", 1, 1, 3600, 4) + socket.inet_aton(address)


def answer(query, table):
    end = query.index(b"\0", 12) + 5
    question = query[12:end]
    labels, at = [], 0
    while question[at]:
        labels.append(question[at + 1:at + 1 + question[at]].decode().lower())
        at += 1 + question[at]
    name = ".".join(labels)
    qtype = struct.unpack(">H", question[-4:-2])[0]
    answers, additional = [], []
    if qtype == 15 and name in table:
        rdata = struct.pack(">H", 10) + encode_name("mx." + name)
        answers.append(b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 3600, len(rdata)) + rdata)
        additional.append(a_record("mx." + name, table[name]))
    elif name.startswith("mx.") and name[3:] in table:
        if qtype == 1:
            answers.append(a_record(name, table[name[3:]]))
    else:
        return query[:2] + b"\x81\x83" + struct.pack(">HHHH", 1, 0, 0, 0) + question
    header = query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, len(answers), 0, len(additional))
    return header + question + b"".join(answers) + b"".join(additional)


def main():
    table = dict(arg.split("=", 1) for arg in sys.argv[2:])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[1], 53))
    while True:
        query, peer = sock.recvfrom(2048)
        try:
            sock.sendto(answer(query, table), peer)
        except (ValueError, IndexError, struct.error, OSError):
            continue


if __name__ == "__main__":
    main()
