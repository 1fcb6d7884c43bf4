#!/bin/bash
# Speed figures of the drawing layer and the game, then the start-up time
# against vkcube:
#
#   tools/bench.sh [build dir]        (default build-bench)
#
# Builds with the game's own optimisation (RelWithDebInfo) into its own
# build directory, runs bench/bench_figures (each figure beside its memcpy
# or frame-time reference, best of several interleaved rounds of thread CPU
# time, summary of ratios last), bench/bench_duel_rollback (the duel's
# frame with a 15-tick rollback at three body lengths; summary of each
# one's share of a 60 Hz frame last, beside its goal of a tenth), bench/bench_net_seal
# (sealing and opening a 1,200-byte datagram of the session layer, and one
# handshake's computation), bench/bench_net_loop (the CPU share of the
# guide's idle loop at 60 ticks a second with one peer, and a 256 KiB
# message's cost per byte), bench/duel_watchers.sh (a snake_duel host's
# network time per pass, frame time, players' round trips and bytes a
# second per watcher, without and with eight watchers, 20 s each), then
# tools/bench_startup.py on a virtual X display with the software Vulkan
# device and no validation layer.
# SNAKE_BENCH_ROUNDS sets the number of start-up rounds (default 11).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}

tools/install-deps.sh run headless bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAKE_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_figures bench_duel_rollback bench_net_seal bench_net_loop snake snake_font snake_first_present_layer \
    snake_duel duel_headless_watcher

"$build/bench/bench_figures" --benchmark_color=false
"$build/bench/bench_duel_rollback" --benchmark_color=false
"$build/bench/bench_net_seal" --benchmark_color=false
"$build/bench/bench_net_loop" --benchmark_color=false
SNAKE_XVFB_SCREEN=1600x700x24 tests/run_with_xvfb.sh bench/duel_watchers.sh "$build" 20
tests/run_with_xvfb.sh python3 tools/bench_startup.py "$build" "${SNAKE_BENCH_ROUNDS:-11}"
