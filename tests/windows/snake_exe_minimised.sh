#!/bin/bash
# The Windows executable minimised under wine: with a window manager
# (openbox) on the virtual X display, a minimise reaches the program as a
# Windows minimise. Minimised, the game waits instead of spinning: its
# process stays within 2% of a core. Restored, it draws again; q then ends
# it with status 0 and nothing on standard error.
#
# Runs on the virtual X display of tests/run_with_xvfb.sh. Environment:
# SNAKE_WIN_EXE (snake.exe), SNAKE_WINEPREFIX, SNAKE_FONT_DDS,
# SNAKE_SOURCE_DIR.
set -euo pipefail
: "${SNAKE_WIN_EXE:?}" "${SNAKE_WINEPREFIX:?}" "${SNAKE_FONT_DDS:?}" "${SNAKE_SOURCE_DIR:?}"

work=$(mktemp -d /tmp/snake-win-min.XXXXXX)
# The CPU and picture helpers of the game's own tests; the wine steps after
# them, whose window search waits longer.
source "$SNAKE_SOURCE_DIR/tests/e2e/lib/game.bash"
source "$(dirname "$0")/lib.bash"
stop_wine

command -v openbox >/dev/null || fail "openbox is not installed (tools/install-deps.sh)"
openbox --sm-disable >"$work/wm.txt" 2>&1 &
wm_pid=$!
trap 'kill "$wm_pid" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || fail "openbox did not start"

cp "$SNAKE_FONT_DDS" "$work/font.dds"
cd "$work"
export VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation
"$SNAKE_SOURCE_DIR/tools/wine-run.sh" "$SNAKE_WINEPREFIX" "$SNAKE_WIN_EXE" >"$work/out" 2>"$work/err" </dev/null &
pid=$!
wait_for_window

# The first drawn frame: the apple.
for _ in $(seq 1 120); do
  sleep 0.5
  import -window "$win" "$work/start.png" 2>/dev/null || continue
  [ "$(red_pixels "$work/start.png")" -ge 50 ] && break
  kill -0 "$pid" 2>/dev/null || fail "the game ended by itself"
done
[ "$(red_pixels "$work/start.png")" -ge 50 ] || fail "no apple drawn within a minute"

xdotool windowminimize "$win"
for _ in $(seq 1 50); do
  xprop -id "$win" WM_STATE 2>/dev/null | grep -q Iconic && break
  sleep 0.1
done
xprop -id "$win" WM_STATE | grep -q Iconic || fail "the window was not minimised"
sleep 1
# The prefix's own server (other prefixes may have theirs): it works in a
# directory named after the prefix's device and inode. What it does for the
# game, the Windows kernel would do on Windows, at a fraction of the cost;
# it is shown, not bounded.
server_dir=server-$(stat -c '%D' "$SNAKE_WINEPREFIX")-$(printf '%x' "$(stat -c '%i' "$SNAKE_WINEPREFIX")")
server=""
for p in $(pgrep '^wineserver' || true); do
  [ "$(basename "$(readlink "/proc/$p/cwd" 2>/dev/null)")" = "$server_dir" ] && server=$p
done
[ -n "$server" ] || fail "no wine server for the prefix (one working in a directory $server_dir)"
g0=$(cpu_ns "$pid") s0=$(cpu_ns "$server")
sleep 3
g1=$(cpu_ns "$pid") s1=$(cpu_ns "$server")
kill -0 "$pid" 2>/dev/null || fail "the game ended while minimised"
cpu=$(awk -v a="$g0" -v b="$g1" 'BEGIN { printf "%.2f", (b - a) / 3e9 * 100 }')
server_cpu=$(awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.2f", (b - a) / 3e9 * 100 }')
echo "CPU while minimised: $cpu% of a core (and the wine server $server_cpu%)"
awk -v c="$cpu" 'BEGIN { exit !(c <= 2) }' || fail "the minimised game used $cpu% of a core, more than 2%"

xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowmap --sync "$win"
sleep 1
import -window "$win" "$work/restored.png" || fail "could not take a screenshot after the restore"
[ "$(red_pixels "$work/restored.png")" -ge 50 ] || fail "no apple drawn after the restore"
cmp -s <(convert "$work/start.png" rgb:-) <(convert "$work/restored.png" rgb:-) &&
  fail "the picture after the restore is the one from before"

xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key --window "$win" q 2>/dev/null || true
xdotool key q 2>/dev/null || true
wait_for_end 30 "the q key"
[ "$status" = 0 ] || fail "exit status $status"
[ ! -s "$work/err" ] || fail "output on standard error"
echo "snake.exe minimised and restored, then ended with status 0"
