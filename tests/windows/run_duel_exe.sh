#!/bin/bash
# A short loopback match of snake_duel.exe under wine, on the virtual X
# display of tests/run_with_xvfb.sh: a host and a joining side on
# 127.0.0.1 through Winsock, each with its window. Both must reach
# "playing" and each must show the other's snake (trace lines); the key q
# then ends each with status 0, and neither writes to standard error.
# Environment: SNAKE_DUEL_WIN_EXE (snake_duel.exe), SNAKE_WINEPREFIX,
# SNAKE_FONT_DDS, SNAKE_SOURCE_DIR.
set -euo pipefail
: "${SNAKE_DUEL_WIN_EXE:?}" "${SNAKE_WINEPREFIX:?}" "${SNAKE_FONT_DDS:?}" "${SNAKE_SOURCE_DIR:?}"

work=$(mktemp -d /tmp/snake-win-duel.XXXXXX)
source "$(dirname "$0")/lib.bash"
join_pid=""
fail() {
  echo "FAIL: $*" >&2
  for f in host join; do
    echo "--- $f stdout"; tail -n 5 "$work/$f.out" 2>/dev/null
    echo "--- $f stderr"; cat "$work/$f.err" 2>/dev/null
  done
  [ -z "$join_pid" ] || kill -KILL "$join_pid" 2>/dev/null || true
  exit 1
}
stop_wine

cp "$SNAKE_FONT_DDS" "$work/font.dds"
cd "$work"
port=$(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
run() { "$SNAKE_SOURCE_DIR/tools/wine-run.sh" "$SNAKE_WINEPREFIX" "$SNAKE_DUEL_WIN_EXE" "$@" </dev/null; }
run --trace host "$port" >host.out 2>host.err &
pid=$!
run --trace join "127.0.0.1:$port" >join.out 2>join.err &
join_pid=$!

# Both windows; wine takes its time.
wins=""
for _ in $(seq 1 600); do
  wins=$(xdotool search --name '^Morrow$' 2>/dev/null || true)
  [ "$(echo "$wins" | grep -c .)" -ge 2 ] && break
  kill -0 "$pid" 2>/dev/null && kill -0 "$join_pid" 2>/dev/null || fail "a side ended before its window"
  sleep 0.1
done
[ "$(echo "$wins" | grep -c .)" -ge 2 ] || fail "no two windows titled Morrow"

# Playing, each side drawing the other's snake.
for _ in $(seq 1 300); do
  grep -q 'state=playing .*peer=[0-9]' host.out && grep -q 'state=playing .*peer=[0-9]' join.out && break
  kill -0 "$pid" 2>/dev/null && kill -0 "$join_pid" 2>/dev/null || fail "a side ended during the match"
  sleep 0.1
done
grep -q 'state=playing .*peer=[0-9]' host.out || fail "the host never showed the other snake"
grep -q 'state=playing .*peer=[0-9]' join.out || fail "the joining side never showed the other snake"
sleep 2
echo "host:  $(grep '^duel ' host.out | tail -n 1)"
echo "join:  $(grep '^duel ' join.out | tail -n 1)"

# q to every window still open, again each second until both have ended.
for _ in $(seq 1 45); do
  kill -0 "$pid" 2>/dev/null || kill -0 "$join_pid" 2>/dev/null || break
  for w in $(xdotool search --name '^Morrow$' 2>/dev/null || true); do
    xdotool windowfocus --sync "$w" 2>/dev/null || true
    xdotool key --window "$w" q 2>/dev/null || true
    xdotool key q 2>/dev/null || true
  done
  sleep 1
done
for side in join host; do
  if [ "$side" = join ]; then p=$join_pid; else p=$pid; fi
  kill -0 "$p" 2>/dev/null && fail "the $side side still runs 45 s after the first q"
  status=0
  wait "$p" || status=$?
  if [ "$side" = join ]; then join_pid=""; else pid=""; fi
  [ "$status" = 0 ] || fail "the $side side ended with status $status"
  [ ! -s "$side.err" ] || fail "the $side side wrote to standard error"
done
echo "snake_duel.exe: both sides played and ended with status 0"
