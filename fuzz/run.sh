#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan, runs each
# for a given time and prints executions and findings per target.
#   bash fuzz/run.sh [seconds-per-target] [target...]
# Seeds come from fuzz/corpus/<target>/; new inputs go to build-fuzz/corpus.
# A crash leaves its input in build-fuzz/findings/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHARBOR_FUZZ=ON -DHARBOR_SANITIZE=ON >/dev/null
ninja -C "$build" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for t in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$t" .cpp)"); done
fi
printf '%-24s %14s %10s %s\n' target executions findings seconds
status=0
for t in "${targets[@]}"; do
    corpus=$build/corpus/$t findings=$build/findings/$t
    mkdir -p "$corpus" "$findings"
    seeds=()
    [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
    log=$build/$t.log
    set +e
    "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
        -max_len=8192 -rss_limit_mb=2048 -jobs=1 "$corpus" "${seeds[@]}" >"$log" 2>&1
    set -e
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -1)
    found=$(find "$findings" -type f | wc -l)
    printf '%-24s %14s %10s %s\n' "$t" "${runs:-?}" "$found" "$seconds"
    [ "$found" -eq 0 ] || status=1
done
exit $status
