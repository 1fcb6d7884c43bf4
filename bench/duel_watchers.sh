#!/bin/bash
# The host's cost of eight watchers (not a test): a host and a joining
# player of snake_duel with --trace on one virtual display, run for SECONDS
# with no watcher, then beside eight bystanders (duel_headless_watcher
# --alone: the same load on the machine, each running a match of its own),
# then with eight watchers (duel_headless_watcher, which follows the match
# as `snake_duel watch` does, without a window), and the host's figures
# side by side: its network thread's time per pass (mean,
# and the mean of each trace interval's most), its window's time per
# frame, the players' round trips as each side's trace shows them, and
# the bytes a second (both ways) of its busiest watcher. The first 3 s of
# each run are left out (start-up, and the watchers' catching up). What
# the watchers cost the host is the difference between the last two
# columns; the first two differ by what eight more processes cost any
# program on the machine.
#   bench/duel_watchers.sh BUILD_DIR [SECONDS]     (default 20)
# Run under tests/run_with_xvfb.sh (SNAKE_XVFB_SCREEN=1600x700x24).
set -euo pipefail
build=$(cd "$1" && pwd) seconds=${2:-20}
exe="$build/snake_duel"
watcher="$build/bench/duel_headless_watcher"
work=$(mktemp -d /tmp/snake-duel-watchers.XXXXXX)
pids=()
cleanup() {
    [ "$?" = 0 ] || tail -n 3 "$work"/*.txt >&2
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cp "$build/font.dds" "$work/"
cd "$work"

wait_for() {  # <file> <pattern> <seconds>
    for _ in $(seq 1 $(($3 * 10))); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "no '$2' in $1" >&2
    return 1
}

run() {  # <label> <processes> [--alone]: one run; its figures in figures_<label>.txt
    local label=$1 n=$2 alone=${3:-}
    local port
    port=$(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$exe" host "$port" --trace >"host_$label.txt" 2>"host_${label}_err.txt" &
    local host_pid=$!
    pids+=($host_pid)
    wait_for "host_$label.txt" 'state=waiting' 20
    "$exe" join "127.0.0.1:$port" --trace >"join_$label.txt" 2>"join_${label}_err.txt" &
    local join_pid=$!
    pids+=($join_pid)
    wait_for "host_$label.txt" 'state=playing' 20
    local watcher_pids=()
    for k in $(seq 1 "$n"); do
        "$watcher" ${alone:-"127.0.0.1:$port"} $((seconds + 5)) >"watcher_${label}_$k.txt" 2>&1 &
        watcher_pids+=($!)
        pids+=($!)
    done
    local from
    from=$(grep '^duel t_ms=' "host_$label.txt" | tail -n 1 | sed 's/^duel t_ms=\([0-9]*\) .*/\1/')
    sleep "$seconds"
    kill -TERM "$join_pid" "$host_pid"
    wait "$join_pid" "$host_pid" || true
    for p in "${watcher_pids[@]}"; do wait "$p" || echo "a watcher ended with status $?: $(cat watcher_${label}_*.txt)" >&2; done
    python3 - "$from" "$n" "host_$label.txt" "join_$label.txt" >"figures_$label.txt" <<'PY'
import re, statistics, sys
start = int(sys.argv[1]) + 3000
n = int(sys.argv[2])
def lines(path):
    out = []
    for raw in open(path):
        if raw.startswith("duel t_ms="):
            f = dict(re.findall(r"(\w+)=(\S+)", raw))
            if int(f["t_ms"]) >= start and f["state"] == "playing":
                out.append(f)
    return out
host, join = lines(sys.argv[3]), lines(sys.argv[4])
assert len(host) >= 8 and len(join) >= 8, "too few trace lines"
mean = lambda rows, k: statistics.mean(float(r[k]) for r in rows)
print(f"watchers {n}")
print(f"work_us {mean(host, 'work_us'):.1f}")
print(f"work_max_us {mean(host, 'work_max_us'):.0f}")
# The share of the network thread's time spent on the match, in per cent.
print(f"work_share_pct {statistics.mean(float(r['work_us']) * int(r['passes']) / 2500 for r in host):.2f}")
print(f"frame_ms {mean(host, 'frame_ms'):.2f}")
print(f"host_rtt_ms {mean(host, 'rtt_ms'):.2f}")
print(f"join_rtt_ms {mean(join, 'rtt_ms'):.2f}")
print(f"watchers_seen {min(int(r['watchers']) for r in host)}")
print(f"watcher_bps {mean(host, 'watcher_bps'):.0f}")
print(f"watcher_bps_most {max(float(r['watcher_bps']) for r in host):.0f}")
PY
    cat watcher_"${label}"_*.txt 2>/dev/null | head -n 1 || true
}

run none 0
run bystanders 8 --alone
run watchers 8
echo "snake_duel host over ${seconds} s: alone, beside 8 bystanders, with 8 watchers (mean of the 250 ms trace lines):"
join -j 1 <(sort figures_none.txt) <(sort figures_bystanders.txt) | join -j 1 - <(sort figures_watchers.txt) | awk '
    BEGIN { printf "%-18s %12s %12s %12s\n", "figure", "alone", "bystanders", "watchers" }
    $1 != "watchers" { printf "%-18s %12s %12s %12s\n", $1, $2, $3, $4 }'
awk '$1 == "watcher_bps_most" { exit !($2 <= 2048) }' figures_watchers.txt &&
    echo "each watcher at most 2 kB/s: yes" || echo "each watcher at most 2 kB/s: NO"
