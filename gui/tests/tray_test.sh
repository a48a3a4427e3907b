#!/usr/bin/env bash
# The panel's tray on a desktop that offers one: a private session bus with a stand-in tray host
# (StatusNotifierWatcher). The test reads the item and its menu over D-Bus the way a desktop
# does and clicks the menu items: the four items in order, "Start node" and "Stop node" enabled
# by the node's state, the icon following it, "Exit" closing the panel and ending the node.
#
# usage: tray_test.sh VYR_GUI TRAY_WATCHER
# Exit status 77 (skipped) when the machine lacks what the test needs.
set -euo pipefail
source "$(dirname "$0")/display_env.sh"

gui=$1
watcher=$2

enter_private_network "$@"
need_tools Xvfb dbus-daemon gdbus identify convert
[[ -x $gui ]] || fail "no panel at $gui"
[[ -x $watcher ]] || fail "no tray host stand-in at $watcher"
[[ -e /usr/lib/x86_64-linux-gnu/libayatana-appindicator3.so.1 || -n "$(ldconfig -p | grep -F libayatana-appindicator3.so.1)" ]] ||
  skip "libayatana-appindicator3 is not installed"

make_workdir
start_display
private_user

# The session bus and the tray host on it.
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" 2>"$work/bus.log" &
background_pids+=($!)
wait_for 10 test -s "$work/bus" || fail "dbus-daemon did not start: $(cat "$work/bus.log")"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
"$watcher" >"$work/watcher.out" 2>&1 &
background_pids+=($!)
wait_for 10 grep -q READY "$work/watcher.out" || fail "tray host stand-in: $(cat "$work/watcher.out")"

# The panel beside a stand-in node that runs until it is ended (it sends nothing anywhere).
mkdir -p "$work/bin"
cp "$gui" "$work/bin/vyr_gui"
cat >"$work/bin/vyr_core" <<'NODE'
#!/bin/sh
[ "$1" = --list-nodes ] && { echo '[]'; exit 0; }
echo "=== stand-in node ==="
exec sleep 120
NODE
chmod +x "$work/bin/vyr_core"
"$work/bin/vyr_gui" >"$work/gui.out" 2>&1 &
gui_pid=$!
background_pids+=("$gui_pid")

wait_for 20 grep -q '^ITEM ' "$work/watcher.out" || fail "no tray item registered; panel: $(cat "$work/gui.out")"
read -r _ bus_name item_path < <(grep '^ITEM ' "$work/watcher.out" | tail -n1)
log=$(ls "$work/bin/logs"/vyr-*.log | head -n1)
wait_line "$log" "[ui] журнал: "
grep -qF "[ui] tray unavailable" "$log" && fail "tray reported unavailable: $(cat "$log")"

prop() { gdbus call --session --dest "$bus_name" --object-path "$item_path" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }
menu_path=$(prop Menu | grep -oP "objectpath '\K[^']+")
layout() { gdbus call --session --dest "$bus_name" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.GetLayout -- 0 -1 "[]"; }
item_props() { layout | grep -oP "\{[^}]*'label': <'$1'>[^}]*\}"; }
item_id() { layout | grep -oP "\(\K[0-9]+(?=, \{[^}]*'label': <'$1'>)"; }
enabled() { ! item_props "$1" | grep -qF "'enabled': <false>"; }
click() { gdbus call --session --dest "$bus_name" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.Event -- "$(item_id "$1")" clicked "<int32 0>" 0 >/dev/null; }
icon_is() { [[ $(prop IconName) == "(<'$1'>,)" ]]; }
# expect_state idle|running: icon and menu enabling follow the node's state.
expect_state() {
  if [[ $1 == running ]]; then
    wait_for 10 icon_is vyr-running || fail "icon $(prop IconName), expected vyr-running"
    wait_for 10 eval '! enabled "Start node" && enabled "Stop node"' || fail "menu while running: $(layout)"
  else
    wait_for 10 icon_is vyr-idle || fail "icon $(prop IconName), expected vyr-idle"
    wait_for 10 eval 'enabled "Start node" && ! enabled "Stop node"' || fail "menu while idle: $(layout)"
  fi
}

# The item: title, status, and the icon as drawn (a grey disc on transparent).
[[ $(prop Title) == "(<'VYR Client'>,)" ]] || fail "title $(prop Title)"
[[ $(prop Status) == "(<'Active'>,)" ]] || fail "status $(prop Status)"
icon_dir=$(prop IconThemePath | grep -oP "<'\K[^']+")
for name in vyr-idle vyr-running; do
  [[ $(identify -format '%wx%h' "$icon_dir/$name.png") == 32x32 ]] || fail "$name.png is not 32 x 32"
done
[[ $(convert "$icon_dir/vyr-idle.png" -format '%[fx:int(255*p{16,16}.r)],%[fx:int(255*p{16,16}.g)],%[fx:int(255*p{16,16}.b)]' info:) == 150,150,160 ]] ||
  fail "idle icon colour"
[[ $(convert "$icon_dir/vyr-running.png" -format '%[fx:int(255*p{16,16}.r)],%[fx:int(255*p{16,16}.g)],%[fx:int(255*p{16,16}.b)]' info:) == 80,220,120 ]] ||
  fail "running icon colour"
[[ $(convert "$icon_dir/vyr-idle.png" -format '%[fx:p{0,0}.a]' info:) == 0 ]] || fail "icon corner not transparent"

# The menu: four items in order with a separator before "Exit".
labels=$(layout | grep -oP "'label': <'\K[^']+" | paste -sd,)
[[ $labels == "Show window,Start node,Stop node,Exit" ]] || fail "menu items: $labels"
layout | grep -qP "'Stop node'>\}, @av \[\]\)>, <\([0-9]+, \{[^}]*'type': <'separator'>" || fail "no separator before Exit: $(layout)"
expect_state idle

click "Start node"
wait_line "$log" "[ui] started (host)"
wait_line "$log" "=== stand-in node ==="
expect_state running
node_pid=$(pgrep -P "$gui_pid" -x sleep | head -n1 || true)
[[ -n $node_pid ]] || fail "no node process under the panel"

click "Stop node"
wait_line "$log" "[ui] stopped"
expect_state idle
wait_for 5 bash -c "! kill -0 $node_pid 2>/dev/null" || fail "the node still runs after Stop node"

click "Show window"   # no effect beyond raising the window; the panel keeps running
click "Start node"
expect_state running
node_pid=$(pgrep -P "$gui_pid" -x sleep | head -n1 || true)

click "Exit"
wait_for 10 bash -c "! kill -0 $gui_pid 2>/dev/null" || fail "Exit did not close the panel"
status=0
wait "$gui_pid" || status=$?
(( status == 0 )) || fail "the panel exited with status $status: $(cat "$work/gui.out")"
if [[ -n $node_pid ]] && kill -0 "$node_pid" 2>/dev/null; then fail "the node still runs after Exit"; fi

echo "tray test passed"
