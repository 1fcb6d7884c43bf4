#!/bin/bash
# Two players of snake_duel on one display under openbox, each with a
# pointer of their own (the core pointer and a second master pointer):
# - the host waits, the joining side connects, and every match begins
#   with a countdown before play; the joining side, drawing 20 frames a
#   second, keeps 60 ticks a second;
# - the match is to 1 apple: the host steers to it from the start, the
#   joining side (the second pointer) first to the middle and then to the
#   apple too, so that a snake coiled in the host's way cannot hold the
#   match up; whoever eats it wins;
# - a quick tap of space (press and release at once) makes the host
#   ready, which shows on the other side, and a tap there starts the
#   rematch, countdown first;
# - the other player's snake is orange (255,140,26) in a screenshot;
# - every state in words is reached: waiting, connecting, no answer, the
#   match full (or refused, where the session layer does not say which),
#   a wrong secret (likewise), the other player left, the connection lost,
#   out of sync.
# Run under tests/run_with_xvfb.sh (1600x700x24) with SNAKE_DUEL_EXE,
# DUEL_PEER, SECOND_POINTER and SNAKE_BINARY_DIR set.
set -euo pipefail

lib="$(cd "$(dirname "$0")" && pwd)/lib"
work=$(mktemp -d /tmp/snake-duel-players.XXXXXX)
host_pid="" join_pid="" other_pid="" wm_pid="" pointer=""
cleanup() {
    for p in $other_pid $join_pid $host_pid $wm_pid; do kill -9 "$p" 2>/dev/null || true; done
    [ -n "$pointer" ] && "$SECOND_POINTER" remove "$pointer" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    keep="$SNAKE_BINARY_DIR/e2e-duel-players"
    mkdir -p "$keep" && cp "$work"/*.txt "$work"/*.png "$keep"/ 2>/dev/null && echo "traces: $keep" >&2
    for f in host.txt join.txt; do
        [ -s "$work/$f" ] && { echo "last lines of $f:" >&2; grep '^duel ' "$work/$f" | tail -n 3 >&2; }
    done
    exit 1
}
source "$lib/game.bash"
source "$lib/duel_common.bash"
cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"
start_openbox wm.txt

# A point of the field as a pixel of an 800 by 600 window (the field's
# margin is 3.5 % of the height on every side).
field_px() {
    awk -v x="$1" -v y="$2" 'BEGIN { my = 0.035; fw = 1.3333; mx = my * fw
        printf "%d %d\n", (x + mx) / (fw + 2 * mx) * 800, (1 + my - y) / (1 + 2 * my) * 600 }'
}
trace_field() {  # <file> <field>: the field's value in the last trace line
    grep '^duel t_ms=' "$1" | tail -n 1 | tr ' ' '\n' | sed -n "s/^$2=//p"
}

# --- Connecting, no answer (the joining side draws 20 frames a second) --------------------------------------------------------
port=$(free_port)
# A socket that takes the greetings and never answers: no word from the
# system either, so only the wait tells.
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1])))
open(sys.argv[2], "w").close(); time.sleep(60)' "$port" silent.ready &
silent_pid=$!
for _ in $(seq 1 100); do [ -e silent.ready ] && break; sleep 0.1; done
[ -e silent.ready ] || fail "the silent socket did not open"
"$SNAKE_DUEL_EXE" join "127.0.0.1:$port" --trace --max-fps 20 >join.txt 2>join_err.txt &
join_pid=$!
wait_for_state join.txt connecting 20 || fail "the joining side never said it was connecting"
wait_for_state join.txt no_answer 8 || fail "no 'no answer ... is the host running?' after 3 s"
# The silent socket goes: now the system says nothing listens there.
kill "$silent_pid"; wait "$silent_pid" 2>/dev/null || true
wait_for_state join.txt no_host 5 || fail "no 'no host at HOST:PORT' once nothing listens"

# --- The host comes; the joining side, still trying, gets in -------------------------
"$SNAKE_DUEL_EXE" --to 1 --trace --record host.rpl host "$port" >host.txt 2>host_err.txt &
host_pid=$!
wait_for_line host.txt 'state=' 20 || fail "the host did not start; $(cat host_err.txt)"
grep -q 'state=waiting' host.txt || wait_for_line host.txt 'state=playing' 10 || fail "the host never waited"
wait_for_state join.txt playing 10 || fail "the joining side never played"
wait_for_line host.txt 'phase=countdown' 5 || fail "no countdown before the first match"
host_win=$(window_named "$host_pid" "Morrow duel: host on port $port") || fail "no host window"
join_win=$(window_named "$join_pid" "Morrow duel: joined 127.0.0.1:$port") || fail "no joining window"
for _ in $(seq 1 50); do
    xdotool windowmove "$host_win" 0 0 windowmove "$join_win" 800 0
    eval "$(xdotool getwindowgeometry --shell "$join_win")"
    [ "$X" -ge 790 ] && break
    sleep 0.1
done
[ "$X" -ge 790 ] || fail "the two windows could not be placed side by side"

# --- Two pointers: the host's to the apple, the other's to the middle, then the apple
pointer=$("$SECOND_POINTER" create) || fail "no second pointer"
read -r jx jy < <(field_px 0.667 0.5)
"$SECOND_POINTER" move "$pointer" "$join_win" "$jx" "$jy"
wait_for_line host.txt 'phase=playing' 6 || fail "no play after the countdown"
# Left alone, the joining snake would go straight along y = 0.7: once the
# second pointer has turned it toward the middle, it goes for the apple too.
steered() {
    grep 'phase=playing' join.txt | tr ' ' '\n' | sed -n 's/^self=[^,]*,//p' |
        awk '$1 < 0.65 { found = 1 } END { exit !found }'
}
turned=0
for _ in $(seq 1 400); do
    [ "$(trace_field host.txt phase)" = over ] && break
    apple=$(trace_field host.txt apple)
    read -r ax ay < <(field_px "${apple%,*}" "${apple#*,}")
    xdotool mousemove --window "$host_win" "$ax" "$ay"
    if [ "$turned" = 0 ] && steered; then turned=1; fi
    [ "$turned" = 0 ] || { jx=$ax; jy=$ay; }
    "$SECOND_POINTER" move "$pointer" "$join_win" "$jx" "$jy"
    sleep 0.1
done
[ "$(trace_field host.txt phase)" = over ] || fail "no snake ate the apple and ended the match in 400 tries"
steered || fail "the second pointer did not steer the joining snake"
echo "the match ended at $(trace_field host.txt score) (host:other)"
import -window "$host_win" host_play.png
orange=$(convert host_play.png -format %c histogram:info:- | awk '/\(255,140,26\)/ { print $1 }' | tr -d :)
[ "${orange:-0}" -ge 50 ] || fail "the other snake is not (255,140,26) in the host's window"
echo "the other snake: ${orange} pixels of (255,140,26)"
# Ticks keep 60 a second on the side whose frames are held at 20.
grep '^duel t_ms=.*phase=[a-z]' join.txt | sed 's/.*t_ms=\([0-9]*\) .* tick=\([0-9]*\) .*/\1 \2/' |
    awk 'NR == 1 { t0 = $1; k0 = $2 } { t1 = $1; k1 = $2 }
         END { r = (k1 - k0) * 1000 / (t1 - t0); printf "ticks per second at 20 frames a second: %.1f\n", r; exit !(r >= 50) }' ||
    fail "the side drawing 20 frames a second fell behind 60 ticks a second"
grep 'phase=playing' host.txt | tr ' ' '\n' | sed -n 's/^rtt_ms=//p' | sort -n |
    awk '{ v[NR] = $1 } END { printf "round trip shown on loopback: median %s ms, highest %s ms\n", v[int((NR + 1) / 2)], v[NR] }'

# --- A quick tap of space on each side: ready shown across, then the rematch ----------
xdotool windowactivate --sync "$host_win" key --delay 0 space
wait_for_line host.txt 'phase=over ready=1:0' 5 || fail "a quick tap did not make the host ready"
wait_for_line join.txt 'phase=over ready=0:1' 5 || fail "the joining side does not show the host ready"
xdotool windowactivate --sync "$join_win" key --delay 0 space
wait_for_line join.txt 'phase=countdown' 5 || fail "a quick tap on the joining side did not start the rematch"
wait_for_line host.txt 'matches_won\|phase=countdown' 5 || true

# --- A third player: the match is full ------------------------------------------------
"$SNAKE_DUEL_EXE" join "127.0.0.1:$port" --trace >third.txt 2>third_err.txt &
other_pid=$!
wait_for_line third.txt 'state=full\|state=refused' 15 || fail "a third player was not told the match is full"
kill "$other_pid"; wait "$other_pid" 2>/dev/null || true; other_pid=""

# --- Left, lost ----------------------------------------------------------------------
xdotool key --window "$join_win" q
wait_end "$join_pid" 5 || fail "q did not end the joining side"
join_pid=""
wait_for_state host.txt left 3 || fail "the host did not say the other player left"
"$SNAKE_DUEL_EXE" join "127.0.0.1:$port" >join2.txt 2>&1 &
join_pid=$!
wait_for_state host.txt playing 10 || fail "the host did not play with the next player"
sleep 1
kill -9 "$join_pid"; wait "$join_pid" 2>/dev/null || true; join_pid=""
wait_for_state host.txt lost 9 || fail "the host did not say the connection was lost"

# --- Out of sync: the host waits again ------------------------------------------------
"$DUEL_PEER" "127.0.0.1:$port" badsum 8 >peer.txt 2>&1 || true
wait_for_state host.txt out_of_sync 3 || fail "the host did not say out of sync"
kill -0 "$host_pid" || fail "the host ended when out of sync"

# --- A wrong secret -------------------------------------------------------------------
kill -TERM "$host_pid"; wait_end "$host_pid" 10 || fail "the host did not end"; host_pid=""
"$SNAKE_DUEL_EXE" host "$port" --secret "one secret" --trace >host2.txt 2>&1 &
host_pid=$!
wait_for_state host2.txt waiting 20 || fail "the host with a secret never waited"
"$SNAKE_DUEL_EXE" join "127.0.0.1:$port" --secret other --trace >join3.txt 2>&1 &
join_pid=$!
wait_for_line join3.txt 'state=wrong_secret\|state=refused' 15 || fail "a wrong secret was not told"
echo "duel_players: PASS"
