#!/usr/bin/env bash
# The Windows x64 build, tested under wine: cross-builds both programs and the node's test
# programs (scripts/build-windows.sh), then, in a private wine prefix,
#   1. runs the node's test programs that build for Windows (minus the tests wine cannot run),
#      and the system error texts' tests once more under a Russian locale;
#   2. checks that the node takes non-ASCII arguments and writes UTF-8;
#   3. runs a tracker, a host and a guest, all vyr_core.exe, on loopback and fetches a file
#      through the guest's proxy, as SOCKS5 and as HTTP proxy, comparing it byte for byte;
#   4. on a virtual X display, checks that the tray's window is a hidden top-level window (one
#      that a restarted Explorer's "TaskbarCreated" reaches), then unpacks the release zip and
#      runs vyr_gui.exe: its window shows
#      Russian text (read back from a screenshot) and a click on the power button starts
#      vyr_core.exe beside it.
# Screenshots and logs of a failed run stay in the work directory it names.
#
#   bash scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The node's test programs that run here, built for Windows from every test source but the
# browser test (core/CMakeLists.txt lists it: nginx and Chromium). A test that stops a child node
# with Ctrl-C presses it in the child's own console (testing/ctrl_c_main.cpp), as at a user's
# console; SIGTERM cases are built for Linux only.
UNIT_PROGRAMS=(base_test wire_test app_test net_test tracker_test proxy_test host_test guest_test)
# Tests left out of the programs above by name, each with its reason.
UNIT_EXCLUDED=(
  # It runs Linux programs beside the test: openssl for a certificate and stunnel4 for HTTPS.
  TrackerClientLoopback.HttpsWithASelfSignedCertificateNeedsInsecureTls
  # They fetch through the proxy with curl, a Linux program: wine starts it beside the test but
  # hands back neither its output nor its exit status, nor lets the test wait for its end.
  GuestWithHost.ProxyCarriesCurlThroughAUdpFlowOfTheHost
  ProxyTest.TheNodeProgramServesTheStandaloneProxy
  ProxyTest.CurlDownloadsSeveralMegabytesByteExactThroughEveryFrontEnd
  ProxyTest.ConnectionsShareOneSessionUntilTheExitClosesIt
  ProxyTest.GuestWithPreferTcpSendsNoUdpSyn
  ProxyTest.GuestFallsBackToTheExitWhenTheUdpFlowCannotOpen
  ProxyTest.GuestCarriesEveryFrontEndOverUdpFlowsThroughTheHost
  # They start the node through /bin/sh with a lower descriptor limit (ulimit -n): no POSIX shell
  # and no such limit on Windows.
  TrackerMode.HealthIsAnsweredWhileAThousandSlowClientsHoldConnections
  ProxyLimits.AThousandIdleConnectionsDoNotStopANewClientAndAreClosedAtTheDeadline
  # They expect the line "bind 0.0.0.0:PORT: Address already in use", which carries the system's
  # own text: wine gives "system error 10048" (it has no text for WSAEADDRINUSE) and, for a port
  # another node holds with SO_EXCLUSIVEADDRUSE, "Access denied" (WSAEACCES).
  TrackerServe.ABusyPortEndsTheTrackerWithAnErrorLine
  TrackerMode.TheNodeProgramServesTheTrackerOnItsPort
  # The host's start line and the proxy's for a taken port carry that text too.
  HostStart.SaysWhyWhenASocketCannotBeBound
  ProxyTest.StandaloneStartFailuresAreReportedAndReturn
  # Sixty-four flows open at once, each with a full window: under wine every datagram costs a
  # round trip to the wine server, and on the shared 2-core machine the host's receive loop falls
  # more than the guest's 5 s wait behind the burst, so one of the last flows now and then fails
  # to open in time (all 64 reach the host and its target). The other flow paths run.
  Paths/FlowPaths.BytesArriveExactlyBothWays/clean__sixty_four_flows
)
if [[ ${1:-} == --list-programs ]]; then
  echo "${UNIT_PROGRAMS[*]}"
  exit 0
fi

t0=$(date +%s)
stage_start=$t0
lap() {
  local now
  now=$(date +%s)
  echo "windows: $1 ($((now - stage_start)) s)"
  stage_start=$now
}

bash scripts/build-windows.sh --tests
lap "cross-build"

