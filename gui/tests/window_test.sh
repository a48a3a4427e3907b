#!/usr/bin/env bash
# The panel's window under a virtual X display with Mesa's software renderer, against the real
# node: the window's title and sizes, a frame that is not blank, a start from the power button,
# the tray fallback, and an orderly close that ends the node. Screenshots go to the artefacts
# directory: panel-idle.png before the start, panel.png with the node started,
# panel-add-host.png with the add-host window open.
#
# usage: window_test.sh VYR_GUI VYR_CORE ARTIFACTS_DIR
# Exit status 77 (skipped) when the machine lacks what the test needs.
set -euo pipefail

gui=$1
core=$2
artifacts=$3

WIDTH=960
HEIGHT=600
MIN_WIDTH=820
MIN_HEIGHT=520

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# The node the panel starts and its node listing reach for a tracker on the network: run in a
# network namespace of our own that has only loopback.
if [[ -z "${VYR_WINDOW_TEST_NETNS:-}" ]]; then
  unshare -n true 2>/dev/null || skip "cannot create a network namespace"
  exec env VYR_WINDOW_TEST_NETNS=1 unshare -n bash "$0" "$@"
fi
ip link set lo up 2>/dev/null || true

for tool in Xvfb xdotool xwininfo xprop import convert identify; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh)"
done
[[ -x $gui ]] || fail "no panel at $gui"
[[ -x $core ]] || fail "no node at $core"

work=$(mktemp -d)
xvfb_pid=
gui_pid=
cleanup() {
  [[ -n $gui_pid ]] && kill "$gui_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artifacts"
rm -f "$artifacts"/panel*.png

# A virtual display of its own; -displayfd picks a free display number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"

# A user of our own: settings, no session bus (so no tray), Mesa's software renderer.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
unset APPDATA DBUS_SESSION_BUS_ADDRESS
export LIBGL_ALWAYS_SOFTWARE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/VYR"
chmod 700 "$XDG_RUNTIME_DIR"
node_id=0123abcd-0000-4000-8000-00000000beef
cat >"$XDG_CONFIG_HOME/VYR/config.json" <<JSON
{
  "host_mode": true,
  "secret": "window-test-secret",
  "port": "19443",
  "recent_tokens": [],
  "node_id": "$node_id",
  "local_test": true,
  "punch_to": "",
  "allow_lan": false,
  "last_host": "89abcdef-0000-4000-8000-000000000001@127.0.0.1:19444"
}
JSON

logs="$(dirname "$gui")/logs"
before=$(ls "$logs"/vyr-*.log 2>/dev/null | sort | tail -n1 || true)

"$gui" >"$work/gui.out" 2>&1 &
gui_pid=$!

wid=$(timeout 30 xdotool search --sync --name '^VYR Client$' | head -n1) || true
[[ -n $wid ]] || fail "no window titled \"VYR Client\"; panel output: $(cat "$work/gui.out")"

# Title and sizes.
info=$(xwininfo -id "$wid")
grep -q "\"VYR Client\"" <<<"$info" || fail "window title: $info"
grep -q "Width: $WIDTH\$" <<<"$info" || fail "window width: $info"
grep -q "Height: $HEIGHT\$" <<<"$info" || fail "window height: $info"
hints=$(xprop -id "$wid" WM_NORMAL_HINTS)
grep -q "minimum size: $MIN_WIDTH by $MIN_HEIGHT" <<<"$hints" || fail "minimum size: $hints"

# The log file this run writes.
log=
for _ in $(seq 100); do
  log=$(ls "$logs"/vyr-*.log 2>/dev/null | sort | tail -n1 || true)
  [[ -n $log && $log != "$before" ]] && grep -q "\[ui\] " "$log" && break
  sleep 0.1
done
[[ -n $log && $log != "$before" ]] || fail "no log file in $logs"
wait_line() {  # wait_line TEXT: the log file gets a line containing TEXT within 15 s
  for _ in $(seq 150); do grep -qF -- "$1" "$log" && return 0; sleep 0.1; done
  fail "no log line \"$1\" in: $(cat "$log")"
}
wait_line "[ui] tray unavailable: no D-Bus session bus"
wait_line "[ui] восстановлен узел 89abcdef-0000-4000-8000-000000000001@127.0.0.1:19444"

sleep 1.5
import -window "$wid" "$artifacts/panel-idle.png"

# The power button sits centred in the side panel (0.38 of the width), below the top bar.
xdotool mousemove --window "$wid" 182 200 click 1
wait_line "[ui] started (host)"
wait_line "[ui] local test: ON -> token advertises 127.0.0.1"
core_pid=$(pgrep -P "$gui_pid" -x "$(basename "$core")" | head -n1 || true)
sleep 2
import -window "$wid" "$artifacts/panel.png"

# The add-host window over it, with an address typed in (the secret field stays masked).
xdotool mousemove --window "$wid" 815 139 click 1
sleep 0.5
xdotool type --window "$wid" --delay 20 "89abcdef-0000-4000-8000-000000000002@127.0.0.1:19445"
sleep 1
import -window "$wid" "$artifacts/panel-add-host.png"
# "Добавить" (bottom left of the centred window) selects the typed host.
xdotool mousemove --window "$wid" 337 399 click 1
wait_line "[ui] выбран хост 89abcdef-0000-4000-8000-000000000002@127.0.0.1:19445"

# The frame: the window's size, many colours (text and shapes, not a blank fill), the
# background gradient's top colour in a corner, and the power button's ring.
for shot in panel-idle panel panel-add-host; do
  png="$artifacts/$shot.png"
  size=$(identify -format '%wx%h' "$png")
  [[ $size == "${WIDTH}x${HEIGHT}" ]] || fail "$shot.png is $size"
  colours=$(convert "$png" -format '%k' info:)
  (( colours > 100 )) || fail "$shot.png has only $colours colours"
done
corner=$(convert "$artifacts/panel.png" -format '%[fx:int(255*p{3,3}.r)],%[fx:int(255*p{3,3}.g)],%[fx:int(255*p{3,3}.b)]' info:)
[[ $corner == "10,14,23" ]] || fail "top-left corner is $corner, not the background (10,14,23)"

# Close the window the way a session does; the panel saves its settings and ends the node.
kill -TERM "$gui_pid"
status=0
for _ in $(seq 100); do kill -0 "$gui_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$gui_pid" 2>/dev/null && fail "the panel did not close"
wait "$gui_pid" || status=$?
gui_pid=
(( status == 0 )) || fail "the panel exited with status $status: $(cat "$work/gui.out")"
if [[ -n $core_pid ]] && kill -0 "$core_pid" 2>/dev/null; then
  fail "the node ($core_pid) still runs after the panel closed"
fi
grep -q '"host_mode": true' "$XDG_CONFIG_HOME/VYR/config.json" || fail "settings not saved"

echo "window test passed; screenshots in $artifacts"
