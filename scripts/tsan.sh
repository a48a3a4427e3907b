#!/usr/bin/env bash
# Builds the node and its tests under ThreadSanitizer (no panel) in build-tsan and runs the
# node's suite there. Extra arguments go to ctest (e.g. -R net_test).
#
# Every process of the run writes its reports to build-tsan/tsan-reports/report.<pid>: the test
# programs and the nodes, exits and trackers they start, whose standard error the tests read as
# the node's own lines. A test program with a report exits 66 and so fails its test; a report
# from a started process fails the run here. Reports in code that is not ours are listed in
# scripts/tsan.supp, each with its reason.
#
# Environment: TSAN_JOBS (build jobs and tests at once, default 2), TSAN_NICE (niceness of the
# build, default 10), TSAN_OPTIONS (added to the options set here).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

jobs=${TSAN_JOBS:-2}
niceness=${TSAN_NICE:-10}
build=$root/build-tsan
reports=$build/tsan-reports

cmake -S . -B "$build" -G Ninja -DVYR_TSAN=ON -DVYR_BUILD_GUI=OFF >/dev/null
nice -n "$niceness" cmake --build "$build" -j "$jobs"

rm -rf "$reports"
mkdir -p "$reports"
rc=0
(cd "$build" &&
  TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp second_deadlock_stack=1 log_path=$reports/report ${TSAN_OPTIONS:-}" \
    ctest --output-on-failure -j "$jobs" --timeout 900 "$@") || rc=$?

shopt -s nullglob
found=("$reports"/report.*)
if ((${#found[@]})); then
  echo "tsan: ${#found[@]} process(es) reported; the reports:" >&2
  for f in "${found[@]}"; do
    echo "---- $f" >&2
    cat "$f" >&2
  done
  echo "tsan: in short:" >&2
  grep -h '^SUMMARY: ThreadSanitizer' "${found[@]}" | sort | uniq -c | sort -rn >&2
  exit 1
fi
exit "$rc"
