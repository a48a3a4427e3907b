#!/usr/bin/env bash
# Builds the node and its tests under ThreadSanitizer (no panel) in build-tsan and runs the
# node's suite there. Extra arguments go to ctest (e.g. -R net_test). A data race fails the test
# that ran into it; reports in code that is not ours are listed in scripts/tsan.supp, each with
# its reason.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
cmake -S . -B build-tsan -G Ninja -DVYR_TSAN=ON -DVYR_BUILD_GUI=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
cd build-tsan
TSAN_OPTIONS="suppressions=$PWD/../scripts/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
