#!/bin/bash
# Builds everything and runs every test group; ends with CTest's summary.
#   tools/test.sh            all tests
#   tools/test.sh -L unit    only one label (any ctest arguments pass through)
# The sanitizer and fuzz runs are CTest tests of their own (labels
# "sanitize" and "fuzz"); each builds its own tree beside build/.
#
# Installs every package list (tools/deps/; the Windows one not when
# SNAKE_SKIP_WINDOWS is set). One line per step until CTest starts;
# package and compiler output go to <build dir>/test.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/quiet.bash

build=${SNAKE_BUILD_DIR:-build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
quiet_start "$build/test.log"

purposes=(run headless test bench)
[ "${SNAKE_SKIP_WINDOWS:-0}" != 0 ] || purposes+=(windows)
tools/install-deps.sh "${purposes[@]}" || quiet_fail $?

echo "configuring"
step cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAKE_WERROR=ON \
  -DSNAKE_TESTS=ON -DSNAKE_BENCH=ON
build_step "$build"
echo "testing (log of each test: $build/Testing/Temporary/LastTest.log)"
exec ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 1800 "$@"
