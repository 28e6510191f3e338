#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan, runs each
# for a given time and prints executions and findings per target.
#   bash fuzz/run.sh [-j parallel] [seconds-per-target] [target...]
# Seeds come from fuzz/corpus/<target>/; new inputs go to build-fuzz/corpus.
# A crash leaves its input in build-fuzz/findings/<target>/, and the run's
# output in build-fuzz/<target>.log. Extra libFuzzer flags for one target,
# one a line, may sit in fuzz/<target>.options.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
parallel=1
if [ "${1:-}" = "-j" ]; then
    parallel=$2
    shift 2
fi
seconds=${1:-60}
shift || true
build=$root/build-fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for t in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$t" .cpp)"); done
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHARBOR_FUZZ=ON -DHARBOR_SANITIZE=ON >/dev/null
# Only the targets: the rest of the tree is built and tested by the other builds.
ninja -C "$build" "${targets[@]}" >/dev/null

run_one() {
    local t=$1
    local corpus=$build/corpus/$t findings=$build/findings/$t
    mkdir -p "$corpus" "$findings"
    local seeds=() options=()
    [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
    [ -f "$root/fuzz/$t.options" ] && mapfile -t options < "$root/fuzz/$t.options"
    "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
        -max_len=8192 -rss_limit_mb=2048 "${options[@]}" "$corpus" "${seeds[@]}" \
        >"$build/$t.log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

printf '%-24s %14s %10s %s\n' target executions findings seconds
status=0
for t in "${targets[@]}"; do
    log=$build/$t.log
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -1 || true)
    found=$(find "$build/findings/$t" -type f | wc -l)
    printf '%-24s %14s %10s %s\n' "$t" "${runs:-?}" "$found" "$seconds"
    [ "$found" -eq 0 ] || status=1
done
exit $status
