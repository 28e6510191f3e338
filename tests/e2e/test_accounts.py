"""Runs the Accounts unit cases of harbor_unit under nss_wrapper and
pam_wrapper (pam_matrix), which must be preloaded before the process starts.
The fixture written here is the one tests/unit/accounts_test.cpp expects."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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


def unit_binary():
    build = os.environ.get("HARBOR_BINARY_DIR")
    if not build:
        raise RuntimeError("set HARBOR_BINARY_DIR to the build directory")
    return os.path.join(build, "tests", "harbor_unit")


class TestAccounts(unittest.TestCase):
    def test_enumeration_and_logon_through_the_wrappers(self):
        with tempfile.TemporaryDirectory(prefix="harbor-accounts-") as root:
            pamd = os.path.join(root, "pam.d")
            os.makedirs(pamd)
            files = {"passwd": PASSWD, "group": GROUP, "passdb": PASSDB}
            for name, text in files.items():
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            module = "%s passdb=%s" % (harness.PAM_MATRIX, os.path.join(root, "passdb"))
            with open(os.path.join(pamd, "harbor"), "w") as f:
                f.write("auth required %s\naccount required %s\n" % (module, module))

            env = dict(os.environ)
            asan = env.get("ASAN_OPTIONS", "")
            env.update({
                "HARBOR_ACCOUNTS_FIXTURE": root,
                "LD_PRELOAD": "%s %s" % (harness.PAM_WRAPPER, harness.NSS_WRAPPER),
                "NSS_WRAPPER_PASSWD": os.path.join(root, "passwd"),
                "NSS_WRAPPER_GROUP": os.path.join(root, "group"),
                "PAM_WRAPPER": "1",
                "PAM_WRAPPER_SERVICE_DIR": pamd,
                # pam_wrapper's own directory, inside ours, so a killed run
                # leaves nothing in /tmp.
                "PAM_WRAPPER_RUNTIME_DIR": os.path.join(root, "pam-runtime"),
                # The sanitizer runtime refuses dlopen with RTLD_DEEPBIND;
                # pam_wrapper reads uid_wrapper's name for the switch.
                "UID_WRAPPER_DISABLE_DEEPBIND": "1",
                "NSS_WRAPPER_DISABLE_DEEPBIND": "1",
                "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
            })
            try:
                done = subprocess.run([unit_binary(), "--gtest_filter=Accounts.*"], env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=300)
            finally:
                harness.remove_stale_pam_dirs()
            report = done.stdout + done.stderr
            self.assertEqual(done.returncode, 0, report)
            self.assertIn("[  PASSED  ] 3 tests", report)
            self.assertNotIn("SKIPPED", report)


if __name__ == "__main__":
    unittest.main()
