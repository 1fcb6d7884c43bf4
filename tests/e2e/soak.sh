#!/bin/bash
# About a minute of a desktop being unkind to the real game, under a
# reparenting window manager (openbox) and the validation layer with
# synchronisation validation: pointer moves, resizes from 1x1 to 2000x1400,
# minimise and restore, unmap and map, and bursts of rapid unmap/map pairs.
# Passes when nothing at all reached standard error (validation messages
# included), the game is alive at the end, its resident memory back at
# 800x600 has grown by at most 10% over where it started (less is fine:
# the system may take back pages), and q ends it with status 0.
# Run under tests/run_with_xvfb.sh with SNAKE_EXE and SNAKE_BINARY_DIR set;
# SNAKE_SOAK_SECONDS changes the length (default 60).
set -euo pipefail

seconds=${SNAKE_SOAK_SECONDS:-60}
work=$(mktemp -d /tmp/snake-soak.XXXXXX)
game_pid=""
wm_pid=""
cleanup() {
    if [ -n "$game_pid" ] && kill -0 "$game_pid" 2>/dev/null; then kill -KILL "$game_pid"; fi
    if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    echo "--- game's standard error" >&2
    head -n 40 "$work/err.txt" >&2 || true
    exit 1
}

source "$(dirname "$0")/lib/game.bash"

start_openbox "$work/wm.txt"

cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"
"$SNAKE_EXE" >"$work/out.txt" 2>"$work/err.txt" &
game_pid=$!
wait_for_window "$work/err.txt"

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$game_pid/status"; }
alive() { kill -0 "$game_pid" 2>/dev/null || fail "the game ended during $1"; }

# The first frames can take a while on a busy machine: wait until the
# apple shows, then settle at 800x600 with the pointer moving, then take
# the starting size.
red_pixels() {
    import -window "$win" "$work/shot.png" 2>/dev/null || { echo 0; return; }
    convert "$work/shot.png" -depth 8 -format %c histogram:info:- |
        sed -nE 's/^[[:space:]]*([0-9]+):[[:space:]]*\(([0-9.]+),([0-9.]+),([0-9.]+).*/\1 \2 \3 \4/p' |
        awk '$2 > 160 && $3 < 90 && $4 < 90 { n += $1 } END { print n + 0 }'
}
drawn=0
for _ in $(seq 1 120); do
    [ "$(red_pixels)" -gt 50 ] && { drawn=1; break; }
    alive "the start-up"
    sleep 0.25
done
[ "$drawn" = 1 ] || fail "no apple drawn within 30 s"
# Five seconds at 800x600 with the pointer moving, so that frames of that
# size are what the memory is measured after.
settle_at_800x600() {
    xdotool windowsize "$win" 800 600
    for i in $(seq 1 25); do
        xdotool mousemove $((100 + i * 20)) $((100 + (i * 37) % 500))
        sleep 0.2
    done
    alive "$1"
}
settle_at_800x600 "the warm-up"
rss_start=$(rss_kb)
echo "resident at the start: $rss_start kB"

pointer_moves() {
    for _ in $(seq 1 15); do
        xdotool mousemove $((RANDOM % 1000)) $((RANDOM % 750))
        sleep 0.05
    done
}
resizes() {
    for size in "1 1" "2 2" "300 200" "1600 1000" "2000 1400" "640 480" "1 1" "1000 700" "800 600"; do
        # shellcheck disable=SC2086
        xdotool windowsize "$win" $size
        sleep 0.25
    done
}
minimise_restore() {
    for _ in 1 2; do
        xdotool windowminimize "$win"
        sleep 0.4
        xdotool windowactivate "$win" 2>/dev/null || xdotool windowmap "$win"
        sleep 0.4
    done
}
unmap_map() {
    for _ in 1 2 3; do
        xdotool windowunmap "$win"
        sleep 0.3
        xdotool windowmap "$win"
        sleep 0.3
    done
}
# The race between the window manager's reparenting and SDL's event
# handling that used to end the game with an X error.
unmap_map_burst() {
    for _ in $(seq 1 100); do
        xdotool windowunmap "$win" windowmap "$win" 2>/dev/null || true
    done
    sleep 0.3
}

start=$SECONDS
rounds=0
while [ $((SECONDS - start)) -lt "$seconds" ]; do
    for step in pointer_moves resizes minimise_restore unmap_map unmap_map_burst; do
        $step
        alive "$step"
    done
    rounds=$((rounds + 1)); echo "round $rounds rss $(rss_kb)"
done
echo "rounds: $rounds in $((SECONDS - start)) s"

# Back to a visible 800x600 window and let the frames settle.
xdotool windowmap "$win" 2>/dev/null || true
xdotool windowactivate "$win" 2>/dev/null || true
xdotool windowsize "$win" 800 600
sleep 1
eval "$(xdotool getwindowgeometry --shell "$win")"
[ "$WIDTH" = 800 ] && [ "$HEIGHT" = 600 ] || fail "window is ${WIDTH}x${HEIGHT} at the end, not 800x600"
settle_at_800x600 "the settling"
rss_end=$(rss_kb)
echo "resident at the end: $rss_end kB"
awk -v a="$rss_start" -v b="$rss_end" 'BEGIN { exit !(b <= a * 1.10) }' ||
    fail "resident memory grew from $rss_start kB to $rss_end kB (more than 10%)"

xdotool key --window "$win" q
expect_clean_end q "$work/err.txt"
# Standard output reaches the file at the end.
grep -q "enabling validation" "$work/out.txt" || fail "the game ran without the validation layer"
echo "soak: ok"
