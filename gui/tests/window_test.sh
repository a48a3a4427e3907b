#!/usr/bin/env bash
# The panel's window under a virtual X display with Mesa's software renderer, against the real
# node: the window's title and sizes, frames that are not blank, a start from the power button,
# adding a host in the add-host window, the tray fallback without a session bus, and an orderly
# close that ends the node; then, with a stand-in node that publishes an access code, the code
# card whose QR symbol, read off the screen, decodes to the code. Screenshots go to the artefacts
# directory: panel-idle.png before the start, panel.png with the node started,
# panel-add-host.png with the add-host window open, panel-code.png with the code card.
#
# usage: window_test.sh VYR_GUI VYR_CORE ARTIFACTS_DIR
# Exit status 77 (skipped) when the machine lacks what the test needs.
set -euo pipefail
source "$(dirname "$0")/display_env.sh"

gui=$1
core=$2
artifacts=$3

WIDTH=960
HEIGHT=600
MIN_WIDTH=820
MIN_HEIGHT=520

enter_private_network "$@"
need_tools Xvfb xdotool xwininfo xprop import convert identify zbarimg
[[ -x $gui ]] || fail "no panel at $gui"
[[ -x $core ]] || fail "no node at $core"

make_workdir
mkdir -p "$artifacts"
rm -f "$artifacts"/panel*.png
start_display
private_user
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

# Without a display the panel says why and fails.
status=0
DISPLAY= "$gui" >"$work/no-display.out" 2>&1 || status=$?
(( status != 0 )) || fail "the panel started without a display"
grep -q '^Error: ' "$work/no-display.out" || fail "no \"Error: \" line without a display: $(cat "$work/no-display.out")"

# The panel beside its node, as installed: it finds the node there and writes its logs there.
mkdir -p "$work/bin"
cp "$gui" "$work/bin/vyr_gui"
cp "$core" "$work/bin/vyr_core"
"$work/bin/vyr_gui" >"$work/gui.out" 2>&1 &
gui_pid=$!
background_pids+=("$gui_pid")

wid=$(timeout 30 xdotool search --sync --name '^VYR Client$' | head -n1) || true
[[ -n $wid ]] || fail "no window titled \"VYR Client\"; panel output: $(cat "$work/gui.out")"

# Title and sizes.
info=$(xwininfo -id "$wid")
grep -q "\"VYR Client\"" <<<"$info" || fail "window title: $info"
grep -q "Width: $WIDTH\$" <<<"$info" || fail "window width: $info"
grep -q "Height: $HEIGHT\$" <<<"$info" || fail "window height: $info"
hints=$(xprop -id "$wid" WM_NORMAL_HINTS)
grep -q "minimum size: $MIN_WIDTH by $MIN_HEIGHT" <<<"$hints" || fail "minimum size: $hints"

# What the window shows is waited on, never slept for: shot_until SECONDS PNG CHECK... takes
# screenshots of the window into PNG until `CHECK... PNG` holds, false after SECONDS.
shot_until() {
  local limit=$1 png=$2
  shift 2
  local until=$((SECONDS + limit))
  for (( ; ; )); do
    import -window "$wid" "$png" 2>/dev/null && "$@" "$png" && return 0
    (( SECONDS < until )) || return 1
    sleep 0.2
  done
}
# share_of PNG COLOUR: the fraction of the side panel's pixels that have exactly COLOUR.
share_of() { convert "$1" -crop 360x540+0+60 +repage -fill black +opaque "$2" -fill white -opaque "$2" -format '%[fx:mean]' info:; }
has_share() { awk "BEGIN { exit !($(share_of "$3" "$1") > $2) }"; }
# The side panel's power button: violet while idle, the accent colour while the node runs.
idle_button() { has_share 'rgb(124,92,255)' 0.005 "$1"; }
running_button() { has_share 'rgb(0,224,184)' 0.005 "$1"; }
# A frame drawn in full: many colours, not a blank fill.
painted() { (( $(convert "$1" -format '%k' info:) > 100 )); }
# share_in PNG GEOMETRY COLOUR: the fraction of the region's pixels that have COLOUR (within 10%).
share_in() { convert "$1" -crop "$2" +repage -fuzz 10% -fill white -opaque "$3" -fill black +opaque white -format '%[fx:mean]' info:; }
# The add-host window, centred: its title bar in the active title colour.
add_host_open() { awk "BEGIN { exit !($(share_in "$1" 300x10+330+175 'rgb(27,23,48)') > 0.5) }"; }
# Its address field shows text from its left edge to its right (the typed address is longer
# than the field is wide): the frame bg colour does not fill either end.
field_filled() {
  local left right
  left=$(share_in "$1" 60x14+302+229 'rgb(13,18,28)')
  right=$(share_in "$1" 60x14+520+229 'rgb(13,18,28)')
  awk "BEGIN { exit !($left < 0.9 && $right < 0.9) }"
}

log_count() { ls "$work/bin/logs"/vyr-*.log 2>/dev/null | wc -l; }
has_logs() { (( $(log_count) >= $1 )); }
newest_log() { ls "$work/bin/logs"/vyr-*.log | sort | tail -n1; }
wait_for 15 has_logs 1 || fail "no log file in $work/bin/logs"
log=$(newest_log)
wait_line "$log" "[ui] tray unavailable: no D-Bus session bus"
wait_line "$log" "[ui] восстановлен узел 89abcdef-0000-4000-8000-000000000001@127.0.0.1:19444"
# The tray warning follows the log-file line and the restore line.
order=$(grep -oE "\[ui\] (журнал|восстановлен узел|tray unavailable)" "$log" | cut -d' ' -f2 | paste -sd,)
[[ $order == "журнал,восстановлен,tray" ]] || fail "startup lines in the order $order"

