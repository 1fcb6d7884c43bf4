#!/bin/bash
# README's run command without a display, with a game whose window never
# shows a drawn frame (tests/package/blank_window.c in place of the game):
# the command must say so in one line and end with a non-zero status after
# its bound (SNAKE_RUN_FRAME_SECONDS, 5 s here), and save no screenshot,
# rather than a black picture.
#
# Environment: SNAKE_SOURCE_DIR, BLANK_WINDOW (the stand-in program).
set -euo pipefail
src=${SNAKE_SOURCE_DIR:?} blank=${BLANK_WINDOW:?}
work=$(mktemp -d /tmp/snake-no-frame.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A build directory run.sh takes as it is (it has a CMakeCache.txt), whose
# targets make the stand-in its ./snake.
mkdir "$work/fake" "$work/cwd"
cat >"$work/fake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.24)
project(stand_in NONE)
add_custom_target(snake COMMAND \${CMAKE_COMMAND} -E copy $blank \${CMAKE_BINARY_DIR}/snake VERBATIM)
add_custom_target(snake_font)
add_custom_target(snake_platform_package)
CMAKE
cmake -S "$work/fake" -B "$work/build" -G Ninja >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "the stand-in build does not configure"; }

status=0
(cd "$work/cwd" && DISPLAY=:987654 SNAKE_BUILD_DIR=$work/build SNAKE_RUN_FRAME_SECONDS=5 \
  timeout 120 "$src/tools/run.sh") >"$work/out" 2>"$work/err" || status=$?
cat "$work/out" "$work/err"
[ "$status" != 124 ] || fail "tools/run.sh did not end within 120 s"
[ "$status" != 0 ] || fail "tools/run.sh ended with status 0 though no frame was drawn"
[ ! -e "$work/cwd/snake-screenshot.png" ] || fail "a screenshot was saved though no frame was drawn"
[ "$(wc -l <"$work/err")" = 1 ] || fail "not one line on standard error"
grep -qx 'snake showed no drawn frame within 5 s of starting (SNAKE_RUN_FRAME_SECONDS); no screenshot saved' "$work/err" ||
  fail "the line does not say that no frame came"
echo "run command without a drawn frame: status $status, no screenshot"
