#!/bin/bash
# Builds everything and runs every test group; ends with CTest's summary.
#   tools/test.sh            all tests
#   tools/test.sh -L unit    only one label (any ctest arguments pass through)
# The sanitizer and fuzz runs are CTest tests of their own (labels
# "sanitize" and "fuzz"); each builds its own tree beside build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/install-deps.sh

build=${SNAKE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAKE_WERROR=ON >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 1800 "$@"
