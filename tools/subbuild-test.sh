#!/bin/bash
# One CTest test that builds a second configuration of the tree and runs its
# tests:  subbuild-test.sh <sanitize|fuzz|native> <source dir> <build dir>
#   sanitize: the CPU-only unit and flood tests, the end-to-end tests of
#             the game and the GPU tests of the shell's start-ups and
#             shut-downs under AddressSanitizer (with leak checking) and
#             UndefinedBehaviorSanitizer, compiled with clang (which also
#             checks that the tree builds warning-free with clang); leaks
#             inside system libraries are suppressed by
#             tests/lsan-suppressions.txt;
#   fuzz:     the libFuzzer targets, each for a bounded time;
#   native:   the game's geometry and collision tests and the duel's
#             match tests built for this machine's processor (-march=native,
#             with fused multiply-add where it has one), which the collision
#             shortcut and the duel's pinned checksums must survive.
set -euo pipefail
kind=$1 src=$2 dir=$3
case "$kind" in
  sanitize)
    CC=clang CXX=clang++ cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DSNAKE_SANITIZE=ON -DSNAKE_WERROR=ON -DSNAKE_BENCH=OFF >/dev/null
    cmake --build "$dir"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS=suppressions=$src/tests/lsan-suppressions.txt:print_suppressions=0
    ctest --test-dir "$dir" -L 'unit|flood|e2e|gpu' --output-on-failure -j 2
    ;;
  fuzz)
    CC=clang CXX=clang++ cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DSNAKE_FUZZ=ON -DSNAKE_SANITIZE=ON -DSNAKE_WERROR=ON -DSNAKE_BENCH=OFF >/dev/null
    cmake --build "$dir"
    ctest --test-dir "$dir" -L fuzz --output-on-failure
    ;;
  native)
    cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAKE_WERROR=ON \
      -DSNAKE_BENCH=OFF -DCMAKE_C_FLAGS=-march=native -DCMAKE_CXX_FLAGS=-march=native >/dev/null
    tests=(test_sat2d test_snake_geometry test_snake_frame test_duel_match)
    cmake --build "$dir" --target "${tests[@]}"
    for t in "${tests[@]}"; do
      "$dir/tests/$t" --gtest_brief=1
    done
    ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac
