#!/bin/bash
# Runs a Windows program under wine in a private prefix, quietly:
#   tools/wine-run.sh <wine prefix dir> <program.exe> [args...]
# Used as CMake's cross-compiling emulator, so CTest runs the Windows test
# programs through it. The prefix is created on first use (the slow part,
# about 15 s); later starts reuse it. Wine's own chatter is off
# (WINEDEBUG=-all) and it never offers to install its .NET or HTML engines.
set -euo pipefail
prefix=$1; shift
mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/.ready" ]; then
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.ready" ]; then
      wine wineboot --init >/dev/null 2>&1 </dev/null || true
      wineserver -w || true
      touch "$WINEPREFIX/.ready"
    fi
  ) 9>"$WINEPREFIX/.lock"
fi
# Keep the prefix's server up between the short runs of a test session,
# or every start pays for a new one, and start it from a first quiet
# program: wine's background processes live as long as the server, and
# started from the real program they would hold its output open (CTest
# waits for that) for as long. Both steps are quick when it already runs.
wineserver -p20 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