B=$PWD/build-win
CORE_EXE=$B/core/vyr_core.exe
version=$(sed -n 's/^project(vyr VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
ZIP=$B/vyr-$version-win64.zip
[[ -f $ZIP ]] || { echo "windows: no release zip at $ZIP" >&2; exit 1; }

work=$(mktemp -d /tmp/vwn-wintest.XXXXXX)
export WINEPREFIX=$work/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
pids=()
passed=0
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true
  # coturn, a Linux program, runs beside wine when a test starts it, where the test cannot end
  # it: end those started from this run's prefix.
  local c
  for c in $(pgrep -x turnserver || true); do
    tr '\0' '\n' <"/proc/$c/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && kill "$c" 2>/dev/null || true
  done
  if ((status == 0)); then rm -rf "$work"; else echo "windows: logs and screenshots kept in $work" >&2; fi
}
trap cleanup EXIT

fail() {
  echo "windows: FAILED: $*" >&2
  exit 1
}
ok() {
  echo "windows: ok: $*"
  passed=$((passed + 1))
}
# wait_line FILE TEXT SECONDS: until FILE has a line containing TEXT.
wait_line() {
  local end=$((SECONDS + $3))
  while ((SECONDS < end)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
free_port() {  # tcp or udp: a port that was free a moment ago
  python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1]=='tcp' else socket.SOCK_DGRAM); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}
uuid() { cat /proc/sys/kernel/random/uuid; }

# A private copy of the prefix the build set up, so nothing of this run stays behind.
template=$(cat "${VYR_WIN_CACHE:-/var/cache/vyr-win}/wine-prefix")
[[ -d $template ]] || fail "no wine prefix from the build"
cp -a "$template" "$WINEPREFIX"
lap "wine prefix"

# ---- 1. The node's test programs ---------------------------------------------------------------
for p in "${UNIT_PROGRAMS[@]}"; do
  exe=$B/core/$p.exe
  [[ -f $exe ]] || fail "no test program $exe"
  started=$SECONDS
  for attempt in 1 2; do
    status=0
    # A program that hangs under wine fails here, in minutes, instead of holding the whole run.
    timeout --kill-after=10 "${VYR_WIN_TEST_TIMEOUT:-900}" \
      "$wine" "$exe" --gtest_brief=1 --gtest_filter="-$(IFS=:; echo "${UNIT_EXCLUDED[*]}")" \
      >"$work/$p.log" 2>&1 || status=$?
    # Wine's own server going away under the program (its client's channel reset) says nothing
    # about the program: once, it runs again in a fresh server.
    if ((status != 0 && attempt == 1)) && grep -q '^wine client error:.*recvmsg' "$work/$p.log"; then
      echo "windows: $p: wine's server went away ($(grep -m1 '^wine client error' "$work/$p.log")), running it again" >&2
      "$wineserver" -k 2>/dev/null || true
      continue
    fi
    break
  done
  ((status != 124)) || { tail -n 60 "$work/$p.log" >&2; fail "$p under wine did not end within ${VYR_WIN_TEST_TIMEOUT:-900} s"; }
  ((status == 0)) || { tail -n 60 "$work/$p.log" >&2; fail "$p under wine (status $status)"; }
  # A worker thread that faults is reported by wine's debugger, and the program may still end
  # with status 0.
  if grep -q 'Unhandled exception\|Unhandled page fault' "$work/$p.log"; then
    grep -A12 'Unhandled' "$work/$p.log" >&2
    fail "$p faulted under wine"
  fi
  ok "$p: $(tr -d '\r' <"$work/$p.log" | grep -E '^\[  PASSED  \]' | tail -n1) ($((SECONDS - started)) s)"
done
# The system's error texts once more under a Russian locale, where the system gives them in
# Russian and the ANSI code page is CP1251 (wine takes both from the Unix locale): they must
# reach the node as UTF-8 holding Cyrillic. The locale is generated into the work directory when
# the system has not got it.
ru_env=(LC_ALL=ru_RU.UTF-8 LANG=ru_RU.UTF-8 VYR_TEST_SYSTEM_LANGUAGE=ru)
if ! locale -a 2>/dev/null | grep -qix 'ru_RU\.utf-\?8'; then
  mkdir -p "$work/locale"
  localedef -i ru_RU -f UTF-8 "$work/locale/ru_RU.UTF-8" >"$work/localedef.log" 2>&1 ||
    fail "cannot generate the locale ru_RU.UTF-8: $(cat "$work/localedef.log")"
  ru_env+=(LOCPATH="$work/locale")
