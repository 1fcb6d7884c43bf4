#!/bin/bash
# snake_duel's recordings survive the ways a program ends:
# - a joining side killed with -9 leaves a file that `check` verifies to
#   its last checksum (written at least once a second): status 3 and
#   "recording ends at tick N without its end (checked to tick M)";
# - a host sent SIGTERM twice in a row, as `timeout` does (the program,
#   then its group), ends with status 0 and a complete file: status 0 and
#   "in sync: N ticks, K checksums";
# - crafted files, a million empty match records among them, matches whose
#   number of players changes at every record, and files mutated at random
#   from a real one each end within 2 s and 64 MB.
# Run under tests/run_with_xvfb.sh with SNAKE_DUEL_EXE and SNAKE_BINARY_DIR set.
set -euo pipefail

lib="$(cd "$(dirname "$0")" && pwd)/lib"
work=$(mktemp -d /tmp/snake-duel-rec.XXXXXX)
host_pid="" join_pid=""
cleanup() {
    for p in $join_pid $host_pid; do kill -9 "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    keep="$SNAKE_BINARY_DIR/e2e-duel-recordings"
    mkdir -p "$keep" && cp "$work"/*.txt "$keep"/ 2>/dev/null && echo "traces: $keep" >&2
    exit 1
}
source "$lib/duel_common.bash"
cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"

check() {  # <file>: sets check_status and check_last (the last line of either stream)
    check_status=0
    "$SNAKE_DUEL_EXE" check "$1" >check_out.txt 2>check_err.txt || check_status=$?
    check_last=$(cat check_out.txt check_err.txt | tail -n 1)
}

port=$(free_port)
"$SNAKE_DUEL_EXE" --trace --record host.rpl host "$port" >host.txt 2>host_err.txt &
host_pid=$!
wait_for_state host.txt waiting 20 || fail "the host never waited; $(cat host_err.txt)"
"$SNAKE_DUEL_EXE" join "127.0.0.1:$port" --record join.rpl --trace >join.txt 2>join_err.txt &
join_pid=$!
wait_for_line join.txt 'duel-sum tick=300 ' 30 || fail "the two sides did not play 5 s; $(cat join_err.txt)"
sleep 1.5

# --- kill -9: checked as far as it goes ---------------------------------------
kill -9 "$join_pid"
wait "$join_pid" 2>/dev/null || true
join_pid=""
check join.rpl
[ "$check_status" = 3 ] || fail "check of a killed side's file: status $check_status ($check_last)"
[[ "$check_last" =~ ^recording\ ends\ at\ tick\ ([0-9]+)\ without\ its\ end\ \(checked\ to\ tick\ ([0-9]+)\)$ ]] ||
    fail "check of a killed side's file says '$check_last'"
ticks=${BASH_REMATCH[1]} checked=${BASH_REMATCH[2]}
echo "killed with -9: $check_last"
[ "$checked" -ge 300 ] && [ "$((ticks - checked))" -le 180 ] ||
    fail "only $checked of $ticks ticks checked: the file was not written as the match went"

# --- SIGTERM twice: a complete file --------------------------------------------
kill -TERM "$host_pid"
kill -TERM "$host_pid"
wait_end "$host_pid" 10 || fail "two SIGTERMs did not end the host within 10 s"
host_pid=""
[ "$ended_status" = 0 ] || fail "the host ended with status $ended_status after two SIGTERMs"
check host.rpl
[ "$check_status" = 0 ] || fail "check of the host's file after two SIGTERMs: status $check_status ($check_last)"
[[ "$check_last" =~ ^in\ sync:\ [0-9]+\ ticks,\ [0-9]+\ checksums$ ]] || fail "check ends with '$check_last'"
echo "two SIGTERMs: $check_last"

# --- Crafted files: each ends within 2 s and 64 MB -------------------------------
python3 - host.rpl <<'PY'
import random, struct, sys
good = open(sys.argv[1], 'rb').read()
head = b'MDUELRPL' + struct.pack('<I', 2)
match = lambda seed: b'\x01' + struct.pack('<QH', seed, 10)
tick = b'\x02' + bytes([0, 16, 0, 16, 0, 0, 16, 0, 16, 0])
# Version 3: the number of players in every match record.
head3 = b'MDUELRPL' + struct.pack('<I', 3)
match3 = lambda seed, n: b'\x01' + struct.pack('<QHB', seed, 10, n)
tick3 = lambda n: b'\x02' + bytes([0, 16, 0, 16, 0]) * n
files = {
    'empty_matches': head + match(7) * 1000000,
    'one_tick_matches': head + (match(7) + tick) * 1000000,
    'sums_out_of_place': head + match(7) + (b'\x03' + struct.pack('<IQ', 60, 1)) * 100000,
    'unknown_records': head + bytes([9]) * 1000000,
    'largest_to': head + b'\x01' + struct.pack('<QH', 1, 65535) + tick * 5000,
    'header_only': head,
    'players_changing': head3 + (match3(7, 2) + tick3(2) + match3(8, 4) + tick3(4)) * 300000,
    'four_players_one_tick': head3 + (match3(7, 4) + tick3(4)) * 600000,
}
rng = random.Random(27)
for k in range(24):
    b = bytearray(good)
    for _ in range(rng.randint(1, 8)):
        b[rng.randrange(12, len(b))] = rng.randrange(256)
    if k % 3 == 0:
        b = b[:rng.randrange(len(b))]
    files['mutated_%02d' % k] = bytes(b)
for name, data in files.items():
    open('crafted_' + name + '.rpl', 'wb').write(data)
PY
worst=0 worst_name=""
for f in crafted_*.rpl; do
    /usr/bin/time -f '%e %M' -o cost.txt "$SNAKE_DUEL_EXE" check "$f" >/dev/null 2>&1 && status=0 || status=$?
    read -r secs kb < <(tail -n 1 cost.txt) || fail "no figures for $f"
    case $status in 0|1|3) ;; *) fail "check of $f: status $status" ;; esac
    awk -v s="$secs" 'BEGIN { exit !(s <= 2) }' || fail "check of $f took $secs s"
    [ "$kb" -le 65536 ] || fail "check of $f reached $kb kB"
    awk -v s="$secs" -v w="$worst" 'BEGIN { exit !(s > w) }' && { worst=$secs; worst_name=$f; }
done
echo "crafted files: the slowest, $worst_name, took $worst s"
echo "duel_recordings: PASS"
