#!/bin/bash
# The installed package, used the way another project uses it: installs the
# build into a private prefix, configures and builds examples/ as a project
# of its own against that prefix only, runs the session layer's example
# (net_pong) as host and player through the lossy relay, with forged
# datagrams, runs the drawing example on this (virtual) display and checks
# its picture, that the triangle turns, and that q ends it with status 0 and
# no validation message.
#
# Environment: SNAKE_SOURCE_DIR, SNAKE_BINARY_DIR; DISPLAY from
# tests/run_with_xvfb.sh.
set -euo pipefail
src=${SNAKE_SOURCE_DIR:?} bin=${SNAKE_BINARY_DIR:?}
work=$(mktemp -d /tmp/snake-package.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; fail "$*"; }; }

prefix=$work/prefix
quiet cmake --install "$bin" --prefix "$prefix"
[ ! -e "$prefix/include/snake_platform/tessel_graphics_vulkan.h" ] || fail "back-end header installed"
# Each installed header stands on its own, in C and in C++: nothing it
# includes was left out of the installation.
for h in "$prefix"/include/snake_platform/*.h; do
  echo "#include <snake_platform/${h##*/}>" >"$work/one.c"
  cp "$work/one.c" "$work/one.cpp"
  quiet cc -std=c11 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" "$work/one.c"
  quiet c++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" "$work/one.cpp"
done

# A copy outside the tree, so nothing can reach the sources by a relative path.
cp -r "$src/examples" "$work/example"
quiet cmake -S "$work/example" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
quiet cmake --build "$work/build"
! grep -rlF -e "$src/" -e "$bin/" "$work/build/build.ninja" "$work/build/CMakeCache.txt" >/dev/null ||
  fail "the example build refers to the source or build tree"

# net_pong, as built against the prefix: a game through the lossy relay
# (tests/e2e/lossy_relay.cpp, from the build) while the relay forges
# datagrams from each side's own address.
source "$src/tests/e2e/lib/pong_relay.bash"
pong_through_relay "$work/build/net_pong" "$bin/tests/e2e_lossy_relay" "$work" --forge 200 ||
  fail "net_pong through the relay"

cd "$work/build"
./hello_platform >"$work/out" 2>"$work/err" &
pid=$!
win=""
for _ in $(seq 1 300); do
  win=$(xdotool search --name '^Hello platform$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; fail "the example ended before its window appeared"; }
  sleep 0.1
done
[ -n "$win" ] || fail "no window"

# count <png> <w>x<h>+<x>+<y> <awk condition>: matching pixels. The
# condition sees r, g, b (0 to 255) and their largest and smallest, mx, mn.
count() {
  convert "$1" -crop "$2" +repage -depth 8 txt:- |
    awk -F'[(),]' 'NR > 1 {
      r = $3; g = $4; b = $5
      mx = r > g ? r : g; mx = mx > b ? mx : b
      mn = r < g ? r : g; mn = mn < b ? mn : b
      if ('"$3"') n++
    } END { print n + 0 }'
}
# picture <png>: whether it shows everything the example draws; sets
# problem to what is missing and prints the figures.
picture() {
  local a=$1
  # The triangle (centre 220,320, corners 150 away): whatever its angle it
  # covers the disc of radius 75 around the centre, and so the 100 by 100
  # square in it; its corners keep pure red, green and blue.
  local covered colourful reds greens blues yellow white glyphs magenta black
  covered=$(count "$a" 100x100+170+270 'mx > 40')
  colourful=$(count "$a" 100x100+170+270 'mx - mn > 60')
  reds=$(count "$a" 400x400+20+120 'r > 150 && g < 80 && b < 80')
  greens=$(count "$a" 400x400+20+120 'g > 150 && r < 80 && b < 80')
  blues=$(count "$a" 400x400+20+120 'b > 150 && r < 80 && g < 80')
  # The quad (480..700, 220..440): yellow.
  yellow=$(count "$a" 200x200+490+230 'r > 200 && g > 200 && b < 60')
  # The text line (from 40,40, 39 characters of 9 by 16): white.
  white=$(count "$a" 351x16+40+40 'r > 200 && g > 200 && b > 200')
  # The font texture (576 by 64 from 20,500): white glyphs on black.
  glyphs=$(count "$a" 576x64+20+500 'mn > 200')
  # The program's own pipeline: a magenta triangle (top 700,485, base y 585).
  magenta=$(count "$a" 40x40+680+540 'r > 200 && g < 60 && b > 200')
  # Between them all: the black clear.
  black=$(count "$a" 780x10+10+472 'mx < 20')
  echo "triangle: $covered covered, $colourful colourful, $reds red, $greens green, $blues blue; quad: $yellow yellow; text: $white white; font texture: $glyphs white; own pipeline: $magenta magenta; background: $black black"
  problem=""
  [ "$covered" -eq 10000 ] && [ "$colourful" -gt 3000 ] || problem="no colour triangle"
  [ "$reds" -gt 20 ] && [ "$greens" -gt 20 ] && [ "$blues" -gt 20 ] || problem="the triangle lacks a corner colour"
  [ "$yellow" -eq 40000 ] || problem="the quad is not solid yellow"
  [ "$white" -gt 400 ] || problem="no white text"
  [ "$glyphs" -gt 3000 ] && [ "$glyphs" -lt 20000 ] || problem="no font texture"
  [ "$magenta" -eq 1600 ] || problem="no triangle from the program's own pipeline"
  [ "$black" -eq 7800 ] || problem="the background is not the black clear"
  [ -z "$problem" ]
}

# A loaded machine may take a while over the first frames: up to 10 s for
# the picture, then up to 5 s for the triangle to turn.
for _ in $(seq 1 20); do
  sleep 0.5
  import -window "$win" "$work/a.png"
  picture "$work/a.png" && break
done
[ -z "$problem" ] || fail "$problem"
for _ in $(seq 1 10); do
  sleep 0.5
  import -window "$win" "$work/b.png"
  moved=$(compare -metric AE -crop 400x400+20+120 "$work/a.png" "$work/b.png" null: 2>&1 || true)
  moved=${moved%% *}
  [ "$moved" -gt 500 ] 2>/dev/null && break
done
echo "triangle pixels changed: $moved"
[ "$moved" -gt 500 ] 2>/dev/null || fail "the triangle does not turn"

xdotool key --window "$win" q
status=0
for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "q did not end the example within 5 s"
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || { cat "$work/err" >&2; fail "exit status $status after q"; }
grep -q "^enabling validation" "$work/out" || fail "the run was not under the validation layer"
! grep -q "validation layer:" "$work/err" || { cat "$work/err" >&2; fail "validation messages"; }
echo "example: picture right, q gave status 0"
