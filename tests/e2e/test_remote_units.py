"""Runs the unit suites of remote delivery that need ports 25 and 53 on
127.0.0.x (name servers and exchangers of their own) inside a private
network namespace, where HARBOR_NETNS=1 lets them run instead of skip."""

import os
import subprocess
import sys

import harness

SUITES = "TcpClientNetns*:SmtpClientNetns*:RemoteNetns*"


def main():
    harness.enter_namespace()
    build = os.environ.get("HARBOR_BINARY_DIR")
    if not build:
        build = os.path.dirname(harness.binary())
    unit = os.path.join(build, "tests", "harbor_unit")
    env = dict(os.environ, HARBOR_NETNS="1")
    result = subprocess.run([unit, "--gtest_filter=" + SUITES, "--gtest_brief=1"], env=env,
                            timeout=600)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()
