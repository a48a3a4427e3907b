#!/usr/bin/env bash
# Installs everything VYR needs to build and test on Debian 12, from Debian's packages.
# Safe to run any number of times.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache git
  # core libraries
  libasio-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev
  # control panel
  libimgui-dev libstb-dev libglfw3-dev libgl-dev libqrencode-dev fonts-dejavu-core
  libayatana-appindicator3-dev libgtk-3-dev
  # test and benchmark peers
  coturn nginx stunnel4 curl iproute2 iptables nftables procps psmisc
  xvfb xauth mesa-utils libgl1-mesa-dri x11-utils xdotool imagemagick zbar-tools
  wrk openssh-server openssh-client python3
  # the Debian package: its clean-root install test and lintian
  debootstrap lintian dpkg-dev
  # a real browser for the proxy test (headless)
  chromium
  # fuzzing: clang with libFuzzer and its sanitizer runtimes (bench/fuzz.sh)
  clang libclang-rt-14-dev
  # the Windows build's tests under wine (scripts/test-windows.sh; scripts/build-windows.sh adds
  # the cross compiler): the panel's Russian text read back from a screenshot
  wine64 tesseract-ocr tesseract-ocr-rus
  # a resolver that answers the STUN names, for the suite run on a working network
  # (scripts/test-with-dns.sh)
  dnsmasq-base
  # the configure step patches one Asio header into the build directory
  # (cmake/asio_parallel_group_fix.cmake)
  patch
  # the Russian locale that scripts/test-windows.sh generates for wine (localedef and its sources),
  # under which the system's error texts come in Russian
  locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Debian starts some of these daemons on install; the tests start their own.
  for svc in coturn nginx stunnel4 ssh; do
    $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
  done
else
  echo "setup: all packages present"
fi
