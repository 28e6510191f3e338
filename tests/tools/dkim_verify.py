"""Verifies DKIM signatures with an independent verifier, Debian's
python3-dkim (dkimpy), for Harbor's tests.

    /usr/bin/python3 dkim_verify.py MESSAGE RECORDS

MESSAGE: a file holding either the message as a receiver stores it, or
(with --data) the DATA stream as sent, which is read as a receiver that
ends lines at LF reads it: the end line taken off, one dot taken from each
line that begins with one. RECORDS: lines "name<TAB>TXT text", handed to
the verifier through its dnsfunc hook instead of the DNS. Prints "pass" or
"fail: why"; exit code 0 for pass, 1 for fail, 2 for a malformed call."""

import sys

import dkim


def unstuff(data):
    if not data.endswith(b"\r\n.\r\n") and data != b".\r\n":
        raise SystemExit("the data stream has no end line")
    lines = data[:-3].split(b"\n")
    return b"\n".join(line[1:] if line.startswith(b".") else line for line in lines)


def main(argv):
    args = [a for a in argv[1:] if a != "--data"]
    if len(args) != 2:
        print(__doc__)
        return 2
    with open(args[0], "rb") as f:
        message = f.read()
    if "--data" in argv:
        message = unstuff(message)
    records = {}
    with open(args[1]) as f:
        for line in f:
            name, _, text = line.rstrip("\n").partition("\t")
            records[name.rstrip(".").lower()] = text.encode()

    def dnsfunc(name, timeout=5):
        if isinstance(name, bytes):
            name = name.decode()
        return records.get(name.rstrip(".").lower())

    verifier = dkim.DKIM(message)
    try:
        ok = verifier.verify(dnsfunc=dnsfunc)
    except dkim.DKIMException as e:
        print("fail: %s" % e)
        return 1
    if not ok:
        print("fail: the signature does not verify")
        return 1
    print("pass")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
