#!/bin/bash
# The echo pair over both families at once: one server (its dual-stack
# port), one client joining [::1]:PORT and one 127.0.0.1:PORT. Each gets
# every reliable message back; the server names each client in its own
# family, the clients name the server as they reached it. Status 77
# (skipped) where the loopback has no IPv6.
# Needs UDP_ECHO_SERVER and UDP_ECHO_CLIENT set.
set -euo pipefail
work=$(mktemp -d /tmp/snake-net-ipv6.XXXXXX)
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/*.txt; do echo "--- $(basename "$f")"; cat "$f"; done >&2
    exit 1
}

source "$(cd "$(dirname "$0")" && pwd)/lib/ipv6.bash"
skip_without_ipv6_loopback
port=$(free_dual_stack_port)

"${UDP_ECHO_SERVER:?}" "$port" 3 >"$work/server.txt" 2>"$work/server_err.txt" &
server_pid=$!
for _ in $(seq 1 50); do grep -q '^listening on port' "$work/server.txt" && break; sleep 0.1; done
grep -q '^listening on port' "$work/server.txt" || fail "the server did not start"

"${UDP_ECHO_CLIENT:?}" "[::1]:$port" 50 100 reliable >"$work/six.txt" 2>&1 &
six=$!
"$UDP_ECHO_CLIENT" "127.0.0.1:$port" 50 100 reliable >"$work/four.txt" 2>&1 || fail "the IPv4 client failed"
wait "$six" || fail "the IPv6 client failed"
wait "$server_pid" || fail "the server failed"
server_pid=""

grep -q "^connected in .* ms to \[::1\]:$port$" "$work/six.txt" || fail "the IPv6 client did not name [::1]:$port"
grep -q "^connected in .* ms to 127\.0\.0\.1:$port$" "$work/four.txt" || fail "the IPv4 client did not name 127.0.0.1:$port"
for side in six four; do
    grep -q '^sent 50 messages, 50 echoed$' "$work/$side.txt" || fail "not every message came back to $side"
done
grep -q '^client \[::1\]:[0-9]* connected$' "$work/server.txt" || fail "the server did not see an IPv6 client"
grep -q '^client 127\.0\.0\.1:[0-9]* connected$' "$work/server.txt" ||
    fail "the server did not see the IPv4 client as 127.0.0.1"
grep -q '^echoed 100 messages to 2 clients$' "$work/server.txt" || fail "the server did not echo 100 messages"
[ ! -s "$work/server_err.txt" ] || fail "the server wrote to standard error"
echo "echo over IPv6 and IPv4 at once: PASS"
