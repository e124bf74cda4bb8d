#!/bin/sh
# Builds the fuzz targets with clang (the fuzz preset) and runs each for
# SECONDS (default 60), one after another on one core, then prints one line
# per target: executions, coverage at the start and at the end, new corpus
# entries and findings. Exits with 1 when the build fails, or when a target
# finds something or does not run to its end.
# New inputs go to BUILD/corpus/<target>; findings (crash-*, leak-*,
# timeout-*, oom-*) to BUILD/findings/<target>, where only those of this run
# count. A finding, once fixed, belongs in fuzz/corpus/<target>, where the test
# suite replays it.
# Usage: fuzz/run.sh [--build-dir BUILD] [--build-only | --no-build] [SECONDS] [TARGET...]
# BUILD defaults to build-fuzz; TARGETs to every fuzz target of the build.
set -eu
cd "$(dirname "$0")/.."
build=build-fuzz
step=both
while [ $# -gt 0 ]; do
    case $1 in
    --build-dir) build=$2; shift 2 ;;
    --build-only) step=build; shift ;;
    --no-build) step=run; shift ;;
    *) break ;;
    esac
done
seconds=${1:-60}
[ $# -gt 0 ] && shift

if [ "$step" != run ]; then
    mkdir -p "$build"
    if ! { cmake --preset fuzz -B "$build" && cmake --build "$build" --target fuzzers -j 2; } \
        >"$build/build.log" 2>&1; then
        tail -n 40 "$build/build.log"
        echo "fuzz/run.sh: the fuzz build in $build failed (log: $build/build.log)"
        exit 1
    fi
    [ "$step" = build ] && exit 0
fi

targets=${*:-$(cat "$build/fuzz/targets.txt")}
summary=""
status=0
for target in $targets; do
    work=$build/corpus/$target
    findings=$build/findings/$target
    log=$build/fuzz-$target.log
    mkdir -p "$work" "$findings"
    touch "$findings/.started"
    echo "fuzzing $target for $seconds s (log: $log)"
    result=0
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" \
        >"$log" 2>&1 || result=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    start_cov=$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    end_cov=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -n 1)
    new_units=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
    found=$(find "$findings" -type f -newer "$findings/.started" | wc -l)
    if [ "$result" -ne 0 ] || [ "$found" -ne 0 ]; then
        tail -n 40 "$log"
        echo "fuzz/run.sh: $target ended with status $result and $found finding(s) in $findings"
        status=1
    fi
    summary="$summary$(printf '%-16s %12s %10s %8s %10s %9s' "$target" "${executions:-?}" \
        "${start_cov:-?}" "${end_cov:-?}" "${new_units:-?}" "$found")
"
done
printf '%-16s %12s %10s %8s %10s %9s\n' target executions start-cov end-cov new-units findings
printf '%s' "$summary"
exit "$status"
