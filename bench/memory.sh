#!/usr/bin/env bash
# What an idle node's memory is made of, mapping by mapping, beside the ssh client of an idle
# ssh -D: an idle host and an idle guest punched to it (started as bench/tunnel.sh starts them),
# and a host registered with a tracker on loopback: RSS, PSS and private kB per mapping (each
# shared library, the program itself, heap, the other anonymous memory), and vyr_core --help
# measured at its exit (bench/exit_memory.py).
# Usage: bench/memory.sh   (needs a built build/core/vyr_core; root for sshd)
#   CORE=path/to/vyr_core        the node to measure (default build/core/vyr_core)
#   CORE_BEFORE=path/to/vyr_core another build, measured the same way, in columns beside it
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/sshd.sh
. bench/pair.sh
CORE=${CORE:-$PWD/build/core/vyr_core}
[ -x "$CORE" ] || { echo "build vyr_core first (cmake --build build --target vyr_core)"; exit 1; }
[ -z "${CORE_BEFORE:-}" ] || [ -x "$CORE_BEFORE" ] || { echo "CORE_BEFORE: $CORE_BEFORE is not a program"; exit 1; }
for tool in sshd ssh python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "needs $tool"; exit 1; }
done

W=$(mktemp -d /tmp/vyr-memory.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# An idle host and guest of one build; prints "HOST_PID GUEST_PID".
start_pair() {  # core tag
  local core=$1 tag=$2 hostp proxy
  hostp=$(port); proxy=$(port)
  vyr_pair "$core" "$hostp" "$proxy" "$W/$tag-host.log" "$W/$tag-guest.log"
  pids+=($PAIR_HOST $PAIR_GUEST)
  START_PAIR="$PAIR_HOST $PAIR_GUEST"
}

# A host that registers with a tracker (a tracker of this build on loopback): what a node that
# talks to a tracker costs. Sets TRACKED_HOST.
start_tracked_host() {  # core tag
  local core=$1 tag=$2 tp hp
  tp=$(port); hp=$(port)
  "$core" --mode tracker --port "$tp" >"$W/$tag-tracker.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q listening "$W/$tag-tracker.log" 2>/dev/null && break; sleep 0.1; done
  "$core" --mode host --port "$hp" --tracker-host "http://127.0.0.1:$tp" \
    --node-id "$(cat /proc/sys/kernel/random/uuid)" --advertise 127.0.0.1 >"$W/$tag-thost.log" 2>&1 &
  pids+=($!); TRACKED_HOST=$!
  for _ in $(seq 100); do grep -q 'registered on' "$W/$tag-thost.log" 2>/dev/null && break; sleep 0.1; done
  grep -q 'registered on' "$W/$tag-thost.log" || { cat "$W/$tag-tracker.log" "$W/$tag-thost.log" >&2; exit 1; }
}

start_pair "$CORE" now
read -r h g <<<"$START_PAIR"
start_tracked_host "$CORE" now
t=$TRACKED_HOST
cols=("host:$h" "guest:$g" "host+tracker:$t")
if [ -n "${CORE_BEFORE:-}" ]; then
  start_pair "$CORE_BEFORE" before
  read -r hb gb <<<"$START_PAIR"
  start_tracked_host "$CORE_BEFORE" before
  cols=("host before:$hb" "host:$h" "guest before:$gb" "guest:$g" "host+tracker before:$TRACKED_HOST"
        "host+tracker:$t")
fi

SSHP=$(port); SOCKS=$(port)
ssh_setup "$W" "$SSHP" "ListenAddress 127.0.0.1"
/usr/sbin/sshd -D -f "$W/sshd_config" &
pids+=($!)
sleep 0.5
ssh -q -N -D "127.0.0.1:$SOCKS" -p "$SSHP" -i "$W/key" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null "$(whoami)@127.0.0.1" 2>"$W/ssh.log" &
pids+=($!)
SSH_PID=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$SOCKS") 2>/dev/null && break
  sleep 0.2
done
cols+=("ssh client:$SSH_PID")
sleep 1  # every process past its start-up

python3 - "$CORE" "${CORE_BEFORE:-}" "${cols[@]}" <<'PY'
import collections, subprocess, sys

core, core_before, cols = sys.argv[1], sys.argv[2], [c.rsplit(":", 1) for c in sys.argv[3:]]

def mappings(pid):
    """kB of RSS, PSS and private per mapping name (libraries by file name, the program as
    'program', anonymous memory as [heap], [stack] or [anon])."""
    out = collections.defaultdict(lambda: [0, 0, 0])
    exe = subprocess.run(["readlink", f"/proc/{pid}/exe"], capture_output=True, text=True).stdout.strip()
    name = None
    for line in open(f"/proc/{pid}/smaps"):
        parts = line.split()
        if not parts[0].endswith(":"):
            path = parts[5] if len(parts) > 5 else "[anon]"
            name = "program" if path == exe else path.rsplit("/", 1)[-1]
            if name.startswith("[stack"): name = "[stack]"
            continue
        key = parts[0][:-1]
        if key == "Rss": out[name][0] += int(parts[1])
        elif key == "Pss": out[name][1] += int(parts[1])
        elif key in ("Private_Clean", "Private_Dirty"): out[name][2] += int(parts[1])
    return out

data = {label: mappings(pid) for label, pid in cols}
names = sorted({n for d in data.values() for n in d},
               key=lambda n: -max(d.get(n, [0])[0] for d in data.values()))
width = 24
print("Idle memory by mapping, kB: RSS / PSS / private")
print(f"{'mapping':<{width}}" + "".join(f"{label:>21}" for label, _ in cols))
def cell(v): return f"{v[0]:>7}/{v[1]:>6}/{v[2]:>6}" if v else f"{'-':>21}"
shown = 0
for n in names:
    if max(d.get(n, [0])[0] for d in data.values()) < 64: continue
    print(f"{n[:width - 1]:<{width}}" + "".join(cell(data[label].get(n)) for label, _ in cols))
small = {label: [sum(v[i] for n, v in d.items() if max(dd.get(n, [0])[0] for dd in data.values()) < 64)
                 for i in range(3)] for label, d in data.items()}
print(f"{'(each under 64 kB)':<{width}}" + "".join(cell(small[label]) for label, _ in cols))
total = {label: [sum(v[i] for v in d.values()) for i in range(3)] for label, d in data.items()}
print(f"{'total':<{width}}" + "".join(cell(total[label]) for label, _ in cols))
print(f"{'shared libraries':<{width}}" + "".join(
    f"{sum(1 for n in d if '.so' in n):>21}" for label, d in data.items()))

print()
print(f"{'a run of --help, at its exit (kB)':<40}{'peak RSS':>10}{'PSS':>8}{'private':>8}")
for label, path in [("vyr_core --help", core)] + ([("vyr_core --help, before", core_before)] if core_before else []):
    peak, pss, private = subprocess.run([sys.executable, "bench/exit_memory.py", path, "--help"],
                                        capture_output=True, text=True, check=True).stdout.split()
    print(f"{label:<40}{peak:>10}{pss:>8}{private:>8}")
PY
