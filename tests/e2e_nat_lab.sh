#!/usr/bin/env bash
# The NAT lab (tests/nat_lab.sh) on a handful of representative pairs of router kinds, host kind
# first: one that punches plainly, one where the host's NAT answers from a fresh port, and ones
# only a relay connects. Each pair must fetch the test file byte-exact through the guest's proxy,
# out through router A. bench/nat.sh runs all 16 pairs and prints the figures.
# Usage: e2e_nat_lab.sh /path/to/vyr_core [HOST/GUEST[@host|@guest] ...]   (root; cleans up after itself)
set -uo pipefail

if [ "$(id -u)" -ne 0 ] || ! ip netns list >/dev/null 2>&1 || ! command -v turnserver >/dev/null; then
  echo "nat lab: needs root, network namespaces and coturn; skipped"
  exit 77
fi
CORE=$1
shift
PAIRS=("$@")
# HOST/GUEST[@host|@guest]: with "@host" only the host gets --relay, with "@guest" only the guest.
[ ${#PAIRS[@]} -gt 0 ] || PAIRS=(prc/prc sym/full bare/prc sym/sym prc/sym@guest)

export NS_PREFIX=${NS_PREFIX:-vnrt}
. "$(cd "$(dirname "$0")" && pwd)/nat_lab.sh"
lab_init "$CORE"
trap lab_finish EXIT
trap "exit 1" INT TERM

passed=0 failed=0
for spec in "${PAIRS[@]}"; do
  pair=${spec%@*} at=both
  [ "$pair" = "$spec" ] || at=${spec#*@}
  if lab_pair "${pair%/*}" "${pair#*/}" "$at"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    lab_pair_logs "${pair%/*}" "${pair#*/}" "$at"
  fi
done
echo "nat lab: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
