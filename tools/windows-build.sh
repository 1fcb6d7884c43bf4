#!/bin/bash
# Cross-builds the Windows x86-64 console executables (snake.exe and
# snake_duel.exe) and the CPU-only unit tests with MinGW-w64, from Debian's
# packages only. Both executables carry SDL2 and libsodium, statically.
#
#   tools/windows-build.sh [build dir]        default: build-win in the tree
#
# Steps:
#  1. SDL2, once per machine: Debian's own source package (apt-get source),
#     built as a static library with the MinGW toolchain and installed into
#     a cache outside the checkout ($SNAKE_MINGW_CACHE, by default
#     /var/cache/snake-mingw, or ~/.cache/snake-mingw when that is not
#     writable). Its directory name carries the SDL2 and compiler versions,
#     so an upgrade of either builds a fresh one.
#     libsodium the same way, beside it: the source of the installed
#     libsodium-dev, configured for the target, static only.
#  2. The Vulkan headers and volk from the host's Debian packages, copied
#     into a private prefix in the build directory: the host's /usr/include
#     never goes on the cross compiler's path.
#  3. The tree, configured with cmake/mingw-w64-x86_64.cmake and wine as the
#     cross-compiling emulator, so "ctest --test-dir <build dir>" runs the
#     tests under wine in a private prefix (tools/wine-run.sh).
#
# Environment: SNAKE_WERROR=OFF builds without -Werror.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-win}
mkdir -p "$build"
build=$(cd "$build" && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32

if [ -z "${SNAKE_MINGW_CACHE:-}" ]; then
  if mkdir -p /var/cache/snake-mingw 2>/dev/null && [ -w /var/cache/snake-mingw ]; then
    SNAKE_MINGW_CACHE=/var/cache/snake-mingw
  else
    SNAKE_MINGW_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/snake-mingw
  fi
fi
cache=$SNAKE_MINGW_CACHE
mkdir -p "$cache"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

log() { echo "windows-build: $*"; }

# The cross compilers and wine (tools/deps/windows.list); quick when present.
"$root/tools/install-deps.sh" run windows

# apt-get source needs deb-src entries. They are derived from the machine's
# own Debian entries (same archive, suites, components and key), so the
# source matches the binary packages installed from there.
ensure_deb_src() {
  if apt-cache showsrc libsdl2 2>/dev/null | grep -q '^Package: libsdl2$'; then
    return 0
  fi
  local out=/etc/apt/sources.list.d/snake-deb-src.sources tmp
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # deb822 stanzas: keep those of Types "deb", retyped as "deb-src".
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
      /etc/apt/sources.list.d/debian.sources > "$tmp"
  fi
  if [ ! -s "$tmp" ] && [ -f /etc/apt/sources.list ]; then
    # One-line format.
    grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list | grep -i debian |
      sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' > "$tmp" || true
    out=/etc/apt/sources.list.d/snake-deb-src.list
  fi
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    echo "windows-build: no Debian entry in the apt sources to derive deb-src from" >&2
    return 1
  fi
  log "adding deb-src entries: $out"
  $SUDO install -m 644 "$tmp" "$out"
  rm -f "$tmp"
  $SUDO apt-get update -qq
}

sdl_version=$(dpkg-query -W -f='${source:Version}' libsdl2-dev 2>/dev/null || true)
[ -n "$sdl_version" ] || { echo "windows-build: libsdl2-dev is not installed (tools/install-deps.sh)" >&2; exit 1; }
gcc_version=$($triple-gcc-posix -dumpfullversion)
sdl_prefix=$cache/sdl2-${sdl_version//[:+~]/_}-gcc$gcc_version

prepare_sdl2() {
  [ -f "$sdl_prefix/.complete" ] && return 0
  local t0=$SECONDS work
  ensure_deb_src
  work=$cache/work
  rm -rf "$work" "$sdl_prefix"
  mkdir -p "$work"
  log "building SDL2 $sdl_version for $triple into $sdl_prefix"
  # The _apt sandbox user may not be able to write into the cache.
  (cd "$work" && apt-get -q -o APT::Sandbox::User=root source "libsdl2=$sdl_version" >/dev/null)
  local src
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libsdl2-*' | head -n 1)
  [ -n "$src" ] || { echo "windows-build: apt-get source gave no libsdl2 tree" >&2; exit 1; }
  cmake -S "$src" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$sdl_prefix" \
    -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON \
    -DSDL_INSTALL_TESTS=OFF >"$work/configure.log" 2>&1 ||
    { tail -n 40 "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; exit 1; }
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
  touch "$sdl_prefix/.complete"
  log "SDL2 ready in $((SECONDS - t0)) s"
}

sodium_source=$(dpkg-query -W -f='${source:Package}=${source:Version}' libsodium-dev 2>/dev/null || true)
[ -n "$sodium_source" ] || { echo "windows-build: libsodium-dev is not installed (tools/install-deps.sh)" >&2; exit 1; }
sodium_version=${sodium_source#*=}
sodium_prefix=$cache/libsodium-${sodium_version//[:+~]/_}-gcc$gcc_version

prepare_sodium() {
  [ -f "$sodium_prefix/.complete" ] && return 0
  local t0=$SECONDS work src
  ensure_deb_src
  work=$cache/work
  rm -rf "$work" "$sodium_prefix"
  mkdir -p "$work"
  log "building libsodium $sodium_version for $triple into $sodium_prefix"
  (cd "$work" && apt-get -q -o APT::Sandbox::User=root source "$sodium_source" >/dev/null)
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*' | head -n 1)
  [ -n "$src" ] || { echo "windows-build: apt-get source gave no libsodium tree" >&2; exit 1; }
  # The source package carries no configure script: made here with
  # autoreconf, as Debian's own build does. SODIUM_STATIC, as its users
  # are compiled (CMakeLists.txt): its headers then put no export or import
  # attribute on any function.
  (cd "$src" && autoreconf -fi && ./configure --host="$triple" --prefix="$sodium_prefix" \
     --disable-shared --enable-static --disable-dependency-tracking \
     CC="$triple-gcc-posix" AR="$triple-gcc-ar-posix" RANLIB="$triple-gcc-ranlib-posix" \
     CPPFLAGS=-DSODIUM_STATIC) >"$work/configure.log" 2>&1 ||
    { tail -n 40 "$work/configure.log" >&2; exit 1; }
  make -C "$src" -j"$(nproc)" >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; exit 1; }
  make -C "$src" install >>"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; exit 1; }
  rm -rf "$work"
  touch "$sodium_prefix/.complete"
  log "libsodium ready in $((SECONDS - t0)) s"
}

# The Vulkan headers and volk as installed for the host: plain headers, the
# same for every target. volk loads vulkan-1.dll at run time, so nothing is
# linked against a Vulkan library.
prepare_vulkan_headers() {
  local dst=$build/vulkan-prefix/include
  rm -rf "$build/vulkan-prefix"
  mkdir -p "$dst"
  cp -r /usr/include/vulkan /usr/include/vk_video /usr/include/volk.h /usr/include/volk.c "$dst/"
}

(
  flock 9
  prepare_sdl2
  prepare_sodium
) 9>"$cache/.lock"
prepare_vulkan_headers

t0=$SECONDS
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSNAKE_WERROR="${SNAKE_WERROR:-ON}" -DSNAKE_BENCH=OFF \
  -DCMAKE_FIND_ROOT_PATH="$sdl_prefix;$sodium_prefix;$build/vulkan-prefix" \
  -DCMAKE_PREFIX_PATH="$sdl_prefix" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/tools/wine-run.sh;$build/wineprefix" >/dev/null
# The executables first, so they are there to run even when a test program
# does not build; then everything else, reporting every failure at once.
cmake --build "$build" --target snake snake_duel
status=0
cmake --build "$build" -- -k 0 || status=$?
log "built in $((SECONDS - t0)) s: $build/snake.exe"

# A new wine prefix takes a while to create; do it here rather than in
# the first test. Programs with a window get a prefix of their own: wine
# binds a prefix's desktop to the display of whichever program started its
# server first, and the unit tests run without one.
if [ ! -f "$build/wineprefix/.ready" ]; then
  t0=$SECONDS
  "$root/tools/wine-run.sh" "$build/wineprefix" cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
  log "wine prefix created in $((SECONDS - t0)) s"
fi
if [ ! -f "$build/wineprefix-display/.ready" ]; then
  # A consistent copy needs the original's server gone (it saves the
  # registry on the way out).
  WINEPREFIX=$build/wineprefix wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$build/wineprefix wineserver -w >/dev/null 2>&1 || true
  rm -rf "$build/wineprefix-display"
  cp -a "$build/wineprefix" "$build/wineprefix-display"
  # The copy must not point at the original's server.
  rm -f "$build/wineprefix-display/wineserver" "$build/wineprefix-display/.lock"
fi
exit $status
