#!/bin/bash
# How the real game ends: a window-manager close request (WM_DELETE_WINDOW),
# SIGTERM and SIGINT end it with status 0. (A missing font.dds: font_places.sh.)
# Run under tests/run_with_xvfb.sh with SNAKE_EXE, SNAKE_BINARY_DIR and WM_CLOSE
# (the close-request sender) set.
set -euo pipefail

work=$(mktemp -d /tmp/snake-e2e.XXXXXX)
game_pid=""
cleanup() {
    if [ -n "$game_pid" ] && kill -0 "$game_pid" 2>/dev/null; then kill "$game_pid"; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "$0")/lib/game.bash"

# --- Close request ----------------------------------------------------------
mkdir "$work/run"
cp "$SNAKE_BINARY_DIR/font.dds" "$work/run/"
(cd "$work/run" && exec "$SNAKE_EXE" >"$work/out.txt" 2>"$work/err.txt") &
game_pid=$!
wait_for_window "$work/err.txt"
xprop -id "$win" WM_PROTOCOLS | grep -q WM_DELETE_WINDOW || fail "the window takes no close requests"
sleep 1.5
kill -0 "$game_pid" 2>/dev/null || fail "the game ended by itself"
"$WM_CLOSE" "$win"
expect_clean_end "a close request" "$work/err.txt"

# --- Termination requests ------------------------------------------------------
# SIGTERM (kill, timeout) and SIGINT (Ctrl+C) end the game the way closing
# its window does. A background job starts with SIGINT ignored, which the
# game respects: give it the default, as a terminal's foreground job has.
for sig in TERM INT; do
    (cd "$work/run" && exec env --default-signal=INT "$SNAKE_EXE" >"$work/out-$sig.txt" 2>"$work/err-$sig.txt") &
    game_pid=$!
    wait_for_window "$work/err-$sig.txt"
    sleep 1.5
    kill -0 "$game_pid" 2>/dev/null || fail "the game ended by itself"
    kill -"$sig" "$game_pid"
    expect_clean_end "SIG$sig" "$work/err-$sig.txt"
done

echo "game_lifecycle: ok"
