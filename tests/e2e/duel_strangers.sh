#!/bin/bash
# snake_duel's host against strangers: with a join secret on both sides,
# while tests/e2e/net_stranger completes handshakes (300 a second from one
# address, then 1,000 a second from eight) or sends greetings as fast as it
# can, an honest joiner plays within 5 s of its start.
# Run under tests/run_with_xvfb.sh with SNAKE_DUEL_EXE, NET_STRANGER (the
# e2e_net_stranger program) and SNAKE_BINARY_DIR set.
set -euo pipefail

work=$(mktemp -d /tmp/snake-duel-strangers.XXXXXX)
host_pid="" join_pid="" stranger_pid=""
cleanup() {
    for p in $join_pid $host_pid $stranger_pid; do
        kill "$p" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mono_ms() { python3 -c 'import time; print(int(time.monotonic() * 1000))'; }

cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"
secret="duel-strangers-$$"
eight=127.1.0.1,127.2.0.1,127.3.0.1,127.4.0.1,127.5.0.1,127.6.0.1,127.7.0.1,127.8.0.1

for attack in "handshakes 300 127.0.0.2" "handshakes 1000 $eight" "greetings 0 $eight"; do
    read -r mode rate from <<<"$attack"
    port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$SNAKE_DUEL_EXE" --trace host "$port" --secret "$secret" >host.txt 2>host_err.txt &
    host_pid=$!
    sleep 0.5
    # The strangers do not know the secret: their handshakes are refused,
    # and each answer costs the host one exchange at most.
    "$NET_STRANGER" "127.0.0.1:$port" "$mode" "$rate" 12 --from "$from" >stranger.txt 2>&1 &
    stranger_pid=$!
    sleep 1.5
    start=$(mono_ms)
    "$SNAKE_DUEL_EXE" --trace join "127.0.0.1:$port" --secret "$secret" >join.txt 2>join_err.txt &
    join_pid=$!
    for _ in $(seq 1 100); do
        grep -q 'state=playing' host.txt && grep -q 'state=playing' join.txt && break
        sleep 0.1
    done
    grep -q 'state=playing' host.txt && grep -q 'state=playing' join.txt ||
        fail "$attack: the two sides never played; $(cat join_err.txt host_err.txt)"
    took=$(( $(mono_ms) - start ))
    echo "$attack: playing ${took} ms after the joiner started"
    [ "$took" -le 5000 ] || fail "$attack: the joiner took ${took} ms to play"
    kill "$join_pid" "$host_pid" "$stranger_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    join_pid="" host_pid="" stranger_pid=""
done
echo "duel against strangers: passed"
