#!/bin/bash
# Two players of snake_duel through a bad network: host and join on one
# virtual display, windows side by side, the joining side connected by
# name (localhost) through the lossy relay (10 % loss, 40 +- 20 ms, 2 %
# doubled, each way), which also forges datagrams from each side's own
# address and floods the host with replays of the joining side's greeting
# from strangers' addresses. The pointer steers each snake in turn for 30 s
# while, a third of the way, a flood of junk hits the host's port. Both
# record the match. Then q ends the joining side (its goodbye reaches the
# host at once) and q ends the host. Every checksum line must agree
# between the two sides, and both recorded files must pass `check` with
# the same lines. The figures measured are printed.
# Run under tests/run_with_xvfb.sh (SNAKE_XVFB_SCREEN 1600x700x24) with
# SNAKE_DUEL_EXE, DUEL_RELAY and SNAKE_BINARY_DIR set.
set -euo pipefail

lib="$(cd "$(dirname "$0")" && pwd)/lib"
work=$(mktemp -d /tmp/snake-duel.XXXXXX)
host_pid="" join_pid="" relay_pid="" flood_pid="" game_pid="" holder_pid=""
cleanup() {
    for p in $join_pid $host_pid $relay_pid $flood_pid $game_pid $holder_pid; do
        kill "$p" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'fail "line $LINENO failed"' ERR
fail() {
    trap - ERR
    echo "FAIL: $*" >&2
    keep="$SNAKE_BINARY_DIR/e2e-duel"
    mkdir -p "$keep" && cp "$work"/*.txt "$work"/*.png "$work"/*.rpl "$keep"/ 2>/dev/null && echo "traces: $keep" >&2
    exit 1
}

source "$lib/game.bash"

mono_ms() { python3 -c 'import time; print(int(time.monotonic() * 1000))'; }
read -r host_port relay_port < <(python3 -c '
import socket
s = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"

# --- Bad arguments: a line naming each, then the usage line; status 2 --------------
bad_args() {  # <expected line part> <arguments...>
    local want=$1 status=0
    shift
    "$SNAKE_DUEL_EXE" "$@" >bad_out.txt 2>bad_err.txt || status=$?
    [ "$status" = 2 ] || fail "arguments '$*': status $status, not 2"
    tail -n 1 bad_err.txt | grep -q '^usage: ' || fail "arguments '$*': no usage line last"
    [ "$(grep -c '^snake_duel: ' bad_err.txt)" -ge 1 ] || fail "arguments '$*': no line naming the fault"
    grep -qF -- "$want" bad_err.txt || fail "arguments '$*': no line with '$want': $(cat bad_err.txt)"
}
bad_args "no command"
bad_args "host needs a PORT" host
bad_args "'0' is not a port" host 0
bad_args "'70000' is not a port" host 70000
bad_args "'127.0.0.1' is not HOST:PORT" join 127.0.0.1
bad_args "127.0.0.300 is not an IPv4 address" join 127.0.0.300:41000
bad_args "'serve' is not a command" serve 4000
bad_args "'2': one argument too many" --trace host 1 2
bad_args "check needs a FILE" check
bad_args "--record needs a file name" --record
bad_args "'host': --synctest takes no command" --synctest host 4000
bad_args "--trace does not go with check" --trace check x
bad_args "unknown option '--bogus'" host 4000 --bogus
bad_args "--to '0': not a number from 1 to 1000" --to 0 host 4000
bad_args "--to goes with host only" join localhost:4000 --to 5
# Every fault at once, each on its line.
bad_args "'abc' is not a port" join x:abc --to 5 --record
[ "$(grep -c '^snake_duel: ' bad_err.txt)" = 3 ] || fail "three faults, not three lines: $(cat bad_err.txt)"
status=0
"$SNAKE_DUEL_EXE" --help >help.txt 2>help_err.txt || status=$?
[ "$status" = 0 ] && [ -s help.txt ] && [ ! -s help_err.txt ] || fail "--help: status $status"

# --- A port in use: one line and status 1, before any window --------------------------
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 0))
print(s.getsockname()[1], flush=True); time.sleep(60)' >held_port.txt &
holder_pid=$!
for _ in $(seq 1 50); do [ -s held_port.txt ] && break; sleep 0.1; done
held=$(cat held_port.txt)
status=0
"$SNAKE_DUEL_EXE" host "$held" >busy_out.txt 2>busy_err.txt || status=$?
[ "$status" = 1 ] || fail "a port in use: status $status, not 1"
[ "$(cat busy_err.txt)" = "snake_duel: port $held is in use" ] || fail "a port in use: '$(cat busy_err.txt)'"
xdotool search --name '^Morrow' >/dev/null 2>&1 && fail "a window opened for a port in use"
kill "$holder_pid"; wait "$holder_pid" 2>/dev/null || true; holder_pid=""
for args in "join nosuchhost.invalid:4000" "check missing.rpl"; do
    status=0
    # shellcheck disable=SC2086
    "$SNAKE_DUEL_EXE" $args >bad_out.txt 2>bad_err.txt || status=$?
    [ "$status" = 1 ] && [ "$(wc -l <bad_err.txt)" = 1 ] || fail "'$args': status $status, $(cat bad_err.txt)"
done

# --- Start: host, relay, join ------------------------------------------------
"$SNAKE_DUEL_EXE" host "$host_port" --record host.rpl --trace >host.txt 2>host_err.txt &
host_pid=$!
# The relay also forges datagrams from each side's own address (random,
# bit-flipped, replayed) and floods the host with the joining side's first
# greeting from strangers' addresses, from the start.
"$DUEL_RELAY" "$relay_port" "$host_port" 1701 120 relay_figures.txt --forge 40 --greeting-flood 2000 \
    >relay_out.txt 2>relay_err.txt &
relay_pid=$!
sleep 0.3
join_ms=$(mono_ms)
"$SNAKE_DUEL_EXE" --trace --record join.rpl join "localhost:$relay_port" >join.txt 2>join_err.txt &
join_pid=$!

host_win=$(window_named "$host_pid" "Morrow duel: host on port $host_port") ||
    fail "no window titled for the host; $(cat host_err.txt)"
join_win=$(window_named "$join_pid" "Morrow duel: joined localhost:$relay_port") ||
    fail "no window titled for the joining side; $(cat join_err.txt)"
placed() {
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$1")"
    [ "$X" = "$2" ] && [ "$Y" = 0 ]
}
for _ in $(seq 1 50); do
    xdotool windowmove "$host_win" 0 0
    xdotool windowmove "$join_win" 800 0
    placed "$host_win" 0 && placed "$join_win" 800 && break
    sleep 0.1
done
placed "$host_win" 0 && placed "$join_win" 800 || fail "the windows are not side by side"

for _ in $(seq 1 100); do
    grep -q 'state=playing' host.txt && grep -q 'state=playing' join.txt && break
    sleep 0.1
done
grep -q 'state=playing' host.txt && grep -q 'state=playing' join.txt || fail "the two sides never played"
playing_ms=$(( $(mono_ms) - join_ms ))
echo "playing ${playing_ms} ms after the joining side started, under the greeting flood"
[ "$playing_ms" -le 5000 ] || fail "the joining side took ${playing_ms} ms to play, more than 5 s"

# --- 30 s of play, the flood in the middle ---------------------------------------
from_ms=$(mono_ms)
rss_before="" rss_after=""
RANDOM=17
i=0
while [ $(($(mono_ms) - from_ms)) -lt 30000 ]; do
    i=$((i + 1))
    x=$((150 + RANDOM % 500)) y=$((120 + RANDOM % 360))
    [ $((i % 2)) = 0 ] && x=$((x + 800))
    xdotool mousemove "$x" "$y"
    if [ -z "$flood_pid" ] && [ $(($(mono_ms) - from_ms)) -ge 10000 ]; then
        rss_before=$(rss_kb "$host_pid")
        python3 "$lib/duel_flood.py" "$host_port" 5 5000 99 >flood.txt &
        flood_pid=$!
    fi
    sleep 0.3
    kill -0 "$host_pid" 2>/dev/null || fail "the host ended during play; $(cat host_err.txt)"
    kill -0 "$join_pid" 2>/dev/null || fail "the joining side ended during play; $(cat join_err.txt)"
done
wait "$flood_pid" || fail "the flood did not run"
flood_pid=""
rss_after=$(rss_kb "$host_pid")
import -window "$host_win" host.png
import -window "$join_win" join.png

# --- q ends the joining side; its goodbye reaches the host at once ------------------
xdotool key --window "$join_win" q
game_pid=$join_pid
expect_clean_end "q on the joining side" join_err.txt
join_pid=""
left_ms=$(mono_ms)
for _ in $(seq 1 30); do
    tail -n 1 host.txt | grep -q 'state=left' && break
    sleep 0.1
done
tail -n 1 host.txt | grep -q 'state=left' || fail "the host did not see the other player leave within 3 s"
echo "the host saw the goodbye within $(( $(mono_ms) - left_ms )) ms"

xdotool key --window "$host_win" q
game_pid=$host_pid
expect_clean_end "q on the host" host_err.txt
host_pid=""
kill -TERM "$relay_pid"
wait "$relay_pid" || fail "the relay failed"
relay_pid=""
[ ! -s relay_err.txt ] || { cat relay_err.txt >&2; fail "the relay wrote to standard error"; }

# --- Checksums, replays, figures ----------------------------------------------------
grep -h '^duel-stats' host.txt join.txt || true
python3 "$lib/duel_sums.py" 20 host.txt join.txt || fail "the checksum lines do not agree"
for side in host join; do
    status=0
    "$SNAKE_DUEL_EXE" check "$side.rpl" >"check_$side.txt" 2>"check_${side}_err.txt" || status=$?
    [ "$status" = 0 ] || fail "check of the $side's file: status $status; $(cat "check_${side}_err.txt")"
done
python3 "$lib/duel_sums.py" 20 host.txt check_host.txt check_join.txt || fail "a replay checks with other sums"
echo "play: 30 s; $(cat flood.txt); host resident memory ${rss_before} kB before the flood, ${rss_after} kB after"
sed 's/^/relay: /' relay_figures.txt
awk '/datagrams_per_s=/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                          if (v["datagrams_per_s"] > 60.5 || v["largest"] > 1200 || v["bytes_per_s"] > 8000) { print $0; bad = 1 } }
     END { exit bad }' relay_figures.txt || fail "more than 60 datagrams or 8 kB a second, or one over 1,200 bytes"
[ $((rss_after - rss_before)) -lt 16384 ] || fail "the host grew by $((rss_after - rss_before)) kB under the flood"
echo "duel: PASS"
