#!/bin/bash
# Four players and two watchers of snake_duel through a bad network: a
# host of four places, three joining players and two watchers, every one
# but the host through the lossy relay (10 % loss, 40 +- 20 ms, 2 %
# doubled, each way). The joining players' pointers stay still (a pointer
# that never entered steers straight ahead). One watcher is there from the
# start, the other arrives 10 s late and catches up from the match's
# start. The third joining player is killed mid-match: its snake goes on
# straight ahead and the others play on. Then every duel-sum line of
# every process must agree, the watchers' recordings must check and agree
# with the host's, and the watchers must have kept within 2 kB/s.
# Run under tests/run_with_xvfb.sh (1600x700x24) with SNAKE_DUEL_EXE,
# DUEL_RELAY and SNAKE_BINARY_DIR set.
set -euo pipefail

lib="$(cd "$(dirname "$0")" && pwd)/lib"
work=$(mktemp -d /tmp/snake-duel-many.XXXXXX)
pids=()
relay_pid=""
cleanup() {
    for p in "${pids[@]}" $relay_pid; do kill -9 "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    keep="$SNAKE_BINARY_DIR/e2e-duel-many"
    mkdir -p "$keep" && cp "$work"/*.txt "$work"/*.rpl "$keep"/ 2>/dev/null && echo "traces: $keep" >&2
    exit 1
}
source "$lib/duel_common.bash"
cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"

host_port=$(free_port)
relay_port=$(free_port)
[ "$host_port" != "$relay_port" ] || relay_port=$(free_port)
duel() {  # <name> <arguments...>: starts one process, its output in <name>.txt
    local name=$1
    shift
    "$SNAKE_DUEL_EXE" --trace --max-fps 10 "$@" >"$name.txt" 2>"${name}_err.txt" &
    pids+=($!)
    eval "${name}_pid=$!"
}

"$DUEL_RELAY" "$relay_port" "$host_port" 2804 120 relay_figures.txt >relay_out.txt 2>relay_err.txt &
relay_pid=$!
duel host host "$host_port" --players 4 --record host.rpl
wait_for_line host.txt 'state=waiting' 20 || fail "the host did not wait; $(cat host_err.txt)"
grep -q 'waiting' host.txt
for j in 1 2 3; do
    duel "join$j" join "localhost:$relay_port"
    sleep 0.5
done
duel watch1 watch "localhost:$relay_port" --record watch1.rpl
wait_for_line host.txt 'state=playing' 30 || fail "the match did not start with four; $(tail -n 2 host.txt)"
for j in 1 2 3; do
    wait_for_line "join$j.txt" 'state=playing' 15 || fail "join$j did not play: $(tail -n 1 join$j.txt)"
done
wait_for_line watch1.txt 'state=watching' 15 || fail "the first watcher did not watch: $(tail -n 1 watch1.txt)"
started=$SECONDS

# --- A watcher 10 s late -------------------------------------------------------------
sleep 10
duel watch2 watch "localhost:$relay_port" --record watch2.rpl
wait_for_line watch2.txt 'state=watching' 15 || fail "the late watcher did not watch: $(tail -n 1 watch2.txt)"

# --- A joining player killed mid-match ------------------------------------------------
sleep 5
kill -9 "$join3_pid"
wait_for_line host.txt 'state=player_lost' 15 || fail "the host did not see the third player go"
sleep 10
for p in join1 join2 host; do
    [ "$(last_state $p.txt)" = playing ] || fail "$p is not playing on: $(last_state $p.txt)"
done
# 15 s after it came, the late watcher's trace shows the tick it has run to: the match's first 15 s and more.
[ "$(grep 'state=watching' watch2.txt | tail -n 1 | sed 's/.* tick=\([0-9]*\) .*/\1/')" -gt 900 ] || fail "the late watcher's trace: $(grep 'state=watching' watch2.txt | tail -n 1)"
echo "played $((SECONDS - started)) s"

# --- The end: the players go, then the watchers ----------------------------------------------
for p in "$join1_pid" "$join2_pid" "$host_pid"; do kill -TERM "$p"; done
for p in "$join1_pid" "$join2_pid" "$host_pid"; do
    wait_end "$p" 10 || fail "a player did not end on SIGTERM"
done
sleep 2
for p in "$watch1_pid" "$watch2_pid"; do kill -TERM "$p"; done
for p in "$watch1_pid" "$watch2_pid"; do
    wait_end "$p" 10 || fail "a watcher did not end on SIGTERM"
done
for f in host join1 join2 join3 watch1 watch2; do
    if grep -q 'out of sync' "${f}_err.txt"; then fail "$f: $(cat ${f}_err.txt)"; fi
done

# --- Every checksum line of every process ----------------------------------------------
python3 "$lib/duel_sums.py" 25 host.txt join1.txt join2.txt watch1.txt watch2.txt || fail "checksum lines differ"
python3 - join3.txt host.txt <<'PY' || fail "the killed player's checksum lines differ from the host's"
import re, sys
def sums(p):
    return dict(re.findall(r"^duel-sum tick=(\d+) sum=([0-9a-f]{16})$", open(p).read(), re.M))
a, b = sums(sys.argv[1]), sums(sys.argv[2])
common = set(a) & set(b)
assert len(common) >= 10, f"only {len(common)} common lines"
bad = [t for t in common if a[t] != b[t]]
assert not bad, f"different at {sorted(bad, key=int)[:3]}"
print(f"checksum lines join3.txt / host.txt: compared {len(common)}, equal {len(common)}")
PY

# --- The recordings ----------------------------------------------------------
for f in host watch1 watch2; do
    status=0
    "$SNAKE_DUEL_EXE" check "$f.rpl" >"${f}_check.txt" 2>"${f}_check_err.txt" || status=$?
    [ "$status" = 0 ] || fail "check $f.rpl: status $status: $(cat ${f}_check_err.txt)"
done
python3 "$lib/duel_sums.py" 25 host_check.txt watch1_check.txt watch2_check.txt ||
    fail "the watchers' recordings differ from the host's"
# The watchers' files hold the host's ticks: byte for byte, the part they share.
python3 - host.rpl watch1.rpl watch2.rpl <<'PY' || fail "a watcher's recording is not the host's"
import sys
host = open(sys.argv[1], "rb").read()[:-9]
for p in sys.argv[2:]:
    mine = open(p, "rb").read()[:-9]
    n = min(len(host), len(mine))
    assert n > 1000 and host[:n] == mine[:n], f"{p}: differs from the host's"
    print(f"{p}: the host's first {n} bytes")
PY

# --- Figures --------------------------------------------------------------------
seconds_of() { grep '^duel t_ms=' "$1" | sed -n '1s/^duel t_ms=\([0-9]*\) .*/\1/p;$s/^duel t_ms=\([0-9]*\) .*/\1/p' | awk 'NR==1{a=$1} END{print ($1-a)/1000}'; }
for f in join1 join2 watch1 watch2; do
    s=$(seconds_of "$f.txt")
    grep '^duel-stats' "$f.txt" | tr ' ' '\n' | awk -F= -v s="$s" -v f="$f" '
        /^datagrams_sent=/ { ds = $2 } /^bytes_sent=/ { bs = $2 }
        /^datagrams_received=/ { dr = $2 } /^bytes_received=/ { br = $2 }
        END { printf "%s over %.0f s: sends %.1f datagrams/s, %.0f B/s; receives %.1f datagrams/s, %.0f B/s\n",
              f, s, ds / s, bs / s, dr / s, br / s }' | tee -a figures.txt
done
for f in watch1 watch2; do
    grep "^$f " figures.txt | awk '{ if ($(NF - 1) + 0 > 2048) exit 1 }' || fail "$f received more than 2 kB/s"
done
kill -TERM "$relay_pid"
wait "$relay_pid" 2>/dev/null || true
relay_pid=""
cat relay_figures.txt
echo "PASS"
