#!/bin/bash
# Runs a command on its own virtual X display with the Vulkan validation
# layer's output watched: any "validation layer:" line on standard error
# fails the run, whatever the command's own status.
#
#   tests/run_with_xvfb.sh <command> [args...]
#
# DISPLAY, XDG_RUNTIME_DIR and XVFB_PID are set for the command. The screen
# is 1024x768x24 unless SNAKE_XVFB_SCREEN gives another. The display
# number comes from the server itself (-displayfd), so wrappers started at
# the same moment never share a display.
set -u

runtime_dir=$(mktemp -d /tmp/snake-xdg.XXXXXX)
chmod 700 "$runtime_dir"
err_log="$runtime_dir/stderr.log"
fd_file="$runtime_dir/display"
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$runtime_dir"
}
trap cleanup EXIT

# -noreset: by default the server resets when its last client disconnects,
# and a client connecting during the reset is refused (a game started
# right after an xdotool call, or after the previous game ended).
Xvfb -displayfd 3 -screen 0 "${SNAKE_XVFB_SCREEN:-1024x768x24}" -nolisten tcp -noreset 3>"$fd_file" >/dev/null 2>&1 &
xvfb_pid=$!
disp=""
for _ in $(seq 1 200); do
    disp=$(head -n1 "$fd_file" 2>/dev/null)
    [ -n "$disp" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$disp" ]; then
    echo "run_with_xvfb: could not start Xvfb" >&2
    exit 1
fi

export DISPLAY=":$disp"
export XDG_RUNTIME_DIR="$runtime_dir"
export XVFB_PID="$xvfb_pid"

# Standard error goes both to the terminal and to the log; standard output
# passes through untouched.
{ "$@" 2>&1 1>&3 3>&- | tee "$err_log" >&2 3>&-; } 3>&1
status=${PIPESTATUS[0]}
if grep -q "validation layer:" "$err_log"; then
    echo "run_with_xvfb: validation layer reported messages" >&2
    [ "$status" = 0 ] && status=1
fi
exit "$status"
