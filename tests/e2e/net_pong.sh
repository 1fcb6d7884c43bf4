#!/bin/bash
# The session layer end to end: the example net_pong as host and as a
# player joining through the lossy relay, while the relay forges datagrams
# from each peer's own address (random bytes, bit-flipped and replayed
# copies of real ones, 400 a second each way) and floods the host with
# replays of the player's greeting from eight stranger addresses (2,000 a
# second). The game must run to its end with every reliable message once
# and in order, and the forgeries must be dropped and counted. Needs
# NET_PONG and DUEL_RELAY (the relay's target) set.
set -euo pipefail
lib="$(cd "$(dirname "$0")" && pwd)/lib"
source "$lib/pong_relay.bash"
work=$(mktemp -d /tmp/snake-pong.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

pong_through_relay "${NET_PONG:?}" "${DUEL_RELAY:?}" "$work" --forge 400 --greeting-flood 2000 ||
  fail "the game through the relay under attack"

# The relay did attack, and the host and the player dropped what it forged.
forged=$(sed -n 's/^attacks forged=\([0-9]*\) flood=\([0-9]*\)$/\1/p' "$work/relay_figures.txt")
flood=$(sed -n 's/^attacks forged=\([0-9]*\) flood=\([0-9]*\)$/\2/p' "$work/relay_figures.txt")
[ "${forged:-0}" -gt 1000 ] || fail "the relay forged only ${forged:-0} datagrams"
[ "${flood:-0}" -gt 5000 ] || fail "the relay flooded only ${flood:-0} greetings"
for side in host join; do
  tags=$(sed -n "s/^$side: .* \([0-9]*\) bad tags.*/\1/p" "$work/$side.txt")
  [ "${tags:-0}" -gt 50 ] || fail "$side dropped only ${tags:-0} datagrams for bad tags"
done
grep -q "^player joined$" "$work/host.txt" || fail "the host saw no player"
[ "$(grep -c '^player joined$' "$work/host.txt")" = 1 ] || fail "more than one session"
echo "net_pong through the relay under attack: passed"
