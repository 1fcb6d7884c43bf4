#!/bin/bash
# The package's network component, used by a program that has nothing to do
# with windows or Vulkan: installs the build into a private prefix, builds
# examples/ with SNAKE_EXAMPLES_NET_ONLY=ON (only net_lobby, against
# SnakePlatform::net) in a project where finding SDL2 or the Vulkan headers
# is disabled, checks that nothing of either reaches its build, and runs
# the lobby: one host and three players, each to a clean end. Also that a
# machine without libsodium gets one clear configure error.
#
# Environment: SNAKE_SOURCE_DIR, SNAKE_BINARY_DIR.
set -euo pipefail
src=${SNAKE_SOURCE_DIR:?} bin=${SNAKE_BINARY_DIR:?}
work=$(mktemp -d /tmp/snake-net-only.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; fail "$*"; }; }

prefix=$work/prefix
quiet cmake --install "$bin" --prefix "$prefix"
cp -r "$src/examples" "$work/example"
configure() {
  cmake -S "$work/example" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DSNAKE_EXAMPLES_NET_ONLY=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_SDL2=ON -DCMAKE_DISABLE_FIND_PACKAGE_VulkanHeaders=ON "${@:2}"
}
quiet configure "$work/build"
quiet cmake --build "$work/build"
if grep -v '^CMAKE_DISABLE_FIND_PACKAGE_' "$work/build/CMakeCache.txt" | cat - "$work/build/build.ninja" |
   grep -iE 'sdl|vulkan|volk'; then
  fail "the network-only build refers to SDL2 or Vulkan"
fi

# A host and three players, each bounded; every one must end with status 0.
lobby=$work/build/net_lobby
timeout 60 "$lobby" host 0 >"$work/host.out" 2>"$work/host.err" &
host=$!
pids+=("$host")
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^hosting on port \([0-9]*\)$/\1/p' "$work/host.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/host.err" >&2; fail "the host did not say its port"; }
players=()
for name in ada bo cy; do
  timeout 60 "$lobby" join "127.0.0.1:$port" "$name" >"$work/$name.out" 2>"$work/$name.err" &
  players+=($!)
  pids+=($!)
done
status=0
for i in 0 1 2; do
  name=$(echo ada bo cy | cut -d' ' -f$((i + 1)))
  s=0
  wait "${players[$i]}" || s=$?
  cat "$work/$name.out" "$work/$name.err"
  [ "$s" = 0 ] || { echo "FAIL: player $name ended with status $s" >&2; status=1; }
done
s=0
wait "$host" || s=$?
pids=()
cat "$work/host.out" "$work/host.err"
[ "$s" = 0 ] || { echo "FAIL: the host ended with status $s" >&2; status=1; }
[ "$status" = 0 ] || exit 1
# Every player heard every line, its own among them.
for name in ada bo cy; do
  for speaker in ada bo cy; do
    grep -qx "$name heard $speaker: hello" "$work/$name.out" || fail "$name did not hear $speaker"
  done
done

# Without libsodium: the package says so, in its own words.
s=0
configure "$work/no-sodium" -DCMAKE_IGNORE_PATH="/usr/include;/usr/lib/$(gcc -print-multiarch)" \
  >"$work/no-sodium.log" 2>&1 || s=$?
[ "$s" != 0 ] || fail "configured without libsodium"
grep -q 'libsodium not found (Debian: libsodium-dev' "$work/no-sodium.log" ||
  { cat "$work/no-sodium.log" >&2; fail "no clear message without libsodium"; }
echo "network component: net_lobby built without SDL2 or Vulkan, a host and three players ended cleanly"
