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

shot="$start_dir/snake-screenshot.png"
headless() {
  ./snake &
  pid=$!
  win=""
  for _ in $(seq 1 200); do
    win=$(xdotool search --name '^Morrow$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$win" ]; then
    wait "$pid"; return $?
  fi
  sleep 3
  import -window root "$shot"
  echo "screenshot: $shot"
  xdotool key --window "$win" q 2>/dev/null || xdotool key q
  status=0
  wait "$pid" || status=$?
  echo "snake exited with status $status"
  return $status
}
export -f headless
export shot
exec "$root/tests/run_with_xvfb.sh" bash -c headless
