#!/bin/bash
# Measures the duel at a round trip and loss of one's choice (not a test):
# host and join through delay_relay.py for SECONDS of pointer moves, then q;
# prints both sides' duel-stats lines and the checksum agreement.
#   duel_rtt_figures.sh SNAKE_DUEL_EXE FONT_DDS ONE_WAY_MS LOSS SECONDS
# Run under tests/run_with_xvfb.sh (SNAKE_XVFB_SCREEN=1600x700x24).
set -euo pipefail
exe=$1 font=$2 one_way=$3 loss=$4 seconds=$5
lib="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d /tmp/snake-duel-rtt.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; tail -n 3 "$work"/*.txt >&2; rm -rf "$work"' EXIT
cp "$font" "$work/"
cd "$work"
read -r host_port relay_port < <(python3 -c '
import socket
s = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
"$exe" --trace host "$host_port" >host.txt 2>host_err.txt &
host_pid=$!
python3 "$lib/delay_relay.py" "$relay_port" "$host_port" "$one_way" "$loss" $((seconds + 30)) 5 &
sleep 0.5
"$exe" --trace join "127.0.0.1:$relay_port" >join.txt 2>join_err.txt &
join_pid=$!
for _ in $(seq 1 200); do
    grep -q 'state=playing' host.txt 2>/dev/null && grep -q 'state=playing' join.txt 2>/dev/null && break
    sleep 0.1
done
hw=$(xdotool search --all --pid "$host_pid" --name '^Morrow duel' | head -n1)
jw=$(xdotool search --all --pid "$join_pid" --name '^Morrow duel' | head -n1)
xdotool windowmove "$hw" 0 0; xdotool windowmove "$jw" 800 0
start=$SECONDS
RANDOM=5
while [ $((SECONDS - start)) -lt "$seconds" ]; do
    # Each side's pointer in turn, moving often so the other side's
    # predictions keep going wrong.
    xdotool mousemove $((150 + RANDOM % 500 + (RANDOM % 2) * 800)) $((120 + RANDOM % 360))
    sleep 0.05
done
xdotool key --window "$jw" q; sleep 1; xdotool key --window "$hw" q
wait "$join_pid" "$host_pid" || true
grep -h '^duel-stats' host.txt join.txt
python3 "$lib/duel_sums.py" 1 host.txt join.txt
cat host_err.txt join_err.txt
