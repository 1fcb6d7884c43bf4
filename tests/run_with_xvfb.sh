#!/bin/bash
# Runs a command on its own virtual X display with the Vulkan validation
# layer's output watched: any "validation layer:" line on standard error
# fails the run, whatever the command's own status.
#
#   tests/run_with_xvfb.sh <command> [args...]
#
# DISPLAY, XDG_RUNTIME_DIR and XVFB_PID are set for the command.
set -u

pick_display() {
    local n
    for n in $(seq 90 250); do
        if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
            echo "$n"; return 0
        fi
    done
    return 1
}

runtime_dir=$(mktemp -d /tmp/snake-xdg.XXXXXX)
chmod 700 "$runtime_dir"
err_log=$(mktemp /tmp/snake-stderr.XXXXXX)
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
    rm -rf "$runtime_dir" "$err_log"
}
trap cleanup EXIT

started=0
for attempt in 1 2 3 4 5; do
    disp=$(pick_display) || { echo "no free X display number" >&2; exit 1; }
    Xvfb ":$disp" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
        if [ -e "/tmp/.X11-unix/X${disp}" ]; then started=1; break; fi
        if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
        sleep 0.05
    done
    [ "$started" = 1 ] && break
    kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; xvfb_pid=""
done
[ "$started" = 1 ] || { echo "could not start Xvfb" >&2; exit 1; }

export DISPLAY=":$disp"
export XDG_RUNTIME_DIR="$runtime_dir"
export XVFB_PID="$xvfb_pid"

"$@" 2> >(tee "$err_log" >&2)
status=$?
wait  # let tee finish
if grep -q "validation layer:" "$err_log"; then
    echo "run_with_xvfb: validation layer reported messages" >&2
    [ "$status" = 0 ] && status=1
fi
exit $status
