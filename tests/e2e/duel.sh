#!/bin/bash
# Two players of snake_duel through a bad network: host and join on one
# virtual display, windows side by side, the joining side connected through
# the lossy relay (10 % loss, 40 +- 20 ms, 2 % doubled, each way). The
# pointer steers each snake in turn for 20 s while, half-way, a flood of
# hostile datagrams hits the host's port. Then the joining side is killed
# and q ends the host. The trace lines of both sides decide
# (lib/duel_check.py); the figures measured are printed.
# Run under tests/run_with_xvfb.sh (SNAKE_XVFB_SCREEN 1600x700x24) with
# SNAKE_DUEL_EXE, DUEL_RELAY and SNAKE_BINARY_DIR set. With
# SNAKE_DUEL_FIGURES=1 it also runs the single game as long, for its CPU
# time beside the duel's.
set -euo pipefail

lib="$(cd "$(dirname "$0")" && pwd)/lib"
work=$(mktemp -d /tmp/snake-duel.XXXXXX)
host_pid="" join_pid="" relay_pid="" game_pid=""
cleanup() {
    for p in $join_pid $host_pid $relay_pid $game_pid; do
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
    mkdir -p "$keep" && cp "$work"/*.txt "$work"/*.png "$keep"/ 2>/dev/null && echo "traces: $keep" >&2
    exit 1
}

source "$lib/game.bash"

mono_ms() { python3 -c 'import time; print(int(time.monotonic() * 1000))'; }
# Two UDP ports free just now.
read -r host_port relay_port < <(python3 -c '
import socket
s = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
window_of() {
    local pid=$1 w=""
    for _ in $(seq 1 300); do
        w=$(xdotool search --all --pid "$pid" --name '^Morrow$' 2>/dev/null | head -n1 || true)
        [ -n "$w" ] && { echo "$w"; return 0; }
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"

# --- Bad arguments -------------------------------------------------------------
for args in "" "host" "host 0" "join 127.0.0.1" "serve 4000" "--trace host 1 2"; do
    status=0
    # shellcheck disable=SC2086
    "$SNAKE_DUEL_EXE" $args >bad_out.txt 2>bad_err.txt || status=$?
    [ "$status" = 2 ] || fail "arguments '$args': status $status, not 2"
    [ "$(wc -l <bad_err.txt)" = 1 ] && grep -q '^usage: ' bad_err.txt || fail "arguments '$args': no one usage line"
done

# --- Start: host, relay, join ------------------------------------------------
"$SNAKE_DUEL_EXE" --trace host "$host_port" >host.txt 2>host_err.txt &
host_pid=$!
"$DUEL_RELAY" "$relay_port" "$host_port" 1701 120 relay_figures.txt >relay_out.txt 2>relay_err.txt &
relay_pid=$!
"$SNAKE_DUEL_EXE" --trace join "127.0.0.1:$relay_port" >join.txt 2>join_err.txt &
join_pid=$!

# The windows are final once frames run (the first trace line).
for _ in $(seq 1 300); do
    grep -q '^duel ' host.txt && grep -q '^duel ' join.txt && break
    kill -0 "$host_pid" 2>/dev/null || fail "the host ended at start-up; $(cat host_err.txt)"
    kill -0 "$join_pid" 2>/dev/null || fail "the joining side ended at start-up; $(cat join_err.txt)"
    sleep 0.1
done
host_win=$(window_of "$host_pid") || fail "no window of the host; $(cat host_err.txt)"
join_win=$(window_of "$join_pid") || fail "no window of the joining side; $(cat join_err.txt)"
# Side by side: the host at the left, the joining side at the right.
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

# Both playing (duel_check.py holds them to 5 s from when both are running).
for _ in $(seq 1 100); do
    grep -q 'state=playing' host.txt && grep -q 'state=playing' join.txt && break
    sleep 0.1
done

# --- 20 s of play, the flood in the middle ---------------------------------------
from_ms=$(mono_ms)
host_cpu0=$(cpu_ticks "$host_pid") join_cpu0=$(cpu_ticks "$join_pid")
flood_pid="" rss_before="" rss_after=""
RANDOM=17
i=0
while [ $(($(mono_ms) - from_ms)) -lt 20000 ]; do
    i=$((i + 1))
    # Alternately a point in the host's window and one in the joining side's,
    # well inside the field.
    x=$((150 + RANDOM % 500)) y=$((120 + RANDOM % 360))
    [ $((i % 2)) = 0 ] && x=$((x + 800))
    xdotool mousemove "$x" "$y"
    if [ -z "$flood_pid" ] && [ $(($(mono_ms) - from_ms)) -ge 8000 ]; then
        rss_before=$(rss_kb "$host_pid")
        python3 "$lib/duel_flood.py" "$host_port" 4 5000 99 >flood.txt &
        flood_pid=$!
    fi
    sleep 0.3
    kill -0 "$host_pid" 2>/dev/null || fail "the host ended during play; $(cat host_err.txt)"
    kill -0 "$join_pid" 2>/dev/null || fail "the joining side ended during play; $(cat join_err.txt)"
done
wait "$flood_pid" || fail "the flood did not run"
rss_after=$(rss_kb "$host_pid")
to_ms=$(mono_ms)
host_cpu1=$(cpu_ticks "$host_pid") join_cpu1=$(cpu_ticks "$join_pid")
import -window "$host_win" host.png
import -window "$join_win" join.png

# --- The joining side is killed; the host goes on ----------------------------------
killed_ms=$(mono_ms)
kill -KILL "$join_pid"
wait "$join_pid" 2>/dev/null || true
join_pid=""
sleep 4
# (A process that has ended but not been waited for still answers kill -0.)
[ "$(ps -o stat= -p "$host_pid" | cut -c1)" != Z ] && kill -0 "$host_pid" 2>/dev/null ||
    fail "the host ended when the joining side went; $(cat host_err.txt)"

# --- q ends the host ----------------------------------------------------------------
host_win=$(window_of "$host_pid") || fail "no window of the host any more"
xdotool key --window "$host_win" q 2>/dev/null || fail "no window $host_win of the host to send q to"
game_pid=$host_pid
expect_clean_end "q" host_err.txt
host_pid=""
kill -TERM "$relay_pid"
wait "$relay_pid" || fail "the relay failed"
relay_pid=""
for f in join_err.txt relay_err.txt; do
    [ ! -s "$f" ] || { cat "$f" >&2; fail "$f is not empty"; }
done

# --- Figures and checks ------------------------------------------------------------
hz=$(getconf CLK_TCK)
seconds=$(awk -v a="$from_ms" -v b="$to_ms" 'BEGIN { print (b - a) / 1000 }')
echo "play: $seconds s; $(cat flood.txt); host resident memory ${rss_before} kB before the flood, ${rss_after} kB after"
awk -v h=$((host_cpu1 - host_cpu0)) -v j=$((join_cpu1 - join_cpu0)) -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "CPU: host %.1f %%, join %.1f %% of one core\n", 100 * h / hz / s, 100 * j / hz / s }'
sed 's/^/relay: /' relay_figures.txt
python3 "$lib/duel_check.py" host.txt join.txt "$from_ms" "$to_ms" "$killed_ms" ||
    fail "the traces broke a rule"
# At most 60 datagrams a second each way, none over 1,200 bytes.
awk '/datagrams_per_s=/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                          if (v["datagrams_per_s"] > 60.5 || v["largest"] > 1200) { print $0; bad = 1 } }
     END { exit bad }' relay_figures.txt || fail "more than 60 datagrams a second, or one over 1,200 bytes"
# The flood may cost the host a little memory for its socket queue, not a
# growing amount.
[ $((rss_after - rss_before)) -lt 16384 ] || fail "the host grew by $((rss_after - rss_before)) kB under the flood"

if [ "${SNAKE_DUEL_FIGURES:-0}" = 1 ] && [ -n "${SNAKE_EXE:-}" ]; then
    "$SNAKE_EXE" >game.txt 2>game_err.txt &
    game_pid=$!
    sleep 3
    c0=$(cpu_ticks "$game_pid")
    g0=$(mono_ms)
    while [ $(($(mono_ms) - g0)) -lt 20000 ]; do
        xdotool mousemove $((150 + RANDOM % 500)) $((120 + RANDOM % 360))
        sleep 0.3
    done
    c1=$(cpu_ticks "$game_pid") g1=$(mono_ms)
    kill "$game_pid"; wait "$game_pid" 2>/dev/null || true; game_pid=""
    awk -v c=$((c1 - c0)) -v hz="$hz" -v ms=$((g1 - g0)) \
        'BEGIN { printf "CPU: single game %.1f %% of one core\n", 100 * c / hz / (ms / 1000) }'
fi
echo "duel: PASS"
