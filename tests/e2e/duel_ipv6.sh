#!/bin/bash
# snake_duel over IPv6: the host listens on its one (dual-stack) port, the
# joining side joins [::1]:PORT. Both play a few seconds with the pointer
# moving, q ends each (status 0, nothing on standard error), and every
# checksum line agrees between the two. Status 77 (skipped) where the
# loopback has no IPv6.
# Run under tests/run_with_xvfb.sh (SNAKE_XVFB_SCREEN 1600x700x24) with
# SNAKE_DUEL_EXE and SNAKE_BINARY_DIR set.
set -euo pipefail

lib="$(cd "$(dirname "$0")" && pwd)/lib"
work=$(mktemp -d /tmp/snake-duel-ipv6.XXXXXX)
host_pid="" join_pid="" game_pid=""
cleanup() {
    for p in $join_pid $host_pid $game_pid; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    keep="$SNAKE_BINARY_DIR/e2e-duel-ipv6"
    mkdir -p "$keep" && cp "$work"/*.txt "$keep"/ 2>/dev/null && echo "traces: $keep" >&2
    exit 1
}
source "$lib/game.bash"
source "$lib/duel_common.bash"

source "$lib/ipv6.bash"
skip_without_ipv6_loopback
port=$(free_dual_stack_port)

cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"
"$SNAKE_DUEL_EXE" host "$port" --trace >host.txt 2>host_err.txt &
host_pid=$!
wait_for_line host.txt 'state=' 20 || fail "the host did not start; $(cat host_err.txt)"
"$SNAKE_DUEL_EXE" --trace join "[::1]:$port" >join.txt 2>join_err.txt &
join_pid=$!
host_win=$(window_named "$host_pid" "Morrow duel: host on port $port") || fail "no host window; $(cat host_err.txt)"
join_win=$(window_named "$join_pid" "Morrow duel: joined \[::1\]:$port") ||
    fail "no window titled for the joining side; $(cat join_err.txt)"
xdotool windowmove "$host_win" 0 0 windowmove "$join_win" 800 0 || true
wait_for_state join.txt playing 15 || fail "the joining side never played; $(cat join_err.txt)"
wait_for_state host.txt playing 5 || fail "the host never played"

# A few seconds of play: 300 ticks, five checksum lines.
i=0
while ! grep -q '^duel-sum tick=300 ' join.txt; do
    i=$((i + 1))
    [ "$i" -le 150 ] || fail "no checksum at tick 300 within 15 s"
    xdotool mousemove $((150 + (i * 137) % 500 + (i % 2) * 800)) $((120 + (i * 91) % 360))
    sleep 0.1
    kill -0 "$host_pid" 2>/dev/null || fail "the host ended during play; $(cat host_err.txt)"
    kill -0 "$join_pid" 2>/dev/null || fail "the joining side ended during play; $(cat join_err.txt)"
done

xdotool key --window "$join_win" q
game_pid=$join_pid join_pid=""
expect_clean_end "q on the joining side" join_err.txt
xdotool key --window "$host_win" q
game_pid=$host_pid host_pid=""
expect_clean_end "q on the host" host_err.txt
python3 "$lib/duel_sums.py" 5 host.txt join.txt || fail "the checksum lines do not agree"
echo "duel over IPv6: PASS"
