# Steps shared by the snake_duel end-to-end scripts. The sourcing script
# defines fail() and works in its own directory holding font.dds.

# A free UDP port of the loopback address.
free_port() {
    python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to <seconds> for a line matching <pattern> in <file>.
wait_for_line() {
    local file=$1 pattern=$2 seconds=$3
    for _ in $(seq 1 $((seconds * 10))); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# The trace state of the last line of <file> (a --trace run).
last_state() { grep '^duel t_ms=' "$1" | tail -n 1 | sed -n 's/.* state=\([a-z_]*\) .*/\1/p'; }

# Waits up to <seconds> until the last trace line of <file> has state <state>.
wait_for_state() {
    local file=$1 state=$2 seconds=$3
    for _ in $(seq 1 $((seconds * 10))); do
        [ "$(last_state "$file")" = "$state" ] && return 0
        sleep 0.1
    done
    return 1
}

# Waits up to <seconds> for process <pid> to end; its status in ended_status.
wait_end() {
    local pid=$1 seconds=$2
    ended_status=""
    for _ in $(seq 1 $((seconds * 10))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && return 1
    ended_status=0
    wait "$pid" || ended_status=$?
    return 0
}
