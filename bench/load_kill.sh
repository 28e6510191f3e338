#!/usr/bin/env bash
# The long form of the load-and-kill test: 20 clients, 2000 messages, 25
# kills with SIGKILL and restarts; prints the figures (acknowledged,
# delivered, duplicates, kills). Usage: bench/load_kill.sh [build dir] [seed]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
export HARBOR_BINARY="$build/harbor"
export HARBOR_BINARY_DIR="$build"
export HARBOR_LOAD_KILL=long
export PYTHONDONTWRITEBYTECODE=1
if [[ $# -ge 2 ]]; then
    export HARBOR_LOAD_KILL_SEED="$2"
fi
exec python3 "$root/tests/e2e/test_load_kill.py" -v
