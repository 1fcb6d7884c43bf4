#!/usr/bin/env python3
"""Reads the trace lines of both sides of a duel and checks the match.

    duel_check.py HOST_OUT JOIN_OUT FROM_MS TO_MS KILLED_MS

Checks that both sides were playing within 5 s of both running (the later
first trace line), that trace lines come every 250 ms (the median gap; a
line is printed by the first frame after its time), and, over the lines
between FROM_MS and TO_MS (CLOCK_MONOTONIC ms):
  - each side's peer lies within 0.05 field units of where the other's self
    was at most 400 ms earlier, in at least 90 % of its lines;
  - both sides show the same apple within 300 ms, in at least 95 %;
and that the host left playing within the time-out (3 s) of KILLED_MS.
Prints the figures it measured; ends with status 1 and one line per
broken rule.
"""
import math
import re
import sys

LINE = re.compile(r"^duel t_ms=(\d+) role=(host|join) state=(waiting|playing|lost) "
                  r"self=(-?[\d.]+),(-?[\d.]+) peer=(-,-|-?[\d.]+,-?[\d.]+) "
                  r"apple=(-,-|-?[\d.]+,-?[\d.]+) score=(\d+):(\d+) rtt_ms=([\d.]+)$")


def point(text):
    if text == "-,-":
        return None
    x, y = text.split(",")
    return (float(x), float(y))


def read(path, role):
    lines = []
    with open(path) as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if not raw.startswith("duel "):
                continue
            m = LINE.match(raw)
            if not m:
                sys.exit(f"FAIL: trace line of another form: {raw!r}")
            if m.group(2) != role:
                sys.exit(f"FAIL: {role} printed role {m.group(2)}")
            lines.append(dict(t=int(m.group(1)), state=m.group(3), self=(float(m.group(4)), float(m.group(5))),
                              peer=point(m.group(6)), apple=point(m.group(7)), rtt=float(m.group(10))))
    return lines


def main():
    host_out, join_out = sys.argv[1], sys.argv[2]
    t_from, t_to, killed = (int(a) for a in sys.argv[3:6])
    sides = {"host": read(host_out, "host"), "join": read(join_out, "join")}
    failures = []

    for name, lines in sides.items():
        gaps = sorted(b["t"] - a["t"] for a, b in zip(lines, lines[1:]) if t_from <= a["t"] <= t_to)
        if not gaps:
            failures.append(f"{name}: no trace lines while playing")
            continue
        median = gaps[len(gaps) // 2]
        print(f"{name}: trace lines {median} ms apart (median; {gaps[0]} to {gaps[-1]})")
        if abs(median - 250) > 25:
            failures.append(f"{name}: trace lines {median} ms apart, not 250")

    if not sides["host"] or not sides["join"]:
        failures.append("a side printed no trace")
    else:
        running = max(sides["host"][0]["t"], sides["join"][0]["t"])
        for name, lines in sides.items():
            first = next((l["t"] for l in lines if l["state"] == "playing"), None)
            if first is None:
                failures.append(f"{name} never played")
                continue
            print(f"{name} playing {first - running} ms after both sides were running")
            if first - running > 5000:
                failures.append(f"{name} playing only {first - running} ms after both were running")

    def track_distance(p, track, t0, t1):
        """Least distance from p to the other's self between t0 and t1,
        its positions taken straight between trace lines."""
        best = math.inf
        for a, b in zip(track, track[1:]):
            if b["t"] < t0 or a["t"] > t1:
                continue
            for k in range(21):
                t = a["t"] + (b["t"] - a["t"]) * k / 20
                if t0 <= t <= t1:
                    f = k / 20
                    q = (a["self"][0] + f * (b["self"][0] - a["self"][0]),
                         a["self"][1] + f * (b["self"][1] - a["self"][1]))
                    best = min(best, math.dist(p, q))
        return best

    errors = []
    between = []
    for name, other in (("host", "join"), ("join", "host")):
        window = [l for l in sides[name] if t_from <= l["t"] <= t_to]
        good = 0
        for l in window:
            candidates = [o["self"] for o in sides[other] if l["t"] - 400 <= o["t"] <= l["t"]]
            if l["state"] != "playing" or l["peer"] is None or not candidates:
                errors.append(math.inf)
                continue
            e = min(math.dist(l["peer"], c) for c in candidates)
            errors.append(e)
            between.append(track_distance(l["peer"], sides[other], l["t"] - 400, l["t"]))
            good += e <= 0.05
        share = good / len(window) if window else 0
        print(f"{name}: peer within 0.05 of the other's self in {good} of {len(window)} lines ({100 * share:.1f} %)")
        if share < 0.9:
            failures.append(f"{name}: peer close to the other's self in only {100 * share:.1f} % of the lines")

        same = 0
        for l in window:
            near = [o["apple"] for o in sides[other] if abs(o["t"] - l["t"]) <= 300]
            if l["apple"] is not None and any(a is not None and math.dist(a, l["apple"]) < 1e-6 for a in near):
                same += 1
        share = same / len(window) if window else 0
        print(f"{name}: same apple as the other side in {same} of {len(window)} lines ({100 * share:.1f} %)")
        if share < 0.95:
            failures.append(f"{name}: same apple in only {100 * share:.1f} % of the lines")

    finite = sorted(e for e in errors if math.isfinite(e))
    if finite:
        print(f"view error (distance to the other's self within 400 ms): median {finite[len(finite) // 2]:.4f} "
              f"worst {finite[-1]:.4f} field units, {len(errors) - len(finite)} lines without a peer")
    between = sorted(e for e in between if math.isfinite(e))
    if between:
        print(f"view error (distance to the other's self between its trace lines, within 400 ms): median "
              f"{between[len(between) // 2]:.4f} worst {between[-1]:.4f} field units")
    rtts = sorted(l["rtt"] for l in sides["host"] + sides["join"] if t_from <= l["t"] <= t_to)
    if rtts:
        print(f"smoothed round trip: median {rtts[len(rtts) // 2]:.1f} ms")

    after = [l for l in sides["host"] if l["t"] > killed]
    left = next((l["t"] for l in after if l["state"] != "playing"), None)
    if left is None:
        failures.append("the host still played after the joining side was killed")
    else:
        print(f"host left playing {left - killed} ms after the joining side was killed")
        # The time-out, then the datagrams still under way in the relay
        # (60 ms at most), a frame or two of a loaded machine and the next
        # trace line (250 ms): a second in all.
        if left - killed > 3000 + 1000:
            failures.append(f"the host left playing only {left - killed} ms after the kill")

    for f in failures:
        print(f"FAIL: {f}", file=sys.stderr)
    sys.exit(1 if failures else 0)


main()