fi
"$wineserver" -k 2>/dev/null || true
status=0
env "${ru_env[@]}" "$wine" "$B/core/base_test.exe" --gtest_brief=1 --gtest_filter='SystemErrorText.*' \
  >"$work/base_test-ru.log" 2>&1 || status=$?
"$wineserver" -k 2>/dev/null || true
((status == 0)) || { tail -n 30 "$work/base_test-ru.log" >&2; fail "base_test's system error texts under a Russian locale"; }
ok "system error texts under a Russian locale: UTF-8 with Cyrillic"
lap "unit tests"

# ---- 2. UTF-8 arguments and output -------------------------------------------------------------
banner=$("$wine" "$CORE_EXE" --mode "Режим" 2>&1 | tr -d '\r')
grep -qx "Mode: Режим" <<<"$banner" || fail "a Russian argument came back as: $(grep Mode <<<"$banner")"
ok "non-ASCII argument arrives and is printed as UTF-8"
"$wine" "$CORE_EXE" --help 2>&1 | tr -d '\r' | grep -qF "принимать PUNCH_REQ от неизвестных пиров" ||
  fail "help text is not UTF-8"
ok "help text in UTF-8"
lap "console"

# ---- 3. A tunnel on loopback, every node a .exe under wine ------------------------------------
tracker_port=$(free_port tcp)
host_port=$(free_port udp)
proxy_port=$(free_port tcp)
secret=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$wine" "$CORE_EXE" --mode tracker --port "$tracker_port" >"$work/tracker.log" 2>&1 &
pids+=($!)
# The host registers once at its start: the tracker must be listening by then, or the host
# drops the guest's punch requests until its next registration.
wait_line "$work/tracker.log" "[TRACKER] listening on" 90 || fail "no tracker: $(cat "$work/tracker.log")"
"$wine" "$CORE_EXE" --mode host --port "$host_port" --node-id "$(uuid)" --secret "$secret" \
  --tracker-host "http://127.0.0.1:$tracker_port" --advertise 127.0.0.1 >"$work/host.log" 2>&1 &
pids+=($!)
wait_line "$work/host.log" "[TOKEN] " 90 || fail "no token from the host: $(cat "$work/host.log")"
token=$(tr -d '\r' <"$work/host.log" | grep -E '^\[TOKEN\] [A-Za-z0-9+/=]+$' | tail -n1 | cut -d' ' -f2)
[[ -n $token ]] || fail "no token line: $(cat "$work/host.log")"
wait_line "$work/host.log" "[TRACKER] registered on" 90 || fail "the host did not register: $(cat "$work/host.log")"
"$wine" "$CORE_EXE" --token "$token" --node-id "$(uuid)" --tracker-host "http://127.0.0.1:$tracker_port" \
  --advertise 127.0.0.1 --socks-serve "$proxy_port" >"$work/guest.log" 2>&1 &
pids+=($!)
wait_line "$work/guest.log" "UDP-first" 120 || fail "the guest's proxy did not come up: $(cat "$work/guest.log")"

mkdir -p "$work/www"
head -c 3000000 /dev/urandom >"$work/www/blob.bin"
python3 - "$work/www" >"$work/web.port" 2>"$work/web.log" <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 50); do [[ -s $work/web.port ]] && break; sleep 0.1; done
web_port=$(cat "$work/web.port")
url=http://127.0.0.1:$web_port/blob.bin
curl -sS --max-time 120 --socks5-hostname "127.0.0.1:$proxy_port" "$url" -o "$work/socks.bin" ||
  fail "fetch through SOCKS5: $(tail -n 20 "$work/guest.log")"
cmp -s "$work/www/blob.bin" "$work/socks.bin" || fail "the file fetched through SOCKS5 differs"
ok "3 MB fetched byte-exact through the guest's SOCKS5 proxy"
curl -sS --max-time 120 --proxy "http://127.0.0.1:$proxy_port" "$url" -o "$work/http.bin" ||
  fail "fetch through the HTTP proxy: $(tail -n 20 "$work/guest.log")"
