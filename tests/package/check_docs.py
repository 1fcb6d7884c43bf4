#!/usr/bin/env python3
"""Checks that the code in a guide is quoted from files the tests build.

    check_docs.py <source dir> <guide.md> -- <file>...

Every fenced code block of the guide in C, C++ or CMake is preceded by a
line "<!-- from PATH -->", PATH is one of the files given after "--"
(relative to the source dir), and the block's lines appear in that file as
one run of consecutive lines (compared without their common indentation
and trailing blanks). A block that no longer matches its file fails, with
the place in the guide and the nearest run in the file.
"""
import difflib
import re
import sys

CHECKED_LANGUAGES = {"c", "cpp", "c++", "cmake"}


def dedent(lines):
    lines = [line.rstrip() for line in lines]
    widths = [len(line) - len(line.lstrip()) for line in lines if line.strip()]
    cut = min(widths) if widths else 0
    return [line[cut:] if line.strip() else "" for line in lines]


def blocks(text):
    """(line number, language, lines, source path or None) per fenced block."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = re.match(r"^```\s*(\S*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        start, language = i, m.group(1).lower()
        j = i + 1
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        if j == len(lines):
            raise SystemExit(f"line {start + 1}: code block never closed")
        k = start - 1
        while k >= 0 and not lines[k].strip():
            k -= 1
        src = None
        if k >= 0:
            mm = re.match(r"^<!--\s*from\s+(\S+)\s*-->$", lines[k].strip())
            if mm:
                src = mm.group(1)
        yield start + 1, language, lines[start + 1 : j], src
        i = j + 1


def main():
    args = sys.argv[1:]
    if "--" not in args or args.index("--") != 2:
        raise SystemExit(__doc__)
    root, guide, allowed = args[0], args[1], set(args[3:])
    with open(f"{root}/{guide}", encoding="utf-8") as f:
        text = f.read()
    failures = []
    checked = 0
    for line, language, code, src in blocks(text):
        where = f"{guide}:{line}"
        if src is None:
            if language in CHECKED_LANGUAGES:
                failures.append(f"{where}: a {language} block without <!-- from FILE -->")
            continue
        if src not in allowed:
            failures.append(f"{where}: {src} is not one of the files the tests build: {sorted(allowed)}")
            continue
        try:
            with open(f"{root}/{src}", encoding="utf-8") as f:
                source = f.read().splitlines()
        except OSError as e:
            failures.append(f"{where}: {e}")
            continue
        want = dedent(code)
        n = len(want)
        windows = [dedent(source[s : s + n]) for s in range(0, max(len(source) - n + 1, 0))]
        checked += 1
        if n and want in windows:
            continue
        best = max(
            range(len(windows)),
            key=lambda s: difflib.SequenceMatcher(None, windows[s], want).ratio(),
            default=None,
        )
        diff = ""
        if best is not None:
            diff = "\n".join(
                difflib.unified_diff(windows[best], want, f"{src}:{best + 1}", where, lineterm="")
            )
        failures.append(f"{where}: the block is not in {src} as it stands\n{diff}")
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    if checked == 0:
        sys.exit(f"{guide}: no quoted code blocks found")
    print(f"{guide}: {checked} code blocks match their files")


if __name__ == "__main__":
    main()
