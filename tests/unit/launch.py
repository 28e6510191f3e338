"""Runs a unit test binary where its cases can run: ctest starts every case
of harbor_unit_netns and harbor_unit_accounts through this script (their
CROSSCOMPILING_EMULATOR), so each is registered once and runs for real.

    launch.py netns BINARY ARGS...     private network namespace, lo up,
                                       HARBOR_NETNS=1 (ports 25 and 53 on
                                       127.0.0.x of its own)
    launch.py accounts BINARY ARGS...  the same, and nss_wrapper and
                                       pam_wrapper preloaded with the fixture
                                       that accounts_test.cpp describes

Both get a /tmp of their own (see harness.private_tmp), so pam_wrapper's
directories never meet another run's."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

PASSWD = """root:x:0:0:root:/root:/bin/sh
daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin
sysop:x:999:999:system account:/var/lib/sysop:/usr/sbin/nologin
alice:x:1000:100:Alice:/home/alice:/bin/sh
carol:x:1500:100:Carol:/home/carol:/bin/sh
nobody:x:1001:65534:nobody:/nonexistent:/usr/sbin/nologin
edge:x:60000:100:Edge:/home/edge:/bin/sh
over:x:60001:100:Over:/home/over:/bin/sh
"""
GROUP = "root:x:0:\nusers:x:100:\nnogroup:x:65534:\n"
PASSDB = "alice:Secret1:harbor\ncarol:PassWord:harbor\nnobody:nobody:harbor\n"


def accounts_environment(env):
    root = os.path.join("/tmp", "accounts")  # the private /tmp
    pamd = os.path.join(root, "pam.d")
    os.makedirs(pamd)
    for name, text in {"passwd": PASSWD, "group": GROUP, "passdb": PASSDB}.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    module = "%s passdb=%s" % (harness.PAM_MATRIX, os.path.join(root, "passdb"))
    with open(os.path.join(pamd, "harbor"), "w") as f:
        f.write("auth required %s\naccount required %s\n" % (module, module))
    asan = env.get("ASAN_OPTIONS", "")
    env.update({
        "HARBOR_ACCOUNTS_FIXTURE": root,
        "LD_PRELOAD": "%s %s" % (harness.PAM_WRAPPER, harness.NSS_WRAPPER),
        "NSS_WRAPPER_PASSWD": os.path.join(root, "passwd"),
        "NSS_WRAPPER_GROUP": os.path.join(root, "group"),
        "PAM_WRAPPER": "1",
        "PAM_WRAPPER_SERVICE_DIR": pamd,
        # The sanitizer runtime refuses dlopen with RTLD_DEEPBIND;
        # pam_wrapper reads uid_wrapper's name for the switch.
        "UID_WRAPPER_DISABLE_DEEPBIND": "1",
        "NSS_WRAPPER_DISABLE_DEEPBIND": "1",
        "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
    })


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("netns", "accounts"):
        sys.exit("usage: launch.py netns|accounts BINARY [ARGS...]")
    harness.enter_namespace()
    env = dict(os.environ, HARBOR_NETNS="1")
    env.pop("HARBOR_E2E_IN_NETNS", None)
    env.pop("HARBOR_E2E_TMP", None)
    if sys.argv[1] == "accounts":
        accounts_environment(env)
    done = subprocess.run(sys.argv[2:], env=env, stdin=subprocess.DEVNULL)
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
