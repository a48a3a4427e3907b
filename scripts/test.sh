#!/usr/bin/env bash
# Builds VYR and runs the whole test suite twice: a normal build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer. Then every fuzz target runs briefly
# (FUZZ_SECONDS each, default 20; FUZZ_SECONDS=0 leaves this stage out). With VYR_TSAN=1 the
# node's suite runs once more under ThreadSanitizer (scripts/tsan.sh); with VYR_WINDOWS=1 the
# Windows x64 build follows, tested under wine (scripts/test-windows.sh). Installs what it needs
# first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== build and test =="
run_suite build
echo "== build and test under ASan + UBSan =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp \
  run_suite build-asan -DVYR_SANITIZE=ON -DVYR_BUILD_GUI=OFF -DCMAKE_BUILD_TYPE=Debug
fuzz_seconds=${FUZZ_SECONDS:-20}
if ((fuzz_seconds > 0)); then
  echo "== fuzz: every target for ${fuzz_seconds} s, ${jobs} at a time =="
  FUZZ_JOBS=$jobs FUZZ_NICE=0 bash bench/fuzz.sh "$fuzz_seconds"
fi
if [ "${VYR_TSAN:-0}" != 0 ]; then
  echo "== build and test the node under TSan =="
  bash scripts/tsan.sh
fi
# Opt-in until it has passed repeatedly with the mend for the crash seen in wire_test under wine
# (Asio's parallel groups, cmake/asio-parallel-group.patch).
if [ "${VYR_WINDOWS:-0}" != 0 ]; then
  echo "== Windows x64 build, tested under wine =="
  bash scripts/test-windows.sh
fi
