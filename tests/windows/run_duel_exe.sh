#!/bin/bash
# The two builds in one match: snake_duel.exe under wine hosts three
# players, two of the Linux build join through the lossy relay, and a
# Linux watcher follows, on the virtual X display of
# tests/run_with_xvfb.sh. The pointer steers the host and the first
# joining player for 20 s (the second's pointer never enters its window:
# its snake steers straight ahead); q ends the joining sides and then the
# host, each with status 0 and nothing on standard error, and SIGTERM the
# watcher. Every checksum line must agree between the builds and the
# watcher, and each build must check the other's recorded file (and the
# Linux build the watcher's) with the same lines.
# Environment: SNAKE_DUEL_WIN_EXE (snake_duel.exe), SNAKE_DUEL_EXE (the
# Linux build), DUEL_RELAY, SNAKE_WINEPREFIX, SNAKE_FONT_DDS,
# SNAKE_SOURCE_DIR.
set -euo pipefail
: "${SNAKE_DUEL_WIN_EXE:?}" "${SNAKE_DUEL_EXE:?}" "${DUEL_RELAY:?}" "${SNAKE_WINEPREFIX:?}" "${SNAKE_FONT_DDS:?}"
: "${SNAKE_SOURCE_DIR:?}"

work=$(mktemp -d /tmp/snake-win-duel.XXXXXX)
source "$(dirname "$0")/lib.bash"
e2e_lib="$SNAKE_SOURCE_DIR/tests/e2e/lib"
join_pid="" join2_pid="" watch_pid="" relay_pid=""
fail() {
  echo "FAIL: $*" >&2
  for f in host join join2 watch; do
    echo "--- $f stdout"; tail -n 5 "$work/$f.out" 2>/dev/null
    echo "--- $f stderr"; cat "$work/$f.err" 2>/dev/null
  done
  for p in $join_pid $join2_pid $watch_pid $relay_pid; do kill -KILL "$p" 2>/dev/null || true; done
  exit 1
}
stop_wine