idle_frame() { painted "$1" && idle_button "$1"; }
shot_until 15 "$artifacts/panel-idle.png" idle_frame || fail "no idle frame with a violet power button"

# The power button sits centred in the side panel (0.38 of the width), below the top bar.
xdotool mousemove --window "$wid" 182 200 click 1
wait_line "$log" "[ui] started (host)"
wait_line "$log" "[ui] local test: ON -> token advertises 127.0.0.1"
core_pid=
node_started() { core_pid=$(pgrep -P "$gui_pid" -x vyr_core | head -n1) && [[ -n $core_pid ]]; }
wait_for 15 node_started || fail "no node process under the panel"
shot_until 15 "$artifacts/panel.png" running_button || fail "no accent-coloured power button while the node runs"

# The add-host window over it ("+" at the node card's right edge), with an address typed in (the
# secret field stays masked); its "Добавить" (bottom left of the centred window) selects it.
# The window takes the keyboard as it appears; keys typed afterwards reach its field, and the
# click on "Добавить" is taken after them (the panel handles input in the order it came).
xdotool mousemove --window "$wid" 815 139 click 1
shot_until 15 "$work/add-host-open.png" add_host_open || fail "no add-host window after a click on \"+\""
xdotool type --window "$wid" --delay 20 "89abcdef-0000-4000-8000-000000000002@127.0.0.1:19445"
shot_until 15 "$artifacts/panel-add-host.png" field_filled || fail "the typed address does not show"
xdotool mousemove --window "$wid" 337 413 click 1
wait_line "$log" "[ui] выбран хост 89abcdef-0000-4000-8000-000000000002@127.0.0.1:19445"

# The frames: the window's size, many colours (text and shapes, not a blank fill), the
# background gradient's top colour in a corner.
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
wait_for 10 bash -c "! kill -0 $gui_pid 2>/dev/null" || fail "the panel did not close"
status=0
wait "$gui_pid" || status=$?
(( status == 0 )) || fail "the panel exited with status $status: $(cat "$work/gui.out")"
if [[ -n $core_pid ]] && kill -0 "$core_pid" 2>/dev/null; then
  fail "the node ($core_pid) still runs after the panel closed"
fi
grep -q '"last_host": "89abcdef-0000-4000-8000-000000000002@127.0.0.1:19445"' "$XDG_CONFIG_HOME/VYR/config.json" ||
  fail "settings not saved: $(cat "$XDG_CONFIG_HOME/VYR/config.json")"

idle_button "$artifacts/panel-idle.png" || fail "no violet power button while idle"

# Second run: a stand-in node that publishes an access code (a real one needs the short-code
# service on the network). The card shows the code and its QR symbol, which decodes to it.
cat >"$work/bin/vyr_core" <<'NODE'
#!/bin/sh
[ "$1" = --list-nodes ] && { echo '[]'; exit 0; }
echo "[CODE] VYR-K7M2Q9XB"
exec sleep 120
NODE
chmod +x "$work/bin/vyr_core"
"$work/bin/vyr_gui" >"$work/gui.out" 2>&1 &
gui_pid=$!
background_pids+=("$gui_pid")
wid=$(timeout 30 xdotool search --sync --name '^VYR Client$' | head -n1) || true
[[ -n $wid ]] || fail "no window on the second run: $(cat "$work/gui.out")"
wait_for 15 has_logs 2 || fail "no second log file"
log=$(newest_log)
shot_until 15 "$work/second-idle.png" idle_frame || fail "no idle frame on the second run"
xdotool mousemove --window "$wid" 182 200 click 1
wait_line "$log" "[CODE] VYR-K7M2Q9XB"
# The code card with its symbol: pure white (the symbol's light modules) in a box over 100 pixels.
qr_box() { convert "$1" -fill black +opaque white -format '%@\n' info: | tr 'x+' '  '; }
code_shown() { local w h _; read -r w h _ < <(qr_box "$1"); (( w > 100 && h > 100 )); }
shot_until 15 "$artifacts/panel-code.png" code_shown || fail "no QR symbol in the window"
running_button "$artifacts/panel-code.png" || fail "no accent-coloured power button while running"

# The symbol: the only pure white in the window is its light modules. Their box, widened past
# the dark edge modules, with all but the dark modules turned white, gives the symbol and a
# quiet zone.
read -r w h x y < <(qr_box "$artifacts/panel-code.png")
convert "$artifacts/panel-code.png" -crop "$((w + 16))x$((h + 16))+$((x - 8))+$((y - 8))" +repage \
  -fill white +opaque 'rgb(10,14,23)' "$work/qr-region.png"
shown=$(convert "$work/qr-region.png" -format '%@' info: | cut -d+ -f1)
[[ $shown == 150x150 ]] || fail "QR symbol shown at $shown, not 150x150"
convert "$work/qr-region.png" -bordercolor white -border 16 "$artifacts/panel-qr.png"
decoded=$(zbarimg --quiet --raw "$artifacts/panel-qr.png" 2>/dev/null || true)
[[ $decoded == VYR-K7M2Q9XB ]] || fail "the window's QR symbol decodes to \"$decoded\""
kill -TERM "$gui_pid"
wait_for 10 bash -c "! kill -0 $gui_pid 2>/dev/null" || fail "the panel did not close"

echo "window test passed; screenshots in $artifacts"
