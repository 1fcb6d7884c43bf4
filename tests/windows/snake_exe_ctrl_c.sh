#!/bin/bash
# Ctrl+C ends the Windows executable the way closing its window does: the
# game's console control handler asks it to stop, the frame finishes, the
# shutdown runs, and the status is 0.
#
# Wine turns SIGINT to the process into the console's Ctrl+C event. Under
# wine an unhandled Ctrl+C also ends with status 0, but its default handler
# says so on wine's "console" debug channel ("default_ctrl_handler
# Terminating process"), which is switched on here: that line must not
# appear. Wine itself sometimes crashes (SIGSEGV) while it delivers the
# signal, with or without a handler in the program; such an attempt is
# repeated, at most three in all. Wine has no way to raise Ctrl+Break or
# the console-close event from outside, so those are not tested here.
#
# Runs on the virtual X display of tests/run_with_xvfb.sh. Environment:
# SNAKE_WIN_EXE (snake.exe), SNAKE_WINEPREFIX, SNAKE_FONT_DDS,
# SNAKE_SOURCE_DIR.
set -euo pipefail
: "${SNAKE_WIN_EXE:?}" "${SNAKE_WINEPREFIX:?}" "${SNAKE_FONT_DDS:?}" "${SNAKE_SOURCE_DIR:?}"

work=$(mktemp -d /tmp/snake-win-ctrl-c.XXXXXX)
source "$(dirname "$0")/lib.bash"

cp "$SNAKE_FONT_DDS" "$work/font.dds"
cd "$work"

# One run: start, wait for the window, Ctrl+C, wait for the end. Sets
# status.
attempt() {
  stop_wine
  # The prefix made and its server started quietly, as for every run.
  "$SNAKE_SOURCE_DIR/tools/wine-run.sh" "$SNAKE_WINEPREFIX" cmd /c exit 0 </dev/null >/dev/null 2>&1
  # A background job starts with SIGINT ignored; a terminal's foreground
  # job has the default, which wine needs to see the signal.
  env --default-signal=INT WINEPREFIX="$(cd "$SNAKE_WINEPREFIX" && pwd)" WINEARCH=win64 \
    WINEDEBUG=-all,fixme+console WINEDLLOVERRIDES="mscoree,mshtml=" \
    wine "$SNAKE_WIN_EXE" >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  wait_for_window
  sleep 2
  kill -0 "$pid" 2>/dev/null || fail "the game ended by itself"
  kill -INT "$pid"
  wait_for_end 15 "Ctrl+C"
}

for try in 1 2 3; do
  attempt
  [ "$status" = 139 ] || break
  echo "attempt $try: wine crashed delivering the signal (status 139), again"
done
[ "$status" = 0 ] || fail "exit status $status after Ctrl+C"
grep -q "default_ctrl_handler" "$work/err" && fail "the game left Ctrl+C to the default handler"
[ ! -s "$work/err" ] || fail "output on standard error"
echo "snake.exe ended with status 0 after Ctrl+C, through its own handler"
