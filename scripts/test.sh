#!/usr/bin/env bash
# Builds VYR and runs the whole test suite twice: a normal build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer. Then every fuzz target runs briefly
# (FUZZ_SECONDS each, default 20; FUZZ_SECONDS=0 leaves this stage out). With VYR_TSAN=1 the
# node's suite runs once more under ThreadSanitizer (scripts/tsan.sh). Last, the Windows x64
# build, tested under wine (scripts/test-windows.sh; VYR_WINDOWS=0 leaves it out). Installs what
# it needs first.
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
# The third-party libraries for Windows are built once into /var/cache/vyr-win, outside the
# clone; with them there the stage costs the cross-build of VYR and a few minutes of tests.
if [ "${VYR_WINDOWS:-1}" != 0 ]; then
  echo "== Windows x64 build, tested under wine =="
  bash scripts/test-windows.sh
fi
