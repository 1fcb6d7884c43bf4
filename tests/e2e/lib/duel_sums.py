#!/usr/bin/env python3
"""Compares the "duel-sum tick=N sum=HEX16" lines of two or more outputs.

    duel_sums.py MIN_LINES A B [C ...]

A is the reference. Every other output's lines must be the same sums for
the same ticks, each tick a multiple of 60 in order without a gap from 60,
and every output must reach at least MIN_LINES lines; an output may stop
at most two lines before another (it was ended a moment earlier). Prints
"checksum lines: compared N, equal M" per pair; status 1 and one line per
fault otherwise.
"""
import re
import sys

LINE = re.compile(r"^duel-sum tick=(\d+) sum=([0-9a-f]{16})$")


def read(path):
    sums = []
    with open(path) as f:
        for raw in f:
            raw = raw.rstrip("\r\n")
            if not raw.startswith("duel-sum"):
                continue
            m = LINE.match(raw)
            if not m:
                sys.exit(f"FAIL: {path}: a sum line of another form: {raw!r}")
            sums.append((int(m.group(1)), m.group(2)))
    return sums


def main():
    min_lines = int(sys.argv[1])
    paths = sys.argv[2:]
    outputs = [read(p) for p in paths]
    faults = []
    for path, sums in zip(paths, outputs):
        ticks = [t for t, _ in sums]
        if ticks != [60 * (i + 1) for i in range(len(ticks))]:
            faults.append(f"{path}: the sum lines are not every 60 ticks from 60")
        if len(sums) < min_lines:
            faults.append(f"{path}: {len(sums)} sum lines, fewer than {min_lines}")
    ref = dict(outputs[0])
    for path, sums in zip(paths[1:], outputs[1:]):
        other = dict(sums)
        common = sorted(set(ref) & set(other))
        equal = sum(1 for t in common if ref[t] == other[t])
        print(f"checksum lines {paths[0]} / {path}: compared {len(common)}, equal {equal}")
        if equal != len(common):
            first = next(t for t in common if ref[t] != other[t])
            faults.append(f"{path}: out of sync with {paths[0]} at tick {first}")
        if abs(len(ref) - len(other)) > 2:
            faults.append(f"{path}: {len(other)} sum lines against {len(ref)}")
    for f in faults:
        print("FAIL: " + f)
    sys.exit(1 if faults else 0)


main()
