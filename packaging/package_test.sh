#!/usr/bin/env bash
# The Debian package as a user meets it.
#
#   package_test.sh install BUILD_DIR   install the package into a clean Debian 12 root (dpkg -i,
#                                       then apt-get -f install), check what it put there, and run
#                                       the tracker unit's command as the unit would: from its
#                                       environment file, as an unprivileged user without new
#                                       privileges, in a network namespace of its own; /health
#                                       must answer and the secret must stay off the command line
#   package_test.sh lintian BUILD_DIR   lintian on the package: no error or warning that
#                                       lintian-overrides does not explain
#
# Both build the package with cpack first. They need root and exit 77 (skipped) without it, or
# when the clean root cannot be made (no debootstrap, no network on the first run).
#
# The clean root is made once with debootstrap and kept outside the checkout, in
# $VYR_TEST_CACHE (default /var/cache/vyr-test), with the packages the install downloads; each
# run works on an overlay of it, so the cache itself stays clean and later runs need no network.
set -euo pipefail

self=$(readlink -f "$0")
what=${1:?install or lintian}

# The parts that run inside namespaces of their own: the same script, called again.
if [ "$what" = _root ]; then
    root_cache=$2 work=$3
    root=$work/root
    mount -t overlay overlay -o "lowerdir=$root_cache,upperdir=$work/upper,workdir=$work/work" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    cp "$work/vyr.deb" "$root/tmp/vyr.deb"

    in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@" </dev/null; }
    check() { if ! "$@"; then echo "FAIL: $*" >&2; exit 1; fi; }

    # dpkg alone stops at the missing dependencies; apt-get -f install brings them and finishes.
    in_root dpkg -i /tmp/vyr.deb >"$work/dpkg.log" 2>&1 || true
    if ! in_root apt-get -f install -y -qq >"$work/apt.log" 2>&1; then
        cat "$work/dpkg.log" "$work/apt.log"
        echo "FAIL: apt-get -f install" >&2
        exit 1
    fi
    status=$(in_root dpkg-query -W -f='${Status}' vyr)
    [ "$status" = "install ok installed" ] || { cat "$work/dpkg.log" "$work/apt.log"; echo "FAIL: vyr is '$status'" >&2; exit 1; }
    echo "installed: $(in_root dpkg-query -W -f='${Package} ${Version} depends: ${Depends}' vyr)"

    # What the package put in place.
    for f in /usr/bin/vyr_core /usr/bin/vyr_gui /usr/share/applications/vyr.desktop \
             /usr/share/icons/hicolor/scalable/apps/vyr.svg /lib/systemd/system/vyr-tracker.service \
             /lib/systemd/system/vyr-host.service /etc/vyr/tracker.env /etc/vyr/host.env \
             /usr/share/man/man1/vyr_core.1.gz /usr/share/doc/vyr/copyright /var/lib/vyr/host-id.env \
             /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf; do
        check test -e "$root$f"
    done
    check test "$(stat -c %a "$root/etc/vyr/tracker.env")" = 600
    check test "$(stat -c %a "$root/etc/vyr/host.env")" = 600
    grep -Eq '^VYR_NODE_ID=[0-9a-f-]{36}$' "$root/var/lib/vyr/host-id.env" || { echo "FAIL: host id" >&2; exit 1; }
    # Every library of both programs resolves in the clean root.
    for prog in vyr_core vyr_gui; do
        if in_root ldd "/usr/bin/$prog" | grep -q 'not found'; then
            in_root ldd "/usr/bin/$prog"
            echo "FAIL: $prog lacks libraries" >&2
            exit 1
        fi
    done
    in_root /usr/bin/vyr_core --help | grep -q 'VYR_SECRET' || { echo "FAIL: vyr_core --help" >&2; exit 1; }

    # The units as systemd reads them.
    if command -v systemd-analyze >/dev/null; then
        for unit in vyr-tracker.service vyr-host.service; do
            if ! out=$(systemd-analyze verify --man=no --root="$root" "/lib/systemd/system/$unit" 2>&1); then
                echo "$out"
                echo "FAIL: systemd-analyze verify $unit" >&2
                exit 1
            fi
        done
    fi

    # --- the tracker, started as its unit starts it ---------------------------------------------
    unit=$root/lib/systemd/system/vyr-tracker.service
    unit_value() { sed -n "s/^$1=//p" "$unit"; }
    grep -q '^DynamicUser=yes$' "$unit" && grep -q '^NoNewPrivileges=yes$' "$unit" &&
        grep -q '^ProtectSystem=strict$' "$unit" && grep -q '^PrivateTmp=yes$' "$unit" &&
        grep -q '^Restart=' "$unit" || { echo "FAIL: tracker unit lacks its hardening" >&2; exit 1; }
    envfile=$(unit_value EnvironmentFile)
    [ "$envfile" = /etc/vyr/tracker.env ] || { echo "FAIL: EnvironmentFile=$envfile" >&2; exit 1; }
    exec_start=$(unit_value ExecStart)
    case "$exec_start" in *VYR_SECRET*|*--secret*) echo "FAIL: the secret is on the command line" >&2; exit 1;; esac

    # The user's settings: the shipped file with a secret filled in.
    secret=pkg-test-$RANDOM$RANDOM
    sed -i "s/^VYR_SECRET=.*/VYR_SECRET=$secret/" "$root$envfile"

    # The environment systemd gives the service: the file's assignments only.
    declare -A env=()
    while IFS= read -r line; do
        case "$line" in ''|'#'*) continue;; esac
        env[${line%%=*}]=${line#*=}
    done <"$root$envfile"
    # ${NAME} in ExecStart is replaced by the value as one word.
    argv=()
    for word in $exec_start; do
        while [[ $word =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
            name=${BASH_REMATCH[1]}
            word=${word//\$\{$name\}/${env[$name]-}}
        done
        argv+=("$word")
    done
    env_args=()
    for name in "${!env[@]}"; do env_args+=("$name=${env[$name]}"); done
    port=${env[VYR_TRACKER_PORT]}
    echo "unit command: ${argv[*]}"

    # A dynamic user's id, no groups, no capabilities, no new privileges; a network of its own.
    # The environment goes in a file, so that the secret stays off this test's command lines too.
    (umask 077; printf '%s\n' "${env_args[@]}" >"$work/tracker.environ"; printf '%s' "$secret" >"$work/secret")
    unshare --net "$self" _tracker "$root" "$port" "$work" "${argv[@]}" </dev/null

    umount -R "$root"
    # Downloaded dependencies go into the cache for the next run.
    if ls "$work/upper/var/cache/apt/archives/"*.deb >/dev/null 2>&1; then
        cp -n "$work/upper/var/cache/apt/archives/"*.deb "$root_cache/var/cache/apt/archives/" || true
    fi
    exit 0
fi
if [ "$what" = _tracker ]; then
    shift
    root=$1; port=$2; work=$3; shift 3
    mapfile -t env_args <"$work/tracker.environ"
    secret=$(cat "$work/secret")
    ip link set lo up
    chroot "$root" setpriv --reuid=61234 --regid=61234 --clear-groups --no-new-privs --inh-caps=-all \
        env -i "${env_args[@]}" "$@" >"$root/tmp/tracker.log" 2>&1 &
    pid=$!
    trap 'kill $pid 2>/dev/null || true' EXIT
    health=
    for _ in $(seq 1 200); do
        if health=$(curl -fsS --max-time 2 "http://127.0.0.1:$port/health" 2>/dev/null); then break; fi
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    cat "$root/tmp/tracker.log"
    [ -n "$health" ] || { echo "FAIL: /health did not answer" >&2; exit 1; }
    echo "/health: $health"
    grep -q "(secret: on)" "$root/tmp/tracker.log" || { echo "FAIL: the tracker did not take the secret" >&2; exit 1; }
    # The secret protects the list, and no local user sees it in the process list.
    nodes=$(pgrep -x vyr_core) || { echo "FAIL: no vyr_core process" >&2; exit 1; }
    for p in $nodes; do
        if tr '\0' ' ' </proc/$p/cmdline | grep -q -- "$secret"; then echo "FAIL: secret in the process list" >&2; exit 1; fi
    done
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/nodes")
    [ "$code" = 403 ] || { echo "FAIL: /nodes without the secret answered $code" >&2; exit 1; }
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/nodes?secret=$secret")
    [ "$code" = 200 ] || { echo "FAIL: /nodes with the secret answered $code" >&2; exit 1; }
    echo "tracker unit: ok"
    exit 0
fi

build=$(cd "${2:?build directory}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cache=${VYR_TEST_CACHE:-/var/cache/vyr-test}
suite=bookworm
mirror=${VYR_TEST_MIRROR:-http://deb.debian.org/debian}

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, mounts, namespaces)"

# --- the package ------------------------------------------------------------------------------
make_package() {
    local out
    out=$(mktemp -d)
    (cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
    deb=$(ls "$out"/vyr_*_amd64.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || { cat "$out/cpack.log"; fail "no vyr_<version>_amd64.deb from cpack"; }
    echo "package: $(basename "$deb")"
    cleanup_dirs+=("$out")
}

cleanup_dirs=()
cleanup() {
    local d
    for d in "${cleanup_dirs[@]}"; do rm -rf "$d"; done
}
trap cleanup EXIT

if [ "$what" = lintian ]; then
    command -v lintian >/dev/null || skip "lintian is not installed"
    make_package
    # Overrides travel in the package; --fail-on makes any unexplained warning an error.
    if ! lintian --fail-on error,warning --display-info "$deb"; then
        fail "lintian found errors or warnings that lintian-overrides does not explain"
    fi
    echo "lintian: clean"
    exit 0
fi
[ "$what" = install ] || fail "unknown mode $what"

# --- the clean root, made once ----------------------------------------------------------------
root_cache=$cache/$suite
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -e "$root_cache/.complete" ]; then
    command -v debootstrap >/dev/null || skip "debootstrap is not installed"
    rm -rf "$root_cache"
    echo "making a clean $suite root in $root_cache (once)"
    if ! debootstrap --variant=minbase "$suite" "$root_cache" "$mirror" >"$cache/debootstrap.log" 2>&1; then
        tail -20 "$cache/debootstrap.log"
        rm -rf "$root_cache"
        skip "debootstrap failed (no network?)"
    fi
    cp /etc/resolv.conf "$root_cache/etc/resolv.conf"
    # Package lists, so that apt can resolve the package's dependencies, and systemd, which every
    # installed Debian has and which reads the units.
    if ! chroot "$root_cache" apt-get update -qq ||
       ! chroot "$root_cache" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
           systemd >>"$cache/debootstrap.log" 2>&1; then
        rm -rf "$root_cache"
        skip "apt-get failed in the clean root (no network?)"
    fi
    touch "$root_cache/.complete"
fi

make_package

# --- an overlay of it, in a mount namespace of its own ------------------------------------------
work=$(mktemp -d /tmp/vpn-pkg.XXXXXX)
cleanup_dirs+=("$work")
mkdir -p "$work/upper" "$work/work" "$work/root"
cp "$deb" "$work/vyr.deb"

unshare --mount --propagation private "$self" _root "$root_cache" "$work" </dev/null
echo "package test: ok"
