#!/bin/bash
# How the real game ends: a window-manager close request (WM_DELETE_WINDOW)
# ends it with status 0; a missing font.dds ends it at start-up with status 1
# and one line on standard error; so does having no display at all.
# Run under tests/run_with_xvfb.sh with SNAKE_EXE and SNAKE_BINARY_DIR set.
set -euo pipefail

work=$(mktemp -d /tmp/snake-e2e.XXXXXX)
game_pid=""
cleanup() {
    if [ -n "$game_pid" ] && kill -0 "$game_pid" 2>/dev/null; then kill "$game_pid"; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A close request as a window manager sends it: a WM_PROTOCOLS client
# message naming WM_DELETE_WINDOW (not a destroy of the window).
cat >"$work/wm_close.c" <<'C'
#include <X11/Xlib.h>
#include <stdlib.h>
int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 2;
    Window w = (Window)strtoul(argv[1], NULL, 0);
    XEvent e = {0};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XCloseDisplay(d);
    return 0;
}
C
cc -o "$work/wm_close" "$work/wm_close.c" -lX11 || fail "cannot build the close-request helper"

# --- Close request ----------------------------------------------------------
mkdir "$work/run"
cp "$SNAKE_BINARY_DIR/font.dds" "$work/run/"
(cd "$work/run" && exec "$SNAKE_EXE" >"$work/out.txt" 2>"$work/err.txt") &
game_pid=$!
win=""
for _ in $(seq 1 300); do
    win=$(xdotool search --name '^Morrow$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && break
    kill -0 "$game_pid" 2>/dev/null || fail "the game ended before its window appeared"
    sleep 0.1
done
[ -n "$win" ] || fail "no window titled Morrow"
xprop -id "$win" WM_PROTOCOLS | grep -q WM_DELETE_WINDOW || fail "the window takes no close requests"
sleep 1.5
kill -0 "$game_pid" 2>/dev/null || fail "the game ended by itself"
"$work/wm_close" "$win"
for _ in $(seq 1 50); do
    kill -0 "$game_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$game_pid" 2>/dev/null && fail "a close request did not end the game within 5 s"
status=0
wait "$game_pid" || status=$?
game_pid=""
[ "$status" = 0 ] || fail "exit status $status after a close request"
[ ! -s "$work/err.txt" ] || { cat "$work/err.txt" >&2; fail "the game wrote to standard error"; }

# --- Missing font -----------------------------------------------------------
mkdir "$work/nofont"
status=0
(cd "$work/nofont" && timeout 60 "$SNAKE_EXE" >"$work/out2.txt" 2>"$work/err2.txt") || status=$?
[ "$status" = 1 ] || fail "exit status $status without font.dds, want 1"
lines=$(wc -l <"$work/err2.txt")
[ "$lines" = 1 ] || { cat "$work/err2.txt" >&2; fail "$lines lines on standard error without font.dds, want 1"; }
grep -q 'font\.dds' "$work/err2.txt" || fail "the message does not name font.dds: $(cat "$work/err2.txt")"

# --- No display ---------------------------------------------------------------
status=0
(cd "$work/run" && env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$SNAKE_EXE" >"$work/out3.txt" 2>"$work/err3.txt") ||
    status=$?
[ "$status" = 1 ] || { cat "$work/err3.txt" >&2; fail "exit status $status without a display, want 1"; }
tail -n1 "$work/err3.txt" | grep -qx 'failed to init' || fail "no start-up message without a display: $(cat "$work/err3.txt")"
echo "game_lifecycle: ok"
