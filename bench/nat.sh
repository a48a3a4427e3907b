#!/usr/bin/env bash
# All 16 pairs of router kinds {full, prc, sym, bare} in the NAT lab (tests/nat_lab.sh): the host
# behind router A, the guest behind router B. For each pair: time from the guest's start to its
# tunnel, the path it got (direct or relay), the throughput of one file fetched through the
# guest's proxy, and whether the fetch left through router A. Prints a table per figure.
# Usage: bench/nat.sh [kinds...]     (root; needs a built build/core/vyr_core and coturn)
#        RELAY_AT=host|guest bench/nat.sh   gives --relay to that side only (both by default)
set -uo pipefail
cd "$(dirname "$0")/.."
CORE=${CORE:-$PWD/build/core/vyr_core}
[ -x "$CORE" ] || { echo "build vyr_core first (cmake --build build --target vyr_core)"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 1; }
KINDS=("$@")
[ ${#KINDS[@]} -gt 0 ] || KINDS=(full prc sym bare)

export NS_PREFIX=${NS_PREFIX:-vnrb}
. tests/nat_lab.sh
lab_init "$CORE"
trap lab_finish EXIT
trap "exit 1" INT TERM

declare -A line
for h in "${KINDS[@]}"; do
  for g in "${KINDS[@]}"; do
    lab_pair "$h" "$g" "${RELAY_AT:-both}" >"$LAB_WORK/result"
    line[$h/$g]=$(cat "$LAB_WORK/result")
    echo "${line[$h/$g]}"
  done
done

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" ${line[$1]}"; }
table() {  # title cell-function
  echo
  echo "$1 (rows: host behind, columns: guest behind)"
  printf '%-6s' ""
  for g in "${KINDS[@]}"; do printf ' | %-17s' "$g"; done
  echo
  for h in "${KINDS[@]}"; do
    printf '%-6s' "$h"
    for g in "${KINDS[@]}"; do printf ' | %-17s' "$($2 "$h/$g")"; done
    echo
  done
}
cell_tunnel() {
  if [ "$(field "$1" ok)" = yes ]; then echo "$(field "$1" tunnel_s) s $(field "$1" path)"
  else echo "FAILS ($(field "$1" why))"; fi
}
cell_mbps() { [ "$(field "$1" ok)" = yes ] && echo "$(field "$1" mbps) Mbit/s" || echo "-"; }
cell_via() { echo "$(field "$1" via_a)"; }
table "time to tunnel, path" cell_tunnel
table "throughput" cell_mbps
table "left through router A" cell_via
n=0
for k in "${!line[@]}"; do [ "$(field "$k" ok)" = yes ] && n=$((n + 1)); done
echo
echo "connected: $n of ${#line[@]} pairs"