cp "$SNAKE_FONT_DDS" "$work/font.dds"
cd "$work"
read -r port relay_port < <(python3 -c '
import socket
s = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
run() { "$SNAKE_SOURCE_DIR/tools/wine-run.sh" "$SNAKE_WINEPREFIX" "$SNAKE_DUEL_WIN_EXE" "$@" </dev/null; }
run --trace --record host.rpl --players 3 host "$port" >host.out 2>host.err &
pid=$!
host_win=""
for _ in $(seq 1 600); do
  host_win=$(xdotool search --name "^Morrow duel: host on port $port\$" 2>/dev/null | head -n1 || true)
  [ -n "$host_win" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the host ended before its window"
  sleep 0.1
done
[ -n "$host_win" ] || fail "no window of snake_duel.exe titled for the host"
"$DUEL_RELAY" "$relay_port" "$port" 1702 300 relay_figures.txt >relay.out 2>relay.err &
relay_pid=$!
"$SNAKE_DUEL_EXE" --trace --record join.rpl join "127.0.0.1:$relay_port" >join.out 2>join.err &
join_pid=$!
join_win=""
for _ in $(seq 1 300); do
  join_win=$(xdotool search --all --pid "$join_pid" --name "^Morrow duel: joined 127.0.0.1:$relay_port\$" 2>/dev/null |
             head -n1 || true)
  [ -n "$join_win" ] && break
  kill -0 "$join_pid" 2>/dev/null || fail "the joining side ended before its window"
  sleep 0.1
done
[ -n "$join_win" ] || fail "no window of the Linux build titled for the joining side"
"$SNAKE_DUEL_EXE" --trace --max-fps 10 join "127.0.0.1:$relay_port" >join2.out 2>join2.err &
join2_pid=$!
"$SNAKE_DUEL_EXE" --trace --max-fps 10 --record watch.rpl watch "127.0.0.1:$relay_port" >watch.out 2>watch.err &
watch_pid=$!
xdotool windowmove "$host_win" 0 0 2>/dev/null || true
xdotool windowmove "$join_win" 800 0 2>/dev/null || true
for _ in $(seq 1 300); do
  grep -q 'state=playing' host.out && grep -q 'state=playing' join.out && grep -q 'state=playing' join2.out && break
  kill -0 "$pid" 2>/dev/null && kill -0 "$join_pid" 2>/dev/null || fail "a side ended before the match"
  sleep 0.1
done
grep -q 'state=playing' host.out && grep -q 'state=playing' join.out && grep -q 'state=playing' join2.out ||
  fail "the two builds never played"
grep -q 'state=watching' watch.out || sleep 3
grep -q 'state=watching' watch.out || fail "the watcher never watched"

start=$SECONDS
i=0
RANDOM=23
while [ $((SECONDS - start)) -lt 20 ]; do
  i=$((i + 1))
  x=$((150 + RANDOM % 500)) y=$((120 + RANDOM % 360))
  [ $((i % 2)) = 0 ] && x=$((x + 800))
  xdotool mousemove "$x" "$y"
  sleep 0.3
  kill -0 "$pid" 2>/dev/null && kill -0 "$join_pid" 2>/dev/null || fail "a side ended during the match"
done

# q to the Linux side, then to the host until it has ended.
xdotool key --window "$join_win" q
for _ in $(seq 1 50); do kill -0 "$join_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$join_pid" 2>/dev/null && fail "the joining side still runs 5 s after q"
status=0; wait "$join_pid" || status=$?; join_pid=""
[ "$status" = 0 ] || fail "the joining side ended with status $status"
kill -TERM "$join2_pid" 2>/dev/null || fail "the second joining side had ended before its SIGTERM"
status=0; wait "$join2_pid" || status=$?; join2_pid=""
[ "$status" = 0 ] || fail "the second joining side ended with status $status"
for _ in $(seq 1 45); do
  kill -0 "$pid" 2>/dev/null || break
  xdotool windowfocus --sync "$host_win" 2>/dev/null || true
  xdotool key --window "$host_win" q 2>/dev/null || true
  xdotool key q 2>/dev/null || true
  sleep 1
done
kill -0 "$pid" 2>/dev/null && fail "the host still runs 45 s after the first q"
status=0; wait "$pid" || status=$?; pid=""
[ "$status" = 0 ] || fail "the host ended with status $status"
sleep 1
kill -TERM "$watch_pid" 2>/dev/null || fail "the watcher had ended before its SIGTERM"
status=0; wait "$watch_pid" || status=$?; watch_pid=""
[ "$status" = 0 ] || fail "the watcher ended with status $status"
kill -TERM "$relay_pid"; wait "$relay_pid" || fail "the relay failed"; relay_pid=""
for f in host.err join.err join2.err watch.err; do [ ! -s "$f" ] || fail "$f is not empty"; done

python3 "$e2e_lib/duel_sums.py" 10 host.out join.out join2.out watch.out ||
  fail "the builds' checksum lines do not agree"
status=0
"$SNAKE_DUEL_EXE" check host.rpl >linux_checks_win.txt 2>check.err || status=$?
[ "$status" = 0 ] || fail "the Linux build's check of snake_duel.exe's file: status $status; $(cat check.err)"
status=0
run check join.rpl >win_checks_linux.txt 2>check.err || status=$?
[ "$status" = 0 ] || fail "snake_duel.exe's check of the Linux build's file: status $status; $(cat check.err)"
status=0
"$SNAKE_DUEL_EXE" check watch.rpl >linux_checks_watch.txt 2>check.err || status=$?
[ "$status" = 0 ] || fail "the Linux build's check of the watcher's file: status $status; $(cat check.err)"
python3 "$e2e_lib/duel_sums.py" 10 host.out linux_checks_win.txt win_checks_linux.txt linux_checks_watch.txt ||
  fail "a check gives other lines than the match"
grep -h '^duel-stats' host.out join.out join2.out watch.out | tr -d '\r' || true
sed 's/^/relay: /' relay_figures.txt
echo "snake_duel.exe hosted three, the Linux build joined twice and watched; every checksum equal, each checks the other's file"
