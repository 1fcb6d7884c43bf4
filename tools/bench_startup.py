#!/usr/bin/env python3
"""Start-up time of the game against vkcube, to the first presented frame.

    tools/bench_startup.py <build dir> [rounds]

Run on an X display (tools/bench.sh runs it on a virtual one). Both programs
run on the software Vulkan device (lavapipe) with no validation layer, with
the layer of bench/first_present_layer.c enabled: when a program's present
numbered SNAKE_BENCH_PRESENTS has returned and its queue is idle, the layer
notes the time and the process's CPU time and ends the process. So both are
stopped at the same point by the same code, and nothing is changed in
either program.

Figures, from the moment the process is started:
  snake, first frame      the game's first present (its start-up frame,
                          the shell's black clear)
  snake, first game frame its second present (the first frame of the game
                          loop, the first that shows the game)
  vkcube, first frame     vkcube's first present (the first cube)
The rounds run the three in turn, rotating the order; one warm-up round,
not counted, fills the driver's shader cache for all of them. Medians of
wall time and of CPU time (all threads of the process) are printed with
the ratios to vkcube.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

LAVAPIPE = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    layer_dir = os.path.join(build, "bench")
    if not os.path.exists(os.path.join(layer_dir, "snake_first_present_layer.json")):
        sys.exit("bench_startup: no first-present layer in " + layer_dir)
    mark = os.path.join(tempfile.mkdtemp(prefix="snake-bench-"), "present")
    env = dict(os.environ)
    env.update({
        "VK_ICD_FILENAMES": LAVAPIPE,
        # Explicit layers come only from the layer's directory: the
        # validation layer is not found, and is disabled besides.
        "VK_LAYER_PATH": layer_dir,
        "VK_INSTANCE_LAYERS": "VK_LAYER_SNAKE_first_present",
        "VK_LOADER_LAYERS_DISABLE": "*validation*",
        "SNAKE_BENCH_PRESENT_FILE": mark,
    })
    programs = [
        ("snake, first frame", [os.path.join(build, "snake")], "1"),
        ("snake, first game frame", [os.path.join(build, "snake")], "2"),
        ("vkcube, first frame", ["vkcube"], "1"),
    ]

    retries = []

    def run(name, cmd, presents):
        for attempt in range(3):
            if os.path.exists(mark):
                os.remove(mark)
            start = time.monotonic_ns()
            p = subprocess.run(cmd, cwd=build, env=dict(env, SNAKE_BENCH_PRESENTS=presents),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if p.returncode == 0 and os.path.exists(mark):
                break
            # A busy machine now and then fails a program's first connection
            # to the display; a run that fails three times ends the benchmark.
            retries.append(f"{name}: status {p.returncode}: {p.stdout.strip()[:200]}")
        else:
            sys.exit(f"bench_startup: {name} ended with status {p.returncode} before its frame:\n{p.stdout}")
        if "enabling validation" in p.stdout:
            sys.exit("bench_startup: the validation layer was enabled")
        wall, cpu = map(int, open(mark).read().split())
        return (wall - start) / 1e6, cpu / 1e6

    for name, cmd, presents in programs:  # warm-up
        run(name, cmd, presents)
    results = {name: ([], []) for name, _, _ in programs}
    for r in range(rounds):
        for i in range(len(programs)):
            name, cmd, presents = programs[(r + i) % len(programs)]
            wall, cpu = run(name, cmd, presents)
            results[name][0].append(wall)
            results[name][1].append(cpu)

    ref_wall = statistics.median(results["vkcube, first frame"][0])
    ref_cpu = statistics.median(results["vkcube, first frame"][1])
    print(f"\nStart-up to the first presented frame, lavapipe, no validation: "
          f"median of {rounds} interleaved rounds")
    print(f"{'program':26s} {'wall':>10s} {'ratio':>7s} {'CPU':>10s} {'ratio':>7s}")
    for name, _, _ in programs:
        wall = statistics.median(results[name][0])
        cpu = statistics.median(results[name][1])
        print(f"{name:26s} {wall:7.1f} ms {wall / ref_wall:6.2f}x {cpu:7.1f} ms {cpu / ref_cpu:6.2f}x")
    print("goal: snake <= 1.5x vkcube")
    for r in retries:
        print("run again after a failure:", r)


if __name__ == "__main__":
    main()