cmp -s "$work/www/blob.bin" "$work/http.bin" || fail "the file fetched through the HTTP proxy differs"
ok "3 MB fetched byte-exact through the guest's HTTP proxy"
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
pids=()
"$wineserver" -k 2>/dev/null || true
lap "tunnel"

# ---- 4. The panel from the release zip on a virtual display ------------------------------------
mkdir -p "$work/app"
unzip -q "$ZIP" -d "$work/app"
app=$work/app/vyr-$version-win64
for f in vyr_gui.exe vyr_core.exe README.txt fonts/DejaVuSans.ttf fonts/DejaVuSansMono.ttf; do
  [[ -f $app/$f ]] || fail "the zip lacks $f"
done
ok "release zip holds both programs, the README and the fonts"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")

status=0
"$wine" "$B/gui/vyr_tray_window_test.exe" >"$work/tray.log" 2>&1 || status=$?
((status == 0)) || fail "tray window (status $status): $(cat "$work/tray.log")"
ok "the tray's window is a hidden top-level window (reached by \"TaskbarCreated\")"
"$wineserver" -k 2>/dev/null || true
# The panel starts a new server: not while the old one is still going away.
"$wineserver" -w 2>/dev/null || true

appdata=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming
mkdir -p "$appdata/VYR"
cat >"$appdata/VYR/config.json" <<JSON
{
  "host_mode": true,
  "secret": "$secret",
  "port": "$(free_port udp)",
  "recent_tokens": [],
  "node_id": "0123abcd-0000-4000-8000-00000000beef",
  "local_test": true,
  "punch_to": "",
  "allow_lan": false,
  "last_host": ""
}
JSON
(cd "$app" && exec "$wine" ./vyr_gui.exe) >"$work/gui.out" 2>&1 &
pids+=($!)
wid=$(timeout 90 xdotool search --sync --name '^VYR Client$' | head -n1) || true
[[ -n $wid ]] || fail "no window titled \"VYR Client\": $(cat "$work/gui.out")"
for _ in $(seq 150); do compgen -G "$app/logs/vyr-*.log" >/dev/null && break; sleep 0.2; done
log=$(ls "$app"/logs/vyr-*.log 2>/dev/null | tail -n1)
[[ -n $log ]] || fail "no log file beside the panel"
wait_line "$log" "[ui] журнал: " 30 || fail "no log-file line: $(cat "$log")"
ok "window \"VYR Client\" open, log file beside the program"

sleep 3
import -window "$wid" "$work/panel-idle.png"
# Russian text, read back from the screen: without Cyrillic glyphs every one of these words would
# be drawn as question marks.
convert "$work/panel-idle.png" -colorspace Gray -negate -resize 300% \
  "$work/panel-ocr.png"
tesseract "$work/panel-ocr.png" "$work/panel-ocr" -l rus+eng >/dev/null 2>&1 || fail "tesseract failed"
found=()
for word in ХОСТ КЛИЕНТ ОТКЛЮЧЕНО ПОДКЛЮЧИТЬСЯ ЛОГ журнал подключено; do
  grep -qiF "$word" "$work/panel-ocr.txt" && found+=("$word")
done
((${#found[@]} >= 3)) || fail "Russian text not read back from the window (found: ${found[*]:-none}): $(cat "$work/panel-ocr.txt")"
ok "Russian text drawn (read back: ${found[*]})"

# The power button sits centred in the side panel, below the top bar.
xdotool mousemove --window "$wid" 182 200 click 1
wait_line "$log" "[ui] started (host)" 30 || fail "the click did not start the node: $(cat "$log")"
wait_line "$log" "[REFLEXIVE] enabled" 60 || fail "no line from the node: $(cat "$log")"
pgrep -f 'vyr_core\.exe' >/dev/null || fail "no vyr_core.exe process"
ok "power button starts vyr_core.exe, whose lines reach the panel's log"
sleep 2
import -window "$wid" "$work/panel-running.png"
accent=$(convert "$work/panel-running.png" -crop 360x540+0+60 +repage -fill black +opaque 'rgb(0,224,184)' \
  -fill white -opaque 'rgb(0,224,184)' -format '%[fx:mean]' info:)
awk "BEGIN { exit !($accent > 0.005) }" || fail "no accent-coloured power button while running ($accent)"
ok "power button drawn in the running colour"
lap "panel"

echo "windows: $passed checks passed in $(($(date +%s) - t0)) s"
