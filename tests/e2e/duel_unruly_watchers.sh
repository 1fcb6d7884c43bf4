#!/bin/bash
# Two watchers that break the host's limits, against a match of two: one
# floods the host with 240 messages a second, the other stops reading the
# stream while its keep-alives go on (DUEL_PEER flood and stall). The host
# must cut each off for its own reason (a duel-watcher-cut line): the
# flood at once, the stall once its queue has been full for 10 s, long
# after the session time-out (5 s) would have ended a silent one. The
# players play on throughout, their checksum lines equal.
# Run under tests/run_with_xvfb.sh (1600x700x24) with SNAKE_DUEL_EXE,
# DUEL_PEER and SNAKE_BINARY_DIR set.
set -euo pipefail

lib="$(cd "$(dirname "$0")" && pwd)/lib"
work=$(mktemp -d /tmp/snake-duel-unruly.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    keep="$SNAKE_BINARY_DIR/e2e-duel-unruly-watchers"
    mkdir -p "$keep" && cp "$work"/*.txt "$keep"/ 2>/dev/null && echo "traces: $keep" >&2
    exit 1
}
source "$lib/duel_common.bash"
cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"

port=$(free_port)
"$SNAKE_DUEL_EXE" host "$port" --trace --max-fps 10 >host.txt 2>host_err.txt &
host_pid=$!
pids+=($host_pid)
wait_for_state host.txt waiting 20 || fail "the host never waited; $(cat host_err.txt)"
"$SNAKE_DUEL_EXE" join "127.0.0.1:$port" --trace --max-fps 10 >join.txt 2>join_err.txt &
join_pid=$!
pids+=($join_pid)
wait_for_line host.txt 'state=playing' 20 || fail "the match did not start"

"$DUEL_PEER" "127.0.0.1:$port" flood 10 >peer_flood.txt 2>&1 &
pids+=($!)
"$DUEL_PEER" "127.0.0.1:$port" stall 45 >peer_stall.txt 2>&1 &
pids+=($!)
wait_for_line peer_stall.txt '^peer stalling' 10 || fail "the stalling watcher never watched; $(cat peer_stall.txt)"

wait_for_line host.txt '^duel-watcher-cut .* reason=flooded' 5 || fail "the flooding watcher was not cut off"
grep -q '^peer disconnected' peer_flood.txt || fail "the flooding watcher did not hear it was cut off"
line=$(grep '^duel-watcher-cut .* reason=flooded' host.txt)
messages=$(sed 's/.* messages=\([0-9]*\)$/\1/' <<<"$line")
[ "$messages" -gt 50 ] || fail "cut off for a flood of $messages messages a second: $line"

# Live, the host sends a watcher about 5 messages a second: its window of
# 64 fills in about 13 s, then 10 s more.
wait_for_line host.txt '^duel-watcher-cut .* reason=stalled' 40 || fail "the stalling watcher was not cut off"
line=$(grep '^duel-watcher-cut .* reason=stalled' host.txt)
echo "$line"
full_s=$(sed 's/.* full_s=\([0-9.]*\) .*/\1/' <<<"$line")
awk -v f="$full_s" 'BEGIN { exit !(f >= 10 && f < 10.5) }' || fail "cut off with its queue full for $full_s s, not 10"
[ "$(grep -c '^duel-watcher-cut' host.txt)" = 2 ] || fail "the host cut off more than the two: $(grep '^duel-watcher-cut' host.txt)"

# The players never noticed: both play on, and the ticks go on past the cut.
cut_ms=$(sed 's/^duel-watcher-cut t_ms=\([0-9]*\) .*/\1/' <<<"$line")
sleep 3
for p in host join; do
    [ "$(last_state $p.txt)" = playing ] || fail "$p is not playing: $(last_state $p.txt)"
    if grep -q 'state=\(lost\|left\|waiting\|connecting\)' <(sed -n '/state=playing/,$p' $p.txt); then
        fail "$p's match was disturbed: $(grep -m1 'state=\(lost\|left\|waiting\|connecting\)' <(sed -n '/state=playing/,$p' $p.txt))"
    fi
done
grep '^duel t_ms=' host.txt | awk -v c="$cut_ms" '{ sub(/^t_ms=/, "", $2) } $2 + 0 > c + 2000 { found = 1 }
    END { exit !found }' || fail "the host's trace stopped at the cut"
for p in "$join_pid" "$host_pid"; do kill -TERM "$p"; done
for p in "$join_pid" "$host_pid"; do wait_end "$p" 10 || fail "a player did not end on SIGTERM"; done
for f in host join; do
    if grep -q 'out of sync' "${f}_err.txt"; then fail "$f: $(cat ${f}_err.txt)"; fi
done
python3 "$lib/duel_sums.py" 20 host.txt join.txt || fail "checksum lines differ"
echo "PASS"
