#!/bin/bash
# The real game minimised under a window manager (openbox): it waits
# instead of spinning (CPU bound) while its loop goes on, it draws again
# once restored, and a close request and SIGTERM end it at once with
# status 0 while minimised. Nothing may reach its standard error.
# Run under tests/run_with_xvfb.sh with SNAKE_EXE, SNAKE_BINARY_DIR and
# WM_CLOSE (the close-request sender) set.
set -euo pipefail

work=$(mktemp -d /tmp/snake-e2e.XXXXXX)
game_pid=""
wm_pid=""
cleanup() {
    if [ -n "$game_pid" ] && kill -0 "$game_pid" 2>/dev/null; then kill -KILL "$game_pid"; fi
    if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
# Screenshots of a failed run are kept beside the build for a look.
fail() {
    echo "FAIL: $*" >&2
    keep="$SNAKE_BINARY_DIR/e2e-game_minimised"
    mkdir -p "$keep" && cp "$work"/*.png "$work"/*.txt "$keep"/ 2>/dev/null && echo "screenshots: $keep" >&2
    exit 1
}

source "$(dirname "$0")/lib/game.bash"

start_openbox "$work/wm.txt"

cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"

start_game() {
    "$SNAKE_EXE" >"$work/out.txt" 2>"$work/err.txt" &
    game_pid=$!
    wait_for_window "$work/err.txt"
    # Wait for the first drawn frame (the apple).
    for _ in $(seq 1 120); do
        sleep 0.25
        import -window "$win" "$work/start.png" 2>/dev/null || continue
        [ "$(red_pixels "$work/start.png")" -gt 100 ] && break
        kill -0 "$game_pid" 2>/dev/null || fail "the game ended by itself"
    done
    [ "$(red_pixels "$work/start.png")" -gt 100 ] || fail "no apple drawn within 30 s"
}
minimise() {
    xdotool windowminimize "$win"
    for _ in $(seq 1 50); do
        xprop -id "$win" WM_STATE 2>/dev/null | grep -q Iconic && return 0
        sleep 0.1
    done
    fail "the window was not minimised"
}
# Sends a request and expects the game to end at once, with status 0. The
# request is taken within a 1/60 s wait; the rest is the orderly shut-down,
# about 100 ms on an idle machine, which a busy one (two test runs sharing
# two cores with other work) can stretch tenfold. The bound keeps that
# margin; a game that does not take requests while minimised would never
# end here.
expect_quick_end() {
    local what=$1 t0 took status=0
    shift
    t0=$(date +%s%N)
    "$@"
    ( sleep 10; kill -KILL "$game_pid" 2>/dev/null ) &
    local watchdog=$!
    wait "$game_pid" || status=$?
    took=$((($(date +%s%N) - t0) / 1000000))
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
    game_pid=""
    echo "$what while minimised: ended after $took ms"
    [ "$status" = 0 ] || fail "exit status $status after $what while minimised"
    [ "$took" -le 3000 ] || fail "$what while minimised took $took ms to end the game"
    [ ! -s "$work/err.txt" ] || { cat "$work/err.txt" >&2; fail "the game wrote to standard error"; }
}

# --- Minimised, restored ----------------------------------------------------
# Minimised, the game loop goes on (some CPU) without spinning; restored,
# new frames come.
xdotool mousemove 600 400
start_game
minimise
cpu=$(cpu_percent "$game_pid" 3)
kill -0 "$game_pid" 2>/dev/null || fail "the game ended while minimised"
echo "CPU while minimised: $cpu% of a core"
awk -v c="$cpu" -v b="$idle_cpu_bound" 'BEGIN { exit !(c <= b) }' ||
    fail "the minimised game used $cpu% of a core, more than $idle_cpu_bound%"
awk -v c="$cpu" 'BEGIN { exit !(c >= 0.05) }' || fail "the minimised game used no CPU ($cpu%): its loop stopped"
xdotool windowactivate --sync "$win"
restored=0
for _ in $(seq 1 40); do
    sleep 0.25
    import -window "$win" "$work/restored.png"
    if [ "$(red_pixels "$work/restored.png")" -gt 100 ] &&
        ! cmp -s <(convert "$work/start.png" rgb:-) <(convert "$work/restored.png" rgb:-); then
        restored=1
        break
    fi
done
[ "$restored" = 1 ] || fail "no new frame with the apple within 10 s of the restore"
read -r _ _ n <<<"$(white_centroid "$work/restored.png" 800 600)"
[ "$n" -gt 100 ] || fail "no snake drawn after the restore"

minimise
sleep 0.5
expect_quick_end "a close request" "$WM_CLOSE" "$win"

# --- SIGTERM ----------------------------------------------------------------
start_game
minimise
sleep 0.5
expect_quick_end SIGTERM kill -TERM "$game_pid"

echo "game_minimised: ok"
