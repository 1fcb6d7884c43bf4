#!/bin/bash
# snake_duel --synctest for 20 s of scripted pointer moves: every tick the
# match goes back 8 ticks and runs them again, and the checksums must agree
# (status 0, nothing on standard error). Then, minimised under a window
# manager (openbox), the match must go on at 60 ticks a second: ticks do
# not wait for frames. SIGTERM then ends it with status 0. Then the same
# with four players (three scripted) for 10 s.
# Run under tests/run_with_xvfb.sh with SNAKE_DUEL_EXE and SNAKE_BINARY_DIR set.
set -euo pipefail

lib="$(cd "$(dirname "$0")" && pwd)/lib"
work=$(mktemp -d /tmp/snake-synctest.XXXXXX)
game_pid="" wm_pid=""
cleanup() {
    for p in $game_pid $wm_pid; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
source "$lib/game.bash"

cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"
start_openbox "$work/wm.txt"
"$SNAKE_DUEL_EXE" --trace --synctest >out.txt 2>err.txt &
game_pid=$!
win=""
for _ in $(seq 1 300); do
    win=$(xdotool search --all --pid "$game_pid" --name '^Morrow duel: synctest$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && break
    kill -0 "$game_pid" 2>/dev/null || fail "ended at start-up; $(cat err.txt)"
    sleep 0.1
done
[ -n "$win" ] || fail "no synctest window"
xdotool windowmove "$win" 0 0 || true
start=$SECONDS
i=0
while [ $((SECONDS - start)) -lt 20 ]; do
    i=$((i + 1))
    xdotool mousemove $((100 + (i * 137) % 600)) $((80 + (i * 91) % 440))
    [ $((i % 25)) = 0 ] && xdotool key --window "$win" space
    sleep 0.2
    kill -0 "$game_pid" 2>/dev/null || fail "synctest ended: $(cat err.txt)"
done
ticks=$(grep -o ' tick=[0-9]*' out.txt | tail -n 1 | cut -d= -f2)
rollbacks=$(grep -o 'rollbacks=[0-9]*' out.txt | tail -n 1 | cut -d= -f2)
[ "${ticks:-0}" -ge 1000 ] || fail "only ${ticks:-0} ticks in 20 s"
[ "${rollbacks:-0}" -ge 100 ] || fail "only ${rollbacks:-0} rollbacks besides the checks"
echo "synctest: $ticks ticks, each checked 8 deep, $rollbacks rollbacks, clean"

# --- Minimised, the ticks go on ---------------------------------------------------
xdotool windowminimize "$win"
for _ in $(seq 1 50); do
    xprop -id "$win" WM_STATE 2>/dev/null | grep -q Iconic && break
    sleep 0.1
done
xprop -id "$win" WM_STATE 2>/dev/null | grep -q Iconic || fail "the window was not minimised"
sleep 0.5
t0=$(grep -o ' tick=[0-9]*' out.txt | tail -n 1 | cut -d= -f2)
sleep 3
t1=$(grep -o ' tick=[0-9]*' out.txt | tail -n 1 | cut -d= -f2)
echo "minimised: $((t1 - t0)) ticks in 3 s"
[ $((t1 - t0)) -ge 160 ] || fail "minimised, only $((t1 - t0)) ticks in 3 s"
kill -TERM "$game_pid"
expect_clean_end "SIGTERM" err.txt

# --- Four players: three scripted, their inputs late by 4 to 6 ticks ------------------------
"$SNAKE_DUEL_EXE" --trace --synctest --players 4 >out4.txt 2>err4.txt &
game_pid=$!
sleep 10
kill -0 "$game_pid" 2>/dev/null || fail "the synctest of four ended: $(cat err4.txt)"
ticks=$(grep -o ' tick=[0-9]*' out4.txt | tail -n 1 | cut -d= -f2)
rollbacks=$(grep -o 'rollbacks=[0-9]*' out4.txt | tail -n 1 | cut -d= -f2)
[ "${ticks:-0}" -ge 300 ] || fail "four players: only ${ticks:-0} ticks in 10 s"
[ "${rollbacks:-0}" -ge 30 ] || fail "four players: only ${rollbacks:-0} rollbacks besides the checks"
echo "synctest of four: $ticks ticks, each checked 8 deep, $rollbacks rollbacks, clean"
kill -TERM "$game_pid"
expect_clean_end "SIGTERM" err4.txt
