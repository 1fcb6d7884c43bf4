#!/bin/bash
# Builds the game and runs it.
# With a working X display it opens the window; quit with q or by closing it.
# Without one it runs the game on a private virtual X display, waits for the
# window to show a drawn frame (the red apple), saves a screenshot to
# snake-screenshot.png (in the directory it was started from), then presses
# q so the game ends cleanly, and reports the exit status. When no drawn
# frame shows within SNAKE_RUN_FRAME_SECONDS (default 120) it says so in one
# line, saves no screenshot and ends with status 1.
#
# Installs what building and running need (tools/deps/run.list, and
# tools/deps/headless.list without a display). One line per step; package
# and compiler output go to <build dir>/run.log. SNAKE_BUILD_DIR picks the
# build directory (default: build). Besides the game it builds the platform
# layer's package archive, so that `cmake --install <build dir>` works next.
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
build_step "$build" --target snake snake_font snake_platform_package
cd "$build"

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
# One bound, from the game's start, for its window and its first drawn frame.
frame_seconds=${SNAKE_RUN_FRAME_SECONDS:-120}
now_ms() { echo $((${EPOCHREALTIME/[.,]/} / 1000)); }
started_ms=$(now_ms)
in_time() { [ $(($(now_ms) - started_ms)) -lt $((frame_seconds * 1000)) ]; }
status=0
win=""
while [ -z "$win" ] && kill -0 "$game_pid" 2>/dev/null && in_time; do
  win=$(xdotool search --name '^Morrow$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] || sleep 0.1
done
if [ -z "$win" ] && ! kill -0 "$game_pid" 2>/dev/null; then
  wait "$game_pid" || status=$?
  game_pid=""
  echo "snake ended before its window appeared, status $status" >&2
  exit $((status == 0 ? 1 : status))
fi
window_ms=$(now_ms)

# shows_frame <png>: whether the picture is a drawn frame of the game, told
# by the red apple (at least 30 pixels of red from 192 with green and blue
# below 64); a window that has not yet drawn shows black.
shows_frame() {
  local red
  red=$(stream -map rgb -storage-type char "$1" - 2>>"$SNAKE_LOG" | od -An -v -tu1 -w3 |
    awk '$1 >= 192 && $2 < 64 && $3 < 64 { n++ } END { print n + 0 }')
  [ "${red:-0}" -ge 30 ]
}
# await_frame <png>: screenshots of the window into <png> until one shows a
# drawn frame; false once the bound has passed or the game has ended.
await_frame() {
  [ -n "$win" ] || return 1
  while :; do
    if import -window "$win" "$1" 2>>"$SNAKE_LOG" && shows_frame "$1"; then
      return 0
    fi
    kill -0 "$game_pid" 2>/dev/null && in_time || return 1
    sleep 0.25
  done
}
# ended_within <seconds>: waits that long at most for the game to end, and
# sets status to its exit status when it did.
ended_within() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$game_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$game_pid" 2>/dev/null && return 1
  wait "$game_pid" || status=$?
  game_pid=""
}
no_frame() {
  rm -f "$runtime_dir/shot.png"
  if kill -0 "$game_pid" 2>/dev/null; then
    echo "snake showed no drawn frame within $frame_seconds s of starting (SNAKE_RUN_FRAME_SECONDS); no screenshot saved" >&2
    kill "$game_pid" 2>/dev/null || true
    ended_within 5 || kill -KILL "$game_pid" 2>/dev/null || true
    exit 1
  fi
  wait "$game_pid" || status=$?
  game_pid=""
  echo "snake ended with status $status before it showed a drawn frame; no screenshot saved" >&2
  exit $((status == 0 ? 1 : status))
}

await_frame "$runtime_dir/shot.png" || no_frame
ms=$(($(now_ms) - window_ms))
echo "first drawn frame $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s after the window appeared"
# Steer toward a far corner so the picture shows the snake on the move (a
# snake that reaches the pointer circles it and soon bites itself).
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove $((X + 40)) $((Y + 560))
sleep 2
await_frame "$runtime_dir/shot.png" || no_frame
mv "$runtime_dir/shot.png" "$shot"
echo "screenshot: $shot"
xdotool key --window "$win" q
ended_within 10 || { echo "snake did not end within 10 s of q" >&2; exit 1; }
echo "snake exited with status $status"
exit "$status"
