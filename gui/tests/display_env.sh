# Shared by the panel's window tests (sourced): a private network namespace, a virtual X display
# with Mesa's software renderer, a private user environment, and polling helpers.

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# Re-runs the calling script inside a network namespace of its own that has only loopback: the
# panel's node and node listing reach for a tracker on the network, and must not.
enter_private_network() {
  if [[ -z "${VYR_DISPLAY_TEST_NETNS:-}" ]]; then
    unshare -n true 2>/dev/null || skip "cannot create a network namespace"
    exec env VYR_DISPLAY_TEST_NETNS=1 unshare -n bash "$0" "$@"
  fi
  ip link set lo up 2>/dev/null || true
}

need_tools() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh)"; done
}

# Sets `work` (a temporary directory removed at exit) and kills the recorded background
# processes at exit.
background_pids=()
make_workdir() {
  work=$(mktemp -d)
  trap 'for p in "${background_pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

# A virtual display of its own (-displayfd picks a free number); exports DISPLAY. -noreset: by
# default the server resets when its last client leaves, and a panel started again while it
# resets (the window test's second run, on a loaded machine) cannot open the display.
start_display() {
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  background_pids+=($!)
  local _
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(head -n1 "$work/display")"
}

# A user of our own: settings under $work/config, no session bus unless a test starts one, the
# software renderer, no accessibility bus.
private_user() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
  unset APPDATA DBUS_SESSION_BUS_ADDRESS
  export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/VYR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_for() {
  local limit=$(( $1 * 10 )) _
  shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# wait_line LOGFILE TEXT: the file gets a line containing TEXT within 15 s.
wait_line() {
  wait_for 15 grep -qF -- "$2" "$1" || fail "no log line \"$2\" in: $(cat "$1" 2>/dev/null)"
}
