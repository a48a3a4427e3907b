#!/usr/bin/env bash
# Cross-builds vyr_core.exe and vyr_gui.exe for Windows x64 on Debian 12, and packs the release zip.
#
#   bash scripts/build-windows.sh [--tests] [--build-dir DIR]
#
# Installs what it needs from Debian's packages (the mingw-w64 compiler, wine, the source-package
# tools), builds the third-party libraries from Debian's own source packages into a cache outside
# the clone (VYR_WIN_CACHE, default /var/cache/vyr-win/<name>-<version>), rebuilt only when a
# version changes, then builds both programs as static executables that need no DLL beyond the
# system's. With --tests it also builds the node's test programs.
# Output: DIR/core/vyr_core.exe, DIR/gui/vyr_gui.exe and DIR/vyr-<version>-win64.zip
# (DIR defaults to build-win).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_dir=build-win
tests=OFF
while (($#)); do
  case $1 in
    --tests) tests=ON ;;
    --build-dir) build_dir=$2; shift ;;
    *) echo "build-windows: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

cache=${VYR_WIN_CACHE:-/var/cache/vyr-win}
jobs=${VYR_WIN_JOBS:-2}
mingw=x86_64-w64-mingw32
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
log() { echo "build-windows: $*"; }

# ---- Debian packages ---------------------------------------------------------------------------
packages=(
  # the cross compiler (posix threads for std::thread) and its Windows headers and libraries
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  # the build itself, the source packages and the zip
  cmake ninja-build ccache dpkg-dev zip patch
  # header-only libraries, taken as they are installed
  libasio-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  # wine to run the programs and their tests; a font with Cyrillic glyphs to ship
  wine64 fonts-dejavu-core
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
src_list=/etc/apt/sources.list.d/vyr-win-src.sources
need_update=
if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  log "adding Debian's source packages to apt ($src_list)"
  $SUDO tee "$src_list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  need_update=1
fi
if ((${#missing[@]})) || [ -n "$need_update" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- Third-party libraries from Debian's source packages ---------------------------------------
mkdir -p "$cache/src"

# Versions of a source package that apt offers, newest first.
src_versions() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u | sort -r -V
}

# fetch NAME: unpacks Debian's newest complete source package NAME under $cache/src and sets
# SRC_DIR and SRC_VERSION. A version whose files the mirror lacks is passed over for an older one.
fetch() {
  local name=$1 v dir
  for v in $(src_versions "$name"); do
    dir=$(find "$cache/src/$name/$v" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n1 || true)
    if [ -z "$dir" ]; then
      rm -rf "$cache/src/$name/$v"
      mkdir -p "$cache/src/$name/$v"
      if ! (cd "$cache/src/$name/$v" && apt-get source -qq "$name=$v" >/dev/null 2>&1); then
        rm -rf "$cache/src/$name/$v"
        continue
      fi
      dir=$(find "$cache/src/$name/$v" -mindepth 1 -maxdepth 1 -type d | head -n1 || true)
    fi
    [ -n "$dir" ] || continue
    SRC_DIR=$dir SRC_VERSION=$v
    return 0
  done
  # No version came whole: the newest upstream tarball Debian holds, without Debian's changes
  # (its version carries "-upstream", so the complete package replaces it once it can be had).
  local orig
  for v in $(src_versions "$name"); do
    dir=$(find "$cache/src/$name/$v-upstream" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n1 || true)
    if [ -z "$dir" ]; then
      rm -rf "$cache/src/$name/$v-upstream"
      mkdir -p "$cache/src/$name/$v-upstream"
      (cd "$cache/src/$name/$v-upstream" && apt-get source -qq --download-only "$name=$v" >/dev/null 2>&1) || true
      orig=$(find "$cache/src/$name/$v-upstream" -maxdepth 1 -name '*.orig.tar.*' ! -name '*.asc' | head -n1 || true)
      [ -n "$orig" ] || { rm -rf "$cache/src/$name/$v-upstream"; continue; }
      tar -xf "$orig" -C "$cache/src/$name/$v-upstream"
      dir=$(find "$cache/src/$name/$v-upstream" -mindepth 1 -maxdepth 1 -type d | head -n1 || true)
    fi
    [ -n "$dir" ] || continue
    echo "build-windows: $name $v: Debian's changes cannot be fetched, building its upstream source" >&2
    SRC_DIR=$dir SRC_VERSION=$v-upstream
    return 0
  done
  echo "build-windows: no source package of $name could be fetched" >&2
  return 1
}

# cached KEY: true when $cache/KEY holds a finished build.
cached() { [ -f "$cache/$1/.vyr-built" ]; }
done_build() { touch "$cache/$1/.vyr-built"; }

# A CMake project cross-built with the toolchain file into its prefix.
cmake_lib() {
  local src=$1 prefix=$2; shift 2
  local b=$cache/build/$(basename "$prefix")
  rm -rf "$b" "$prefix"
  mkdir -p "$cache/build"
  cmake -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DVYR_WIN_PREFIXES="$(IFS=';'; echo "${prefixes[*]}")" "$@" >"$b.log" 2>&1 ||
    { tail -n 40 "$b.log" >&2; return 1; }
  nice cmake --build "$b" -j "$jobs" >>"$b.log" 2>&1 && cmake --install "$b" >>"$b.log" 2>&1 ||
    { tail -n 40 "$b.log" >&2; return 1; }
  rm -rf "$b"
}

prefixes=()

# OpenSSL: static libcrypto and libssl. The longest build, so it goes first.
fetch openssl
openssl_key=openssl-$SRC_VERSION
openssl=$cache/$openssl_key
if ! cached "$openssl_key"; then
  log "building $openssl_key (several minutes)"
  rm -rf "$openssl"
  (cd "$SRC_DIR" && { make distclean >/dev/null 2>&1 || true; } &&
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$mingw- \
      --prefix="$openssl" --libdir=lib >"$cache/$openssl_key.log" 2>&1 &&
    nice make -j "$jobs" build_libs >>"$cache/$openssl_key.log" 2>&1 &&
    make install_dev >>"$cache/$openssl_key.log" 2>&1) ||
    { tail -n 40 "$cache/$openssl_key.log" >&2; exit 1; }
  done_build "$openssl_key"
fi
prefixes+=("$openssl")

# curl over that OpenSSL, HTTP and HTTPS only. Its key names the OpenSSL it was built against.
fetch curl
curl_key=curl-$SRC_VERSION+$openssl_key
curl=$cache/$curl_key
if ! cached "$curl_key"; then
  log "building $curl_key"
  cmake_lib "$SRC_DIR" "$curl" -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$openssl" \
    -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  done_build "$curl_key"
fi
prefixes+=("$curl")

# GLFW: the panel's window.
fetch glfw3
glfw_key=glfw3-$SRC_VERSION
glfw=$cache/$glfw_key
if ! cached "$glfw_key"; then
  log "building $glfw_key"
  cmake_lib "$SRC_DIR" "$glfw" -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
  done_build "$glfw_key"
fi
prefixes+=("$glfw")

# Dear ImGui: its core, std::string helpers and the GLFW and OpenGL 3 back ends, as one static
# library with its own stb copies (Debian's build swaps in libstb, which Windows does not need).
fetch imgui
imgui_key=imgui-$SRC_VERSION
imgui=$cache/$imgui_key
if ! cached "$imgui_key"; then
  log "building $imgui_key"
  rm -rf "$imgui"
  mkdir -p "$imgui/include/imgui/backends" "$imgui/lib" "$cache/build/$imgui_key"
  printf '%s\n' imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp misc/cpp/imgui_stdlib.cpp \
      backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp |
    SRC_DIR=$SRC_DIR OUT=$cache/build/$imgui_key GLFW=$glfw CXX=$mingw-g++-posix xargs -P "$jobs" -I{} \
      sh -c 'nice "$CXX" -std=c++20 -O2 -w -I"$SRC_DIR" -I"$GLFW/include" -c "$SRC_DIR/$1" \
               -o "$OUT/$(basename "$1" .cpp).o"' sh {}
  $mingw-gcc-ar-posix rcs "$imgui/lib/libimgui.a" "$cache/build/$imgui_key"/*.o
  cp "$SRC_DIR"/*.h "$SRC_DIR"/misc/cpp/imgui_stdlib.h "$imgui/include/imgui/"
  cp "$SRC_DIR"/backends/imgui_impl_glfw.h "$SRC_DIR"/backends/imgui_impl_opengl3.h \
     "$SRC_DIR"/backends/imgui_impl_opengl3_loader.h "$imgui/include/imgui/backends/"
  rm -rf "$cache/build/$imgui_key"
  done_build "$imgui_key"
fi
prefixes+=("$imgui")

# libqrencode: the access code's QR symbol.
fetch qrencode
qrencode_key=qrencode-$SRC_VERSION
qrencode=$cache/$qrencode_key
if ! cached "$qrencode_key"; then
  log "building $qrencode_key"
  cmake_lib "$SRC_DIR" "$qrencode" -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON
  done_build "$qrencode_key"
fi
prefixes+=("$qrencode")

# GoogleTest, for the node's test programs.
if [ "$tests" = ON ]; then
  fetch googletest
  gtest_key=googletest-$SRC_VERSION
  gtest=$cache/$gtest_key
  if ! cached "$gtest_key"; then
    log "building $gtest_key"
    cmake_lib "$SRC_DIR" "$gtest" -Dgtest_disable_pthreads=OFF
    done_build "$gtest_key"
  fi
  prefixes+=("$gtest")
fi

# The header-only libraries, copied from their installed Debian packages, with small CMake
# package files that use them header-only.
hdr_key=headers
for p in libasio-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev; do
  hdr_key+=-$(dpkg-query -W -f='${Version}' "$p" | tr ':' '_')
done
headers=$cache/$hdr_key
if ! cached "$hdr_key"; then
  log "collecting $hdr_key"
  rm -rf "$headers"
  mkdir -p "$headers/include" "$headers/lib/cmake"
  cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann /usr/include/CLI \
        /usr/include/spdlog /usr/include/fmt "$headers/include/"
  pkgconf() {  # NAME TARGET DEFINITIONS [LINKS]
    mkdir -p "$headers/lib/cmake/$1"
    cat >"$headers/lib/cmake/$1/$1Config.cmake" <<EOF
if(NOT TARGET $2)
  add_library($2 INTERFACE IMPORTED)
  set_target_properties($2 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS "$3"
    INTERFACE_LINK_LIBRARIES "${4:-}")
endif()
set($1_FOUND TRUE)
EOF
  }
  pkgconf nlohmann_json nlohmann_json::nlohmann_json ""
  pkgconf CLI11 CLI11::CLI11 ""
  pkgconf fmt fmt::fmt "FMT_HEADER_ONLY"
  pkgconf spdlog spdlog::spdlog "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL" "fmt::fmt"
  sed -i '1i find_package(fmt REQUIRED CONFIG)' "$headers/lib/cmake/spdlog/spdlogConfig.cmake"
  done_build "$hdr_key"
fi
prefixes+=("$headers")

# ---- A wine prefix for the test programs -------------------------------------------------------
# The build lists each test program's tests by running it under wine; a prefix made once (and
# kept with the libraries) spares every build the minute wine takes to set one up.
if [ "$tests" = ON ]; then
  export WINEPREFIX=$cache/wine-$(dpkg-query -W -f='${Version}' wine64 | tr ':~' '__')
  export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/.vyr-built" ]; then
    log "setting up the wine prefix $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    /usr/lib/wine/wineserver -w
    touch "$WINEPREFIX/.vyr-built"
  fi
  echo "$WINEPREFIX" >"$cache/wine-prefix"
fi

# ---- The programs ------------------------------------------------------------------------------
log "building vyr_core.exe and vyr_gui.exe in $build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVYR_WIN_PREFIXES="$(IFS=';'; echo "${prefixes[*]}")" \
  -DVYR_BUILD_TESTS="$tests" >/dev/null
targets=(vyr_core vyr_gui)
if [ "$tests" = ON ]; then
  # The test programs that build for Windows (see scripts/test-windows.sh for what runs).
  targets+=($(bash scripts/test-windows.sh --list-programs) vyr_tray_window_test)
fi
nice cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"

core_exe=$build_dir/core/vyr_core.exe
gui_exe=$build_dir/gui/vyr_gui.exe
# Only system DLLs may be needed.
for exe in "$core_exe" "$gui_exe"; do
  $mingw-strip -o "$exe.stripped" "$exe"
  dlls=$($mingw-objdump -p "$exe.stripped" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
  for d in $dlls; do
    case $d in
      kernel32.dll|user32.dll|gdi32.dll|shell32.dll|advapi32.dll|ws2_32.dll|mswsock.dll|crypt32.dll|\
      bcrypt.dll|opengl32.dll|msvcrt.dll|ole32.dll|imm32.dll|shlwapi.dll|api-ms-win-*) ;;
      *) echo "build-windows: $exe needs $d, which Windows does not ship" >&2; exit 1 ;;
    esac
  done
done

# ---- The release zip ---------------------------------------------------------------------------
version=$(sed -n 's/^project(vyr VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=vyr-$version-win64
stage=$build_dir/$name
rm -rf "$stage" "$build_dir/$name.zip"
mkdir -p "$stage/fonts"
cp "$core_exe.stripped" "$stage/vyr_core.exe"
cp "$gui_exe.stripped" "$stage/vyr_gui.exe"
sed 's/$/\r/' packaging/windows/README.txt >"$stage/README.txt"  # Windows line ends
# A font with Cyrillic glyphs for systems (and wine) without Segoe UI and Consolas.
cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf \
   "$stage/fonts/"
cp /usr/share/doc/fonts-dejavu-core/copyright "$stage/fonts/LICENSE.txt"
(cd "$build_dir" && TZ=UTC zip -q -X -r "$name.zip" "$name")
log "done: $core_exe, $gui_exe, $build_dir/$name.zip"
