# pong_through_relay PONG RELAY WORK [RELAY OPTIONS...]: the session layer's
# example, net_pong, as host and as a player joining through the lossy relay
# (10 % loss, 40 +- 20 ms, 2 % doubled, each way; lossy_relay.cpp), with the
# relay's attack options given. Checks that the game ran to its end: the
# player joined, got every reliable message once and in order, and heard the
# host's goodbye; both ended with status 0. Leaves host.txt, join.txt and
# relay_figures.txt in WORK and prints the figures. Returns 1 on failure
# with the reason on standard error.
pong_through_relay() {
  local pong=$1 relay=$2 work=$3
  shift 3
  local host_port="" relay_port host_pid join_pid relay_pid status=0
  # The host picks its port; the relay's is one free just now (the
  # command substitution waits until python has let it go).
  "$pong" host 0 --seconds 8 --secret "pong in the package" >"$work/host.txt" 2>"$work/host_err.txt" &
  host_pid=$!
  relay_port=$(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
  for _ in $(seq 1 100); do
    host_port=$(sed -n 's/^hosting on port \([0-9]*\)$/\1/p' "$work/host.txt")
    [ -n "$host_port" ] && break
    sleep 0.05
  done
  [ -n "$host_port" ] || { cat "$work/host_err.txt" >&2; echo "the host did not start" >&2; return 1; }
  "$relay" "$relay_port" "$host_port" 2024 30 "$work/relay_figures.txt" "$@" \
    >"$work/relay_out.txt" 2>"$work/relay_err.txt" &
  relay_pid=$!
  sleep 0.3
  "$pong" join "localhost:$relay_port" --secret "pong in the package" >"$work/join.txt" 2>"$work/join_err.txt" &
  join_pid=$!
  wait "$join_pid" || status=$?
  local host_status=0
  wait "$host_pid" || host_status=$?
  kill -TERM "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" || true
  echo "--- host"; cat "$work/host.txt"
  echo "--- join"; cat "$work/join.txt"
  echo "--- relay"; cat "$work/relay_figures.txt" 2>/dev/null || true
  [ "$status" = 0 ] || { cat "$work/join_err.txt" "$work/host_err.txt" >&2; echo "net_pong join ended with status $status" >&2; return 1; }
  [ "$host_status" = 0 ] || { cat "$work/host_err.txt" >&2; echo "net_pong host ended with status $host_status" >&2; return 1; }
  grep -q "all once and in order" "$work/join.txt" || { echo "reliable messages lost or out of order" >&2; return 1; }
  grep -q "^host said goodbye" "$work/join.txt" || { echo "no goodbye from the host" >&2; return 1; }
  [ ! -s "$work/host_err.txt" ] && [ ! -s "$work/join_err.txt" ] || { echo "output on standard error" >&2; return 1; }
  return 0
}
