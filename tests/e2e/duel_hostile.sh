#!/bin/bash
# A host of snake_duel against peers of our own through the session API
# (DUEL_PEER): one that sets every button bit, one that sends a wrong
# checksum, one whose inputs creep on a tick every 4.9 s, then an honest
# one. The host must stay up throughout: the wrong checksum ends that
# match with "out of sync" and the host waits for the next player; the
# creeping peer is dropped within the time-out; the honest peer then
# plays. Ended by SIGTERM, the host's recording must check clean. With
# --exit-on-desync the wrong checksum ends the host with status 1.
# Run under tests/run_with_xvfb.sh with SNAKE_DUEL_EXE, DUEL_PEER and
# SNAKE_BINARY_DIR set.
set -euo pipefail

lib="$(cd "$(dirname "$0")" && pwd)/lib"
work=$(mktemp -d /tmp/snake-duel-hostile.XXXXXX)
host_pid="" peer_pid=""
cleanup() {
    for p in $peer_pid $host_pid; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    keep="$SNAKE_BINARY_DIR/e2e-duel-hostile"
    mkdir -p "$keep" && cp "$work"/*.txt "$work"/*.rpl "$keep"/ 2>/dev/null && echo "traces: $keep" >&2
    exit 1
}
source "$lib/duel_common.bash"
cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"

port=$(free_port)
"$SNAKE_DUEL_EXE" host "$port" --trace --record host.rpl >host.txt 2>host_err.txt &
host_pid=$!
wait_for_state host.txt waiting 20 || fail "the host never waited; $(cat host_err.txt)"

peer() {  # <mode> <seconds>: runs a peer to its end, its lines in peer_<mode>.txt
    "$DUEL_PEER" "127.0.0.1:$port" "$1" "$2" >"peer_$1.txt" 2>&1 || fail "the $1 peer: status $?"
    grep -q '^peer playing' "peer_$1.txt" || fail "the $1 peer never played; $(cat "peer_$1.txt")"
    kill -0 "$host_pid" 2>/dev/null || fail "the host ended after the $1 peer; $(cat host_err.txt)"
}

# Every button bit on every input: cleared on arrival, the match goes on.
peer buttons 5
wait_for_state host.txt left 5 || fail "the host did not see the buttons peer leave"

# A wrong checksum: that match ends, the host shows it and waits again.
peer badsum 10
grep -q '^peer disconnected' peer_badsum.txt || fail "the host kept the peer with a wrong checksum"
grep -q '^out of sync at tick 60$' host_err.txt || fail "no 'out of sync at tick 60' from the host"
wait_for_state host.txt out_of_sync 3 || fail "the host does not show the match out of sync"

# Inputs that creep: dropped within the time-out (5 s), judged by the clock.
peer slow 15
line=$(grep '^peer disconnected' peer_slow.txt) || fail "the creeping peer was never dropped"
after=$(sed 's/.* after \([0-9.]*\) s/\1/' <<<"$line")
echo "the creeping peer was dropped after $after s"
awk -v a="$after" 'BEGIN { exit !(a >= 4.5 && a <= 8.5) }' || fail "dropped after $after s, not about 5 s"
wait_for_state host.txt lost 3 || fail "the host does not say the connection was lost"

# The next player plays.
peer honest 4
grep -q 'state=playing' <(tail -n 30 host.txt) || fail "the host did not play with the next player"

kill -TERM "$host_pid"
wait_end "$host_pid" 10 || fail "SIGTERM did not end the host"
host_pid=""
[ "$ended_status" = 0 ] || fail "the host ended with status $ended_status"
status=0
"$SNAKE_DUEL_EXE" check host.rpl >check.txt 2>check_err.txt || status=$?
[ "$status" = 0 ] || fail "check of the host's recording: status $status; $(cat check_err.txt)"
tail -n 1 check.txt | grep -q '^in sync: [0-9]* ticks, [0-9]* checksums$' || fail "check ends with '$(tail -n 1 check.txt)'"
echo "check: $(tail -n 1 check.txt)"

# With --exit-on-desync, scripts still get status 1 when out of sync.
"$SNAKE_DUEL_EXE" host "$port" --exit-on-desync >host2.txt 2>host2_err.txt &
host_pid=$!
sleep 1
"$DUEL_PEER" "127.0.0.1:$port" badsum 10 >peer_exit.txt 2>&1 || true
wait_end "$host_pid" 10 || fail "--exit-on-desync: the host did not end"
host_pid=""
[ "$ended_status" = 1 ] || fail "--exit-on-desync: status $ended_status, not 1"
grep -q '^out of sync at tick 60$' host2_err.txt || fail "--exit-on-desync: no 'out of sync at tick 60'"
echo "duel_hostile: PASS"
