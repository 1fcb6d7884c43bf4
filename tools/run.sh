#!/bin/bash
# Builds the game and runs it.
# With a working X display it opens the window; quit with q or by closing it.
# Without one it runs the game on a private virtual X display, saves a
# screenshot to snake-screenshot.png (in the directory it was started from),
# then presses q so the game ends cleanly, and reports the exit status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start_dir=$(pwd)
cd "$root"

tools/install-deps.sh
build=${SNAKE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target snake
cd "$build"   # the game reads font.dds from its working directory

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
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
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$runtime_dir/display" >/dev/null 2>&1 &
xvfb_pid=$!
n=""
for _ in $(seq 1 200); do
  n=$(head -n1 "$runtime_dir/display" 2>/dev/null || true)
  [ -n "$n" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$n" ] || { echo "could not start a virtual X display" >&2; exit 1; }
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
