#!/usr/bin/env bash
# Runs the libFuzzer targets (fuzz/) for as long as asked and prints one line per target:
# executions per second, coverage (edges, features) and corpus size at the end of its run.
#
#   bench/fuzz.sh SECONDS [TARGET...]      e.g. bench/fuzz.sh 600, bench/fuzz.sh 30 token frame
#
# Builds build-fuzz with clang (-DVYR_FUZZ=ON). Each target starts from its seeds in
# fuzz/corpus/<target>/ plus what earlier runs found (build-fuzz/corpus/<target>/, outside the
# repository). A crash, leak, timeout or failed check is saved in build-fuzz/crashes/<target>/ and
# makes the script exit 1 after the others have run; reproduce it with
#   build-fuzz/fuzz/fuzz_<target> build-fuzz/crashes/<target>/crash-...
#
# Environment: FUZZ_JOBS (targets run at once, default 1), FUZZ_NICE (niceness, default 19).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: bench/fuzz.sh SECONDS [TARGET...]}
shift
jobs=${FUZZ_JOBS:-1}
niceness=${FUZZ_NICE:-19}
build=$root/build-fuzz

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# -O1 with line tables: quick to build, fast enough to run, and stack traces name the line.
# Assertions stay on.
cmake -S "$root" -B "$build" -G Ninja -DVYR_FUZZ=ON -DVYR_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" >/dev/null
nice -n "$niceness" cmake --build "$build" --target fuzz_all -j "$(nproc)"

if (($#)); then
  targets=("$@")
else
  targets=()
  for d in "$root"/fuzz/corpus/*/; do
    t=$(basename "$d")
    [ -x "$build/fuzz/fuzz_$t" ] && targets+=("$t")
  done
fi

# Longest input per target: the HTTP head reader must see heads past its 8192-byte limit.
max_len() {
  case $1 in
    http_head) echo 9000 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  local t=$1 bin=$build/fuzz/fuzz_$1
  [ -x "$bin" ] || { echo "fuzz: $bin not built" >&2; return 1; }
  mkdir -p "$build/corpus/$t" "$build/crashes/$t" "$build/logs"
  nice -n "$niceness" "$bin" "$build/corpus/$t" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$build/crashes/$t/" -print_final_stats=1 \
    >"$build/logs/$t.log" 2>&1
}

summary() {
  local t=$1 rc=$2 log=$build/logs/$1.log last execs cov ft corp
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo '?')
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo '?')
  corp=$(grep -oE 'corp: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo '?')
  local rate=$(grep -oE 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
  local verdict=ok
  ((rc == 0)) || verdict="FAILED (exit $rc, log $log)"
  printf '%-16s %8ss %12s %10s %6s %8s %6s  %s\n' "$t" "$seconds" "$execs" "$rate" "$cov" "$ft" "$corp" "$verdict"
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
printf '%-16s %9s %12s %10s %6s %8s %6s  %s\n' target time executions exec/s cov ft corpus result
failed=0
declare -A pid_of=()
running=()
finish() {  # waits for the first running target and prints its line
  local t=${running[0]} rc=0
  wait "${pid_of[$t]}" || rc=$?
  summary "$t" "$rc"
  ((rc == 0)) || failed=1
  running=("${running[@]:1}")
}
for t in "${targets[@]}"; do
  while ((${#running[@]} >= jobs)); do finish; done
  run_one "$t" &
  pid_of[$t]=$!
  running+=("$t")
done
while ((${#running[@]})); do finish; done

if ((failed)); then
  echo "fuzz: a target failed; the input is in $build/crashes/<target>/" >&2
  for t in "${targets[@]}"; do
    grep -hE 'ERROR: |check failed|SUMMARY' "$build/logs/$t.log" 2>/dev/null | head -n 5 | sed "s/^/  $t: /" >&2
  done
  exit 1
fi
