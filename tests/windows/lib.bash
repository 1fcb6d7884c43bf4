# Shared steps of the scripts that run snake.exe under wine on the virtual X
# display of tests/run_with_xvfb.sh. The sourcing script sets work (its
# scratch directory) before it sources this, and pid when it starts the game.
pid=""

# The prefix's server belongs to the display it was started on: each run
# starts a fresh one on this display and stops it with the display.
stop_wine() {
  WINEPREFIX=$SNAKE_WINEPREFIX wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$SNAKE_WINEPREFIX wineserver -w >/dev/null 2>&1 || true
}
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  stop_wine
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; echo "--- stdout"; cat "$work/out" 2>/dev/null; echo "--- stderr"; cat "$work/err" 2>/dev/null; exit 1; }

# Sets win to the id of the game's window ("Morrow") once it is mapped;
# wine takes its time, so up to a minute.
wait_for_window() {
  win=""
  for _ in $(seq 1 600); do
    win=$(xdotool search --name '^Morrow$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "no window titled Morrow appeared"
}

# Waits up to <seconds> for the game to end after <what>; sets status.
wait_for_end() {
  local seconds=$1 what=$2
  for _ in $(seq 1 $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "still running $seconds s after $what"
  status=0
  wait "$pid" || status=$?
  pid=""
}
