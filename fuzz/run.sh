#!/bin/sh
# Builds the fuzz targets with clang and runs each for SECONDS (default 60),
# one after another on one core, then prints one line per target: executions,
# coverage at the start and at the end, new corpus entries and findings.
# New inputs go to build-fuzz/corpus/<target>; findings (crash-*, leak-*,
# timeout-*, oom-*) to build-fuzz/findings/<target>. A finding, once fixed,
# belongs in fuzz/corpus/<target>, where the test suite replays it.
# Usage: fuzz/run.sh [SECONDS] [TARGET...]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-hex_reader definition_file options protocol}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

summary=""
for target in $targets; do
    work=build-fuzz/corpus/$target
    findings=build-fuzz/findings/$target
    log=build-fuzz/fuzz-$target.log
    mkdir -p "$work" "$findings"
    echo "fuzzing $target for $seconds s (log: $log)"
    build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -max_len=4096 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" \
        >"$log" 2>&1 || true
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    start_cov=$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    end_cov=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -n 1)
    new_units=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
    found=$(find "$findings" -type f | wc -l)
    summary="$summary$(printf '%-16s %12s %10s %8s %10s %9s' "$target" "${executions:-?}" \
        "${start_cov:-?}" "${end_cov:-?}" "${new_units:-?}" "$found")
"
done
printf '%-16s %12s %10s %8s %10s %9s\n' target executions start-cov end-cov new-units findings
printf '%s' "$summary"
