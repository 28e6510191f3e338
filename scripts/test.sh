#!/usr/bin/env bash
# The whole test suite, three times: a normal build in build/, one with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ and one with
# ThreadSanitizer in build-tsan/. Installs missing packages first (as root).
# Exits non-zero when anything fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

jobs="$(nproc)"
status=0
run_suite() {
    local dir="$1"
    shift
    # Chained with &&: errexit does not hold inside a function called as
    # a condition, and a failed build must not run yesterday's binaries.
    echo "=== $dir: configure and build" &&
        cmake -S . -B "$dir" -G Ninja "$@" &&
        ninja -C "$dir" &&
        echo "=== $dir: tests" &&
        ctest --test-dir "$dir" -j"$jobs" --output-on-failure
}

if ! run_suite build; then
    echo "=== build: FAILED" >&2
    status=1
fi
if ! run_suite build-asan -DHARBOR_SANITIZE=ON; then
    echo "=== build-asan: FAILED" >&2
    status=1
fi

if ! run_suite build-tsan -DHARBOR_TSAN=ON; then
    echo "=== build-tsan: FAILED" >&2
    status=1
fi

if [[ $status -eq 0 ]]; then
    echo "=== all tests passed in build/, build-asan/ and build-tsan/"
fi
exit $status
