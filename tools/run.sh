#!/bin/bash
# Builds the game and runs it.
# With a working X display it opens the window; quit with q or by closing it.
# Without one it runs the game on a private virtual X display, saves a
# screenshot to snake-screenshot.png (in the directory it was started from),
# then presses q so the game ends cleanly, and reports the exit status.
#
# Installs what building and running need (tools/deps/run.list, and
# tools/deps/headless.list without a display). One line per step; package
# and compiler output go to <build dir>/run.log. SNAKE_BUILD_DIR picks the
# build directory (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start_dir=$(pwd)
cd "$root"
source tools/quiet.bash

build=${SNAKE_BUILD_DIR:-build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
quiet_start "$build/run.log"

have_display=0
purposes=(run)
if [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1; then
  have_display=1
elif [ -n "${DISPLAY:-}" ] && ! command -v xdpyinfo >/dev/null; then
  # xdpyinfo comes with the run packages; ask again once they are in.
  have_display=2
fi
[ "$have_display" = 1 ] || purposes+=(headless)
tools/install-deps.sh "${purposes[@]}" || quiet_fail $?
if [ "$have_display" = 2 ]; then
  have_display=0
  xdpyinfo >/dev/null 2>&1 && have_display=1
  [ "$have_display" = 1 ] || tools/install-deps.sh headless || quiet_fail $?
fi

# A build directory made by tools/test.sh is used as it is; a new one gets
# only the game.
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "configuring"
  step cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSNAKE_TESTS=OFF -DSNAKE_BENCH=OFF
fi
build_step "$build" --target snake snake_font
cd "$build"   # the game reads font.dds from its working directory

if [ "$have_display" = 1 ]; then
  echo "running on display $DISPLAY"
  exec ./snake
fi

# --- No display: a private virtual one ---------------------------------------
shot="$start_dir/snake-screenshot.png"
xvfb_pid=""
game_pid=""
runtime_dir=$(mktemp -d /tmp/snake-run.XXXXXX)
chmod 700 "$runtime_dir"
cleanup() {
  if [ -n "$game_pid" ] && kill -0 "$game_pid" 2>/dev/null; then kill "$game_pid"; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$runtime_dir"
}
trap cleanup EXIT

# The server picks a free display number itself (-displayfd).
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$runtime_dir/display" >>"$SNAKE_LOG" 2>&1 &
xvfb_pid=$!
n=""
for _ in $(seq 1 200); do
  n=$(head -n1 "$runtime_dir/display" 2>/dev/null || true)
  [ -n "$n" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$n" ] || { echo "could not start a virtual X display" >&2; quiet_fail 1; }
export DISPLAY=":$n"
export XDG_RUNTIME_DIR="$runtime_dir"
echo "running on virtual display $DISPLAY"

./snake &
game_pid=$!
win=""
for _ in $(seq 1 200); do
  win=$(xdotool search --name '^Morrow$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  kill -0 "$game_pid" 2>/dev/null || break
  sleep 0.1
done
status=0
if [ -z "$win" ]; then
  wait "$game_pid" || status=$?
  game_pid=""
  echo "snake ended before its window appeared, status $status"
  exit "$status"
fi
# Steer toward a far corner so the picture shows the snake on the move (a
# snake that reaches the pointer circles it and soon bites itself).
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove $((X + 40)) $((Y + 560))
sleep 2
import -window "$win" "$shot"
echo "screenshot: $shot"
xdotool key --window "$win" q
wait "$game_pid" || status=$?
game_pid=""
echo "snake exited with status $status"
exit "$status"
