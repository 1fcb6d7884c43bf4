#!/bin/bash
# The real game as a native Wayland client, on a headless wlroots
# compositor (sway, pixman renderer) with the validation layer on: the
# picture (field, apple, text), steering with the seat's cursor, a resize,
# output scale 2; and hidden in the scratchpad: its CPU use, its loop going
# on, the picture coming back when shown, and SIGTERM and the compositor's
# close ending it at once with status 0. Nothing may reach the
# game's standard error.
# Run under tests/run_with_xvfb.sh with SNAKE_EXE, SNAKE_BINARY_DIR and
# WL_POINTER (the virtual-pointer helper) set. Sway refuses to run as root:
# as root it runs as the user nobody, and the game connects as root.
set -euo pipefail

work=$(mktemp -d /tmp/snake-e2e.XXXXXX)
runtime=$(mktemp -d /tmp/snake-wayland.XXXXXX)
game_pid=""
sway_pid=""
pointer_pid=""
cleanup() {
    if [ -n "$game_pid" ] && kill -0 "$game_pid" 2>/dev/null; then kill -KILL "$game_pid"; fi
    if [ -n "$pointer_pid" ]; then kill "$pointer_pid" 2>/dev/null || true; fi
    if [ -n "$sway_pid" ]; then kill "$sway_pid" 2>/dev/null || true; wait "$sway_pid" 2>/dev/null || true; fi
    rm -rf "$work" "$runtime"
}
trap cleanup EXIT
# Screenshots and logs of a failed run are kept beside the build for a look.
fail() {
    echo "FAIL: $*" >&2
    keep="$SNAKE_BINARY_DIR/e2e-game_wayland"
    mkdir -p "$keep" && cp "$work"/*.png "$work"/*.txt "$keep"/ 2>/dev/null && echo "screenshots and logs: $keep" >&2
    exit 1
}

source "$(dirname "$0")/lib/game.bash"

for tool in sway swaymsg grim convert python3; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (tools/install-deps.sh)"
done

# --- The compositor -------------------------------------------------------
chmod 700 "$runtime"
as_user=()
if [ "$(id -u)" = 0 ]; then
    chown "$(id -u nobody):$(id -g nobody)" "$runtime"
    as_user=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
fi
# Floating at the size the game asks for, no borders, and a cursor that
# hides at once, so that screenshots show the window's own pixels only.
cat >"$runtime/config" <<'EOF'
xwayland disable
output HEADLESS-1 resolution 1024x768 position 0 0 scale 1
default_border none
default_floating_border none
focus_follows_mouse no
seat seat0 hide_cursor 100
for_window [title="^Morrow$"] floating enable
EOF
chmod 644 "$runtime/config"
env -i PATH="$PATH" XDG_RUNTIME_DIR="$runtime" WLR_BACKENDS=headless WLR_RENDERER=pixman \
    WLR_LIBINPUT_NO_DEVICES=1 "${as_user[@]}" sway -c "$runtime/config" >"$work/sway.txt" 2>&1 &
sway_pid=$!
socket="" ipc=""
for _ in $(seq 1 100); do
    socket=$(cd "$runtime" && ls wayland-[0-9] 2>/dev/null | head -n1 || true)
    ipc=$(ls "$runtime"/sway-ipc.*.sock 2>/dev/null | head -n1 || true)
    [ -n "$socket" ] && [ -n "$ipc" ] && break
    kill -0 "$sway_pid" 2>/dev/null || { cat "$work/sway.txt" >&2; fail "sway ended at start-up"; }
    sleep 0.1
done
[ -n "$socket" ] && [ -n "$ipc" ] || fail "sway did not start"
unset DISPLAY
export XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket" SWAYSOCK="$ipc"
sm() { swaymsg "$@" >/dev/null || fail "swaymsg $*"; }

# A headless seat has no pointer until a client gives it one.
"$WL_POINTER" >"$work/pointer.txt" 2>&1 &
pointer_pid=$!
for _ in $(seq 1 50); do
    grep -q ready "$work/pointer.txt" && break
    sleep 0.1
done
grep -q ready "$work/pointer.txt" || fail "no virtual pointer: $(cat "$work/pointer.txt")"

cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"

# In the sanitizer build: SDL 2.26's Wayland back end keeps a few
# allocations of its start-up past SDL_Quit (906 bytes here; a program that
# only opens and closes an SDL window on Wayland leaves the same). They are
# ignored for these runs only; the X11 runs still see every SDL leak.
lsan_file=$(tr : '\n' <<<"${LSAN_OPTIONS:-}" | sed -n 's/^suppressions=//p')
if [ -n "$lsan_file" ]; then
    { cat "$lsan_file"; printf '\n# SDL 2.26 on Wayland\nleak:libSDL2-2.0.so\n'; } >"$work/lsan.txt"
    export LSAN_OPTIONS=${LSAN_OPTIONS/suppressions=$lsan_file/suppressions=$work/lsan.txt}
fi

# --- Helpers ----------------------------------------------------------------
# "x y w h" of the game's window in layout coordinates, "" while it has
# none (not mapped, or hidden in the scratchpad).
window_rect() {
    swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    if n.get("name") == "Morrow" and n.get("visible", True):
        r = n["rect"]
        print(r["x"], r["y"], r["width"], r["height"])
        sys.exit(0)
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        walk(c)
walk(json.load(sys.stdin))'
}
# Sets wx wy ww wh; waits up to 30 s for the window to show at the given
# size (any size when none is given).
wait_for_rect() {
    local want=${1:-}
    for _ in $(seq 1 300); do
        read -r wx wy ww wh <<<"$(window_rect)" || true
        if [ -n "${ww:-}" ] && { [ -z "$want" ] || [ "${ww}x${wh}" = "$want" ]; }; then return 0; fi
        if ! kill -0 "$game_pid" 2>/dev/null; then cat "$work/err.txt" >&2; fail "the game ended"; fi
        sleep 0.1
    done
    fail "no window titled Morrow${want:+ of $want} within 30 s"
}
start_game() {
    "$SNAKE_EXE" >"$work/out.txt" 2>"$work/err.txt" &
    game_pid=$!
    wait_for_rect
}
# The window's pixels at one pixel per layout unit, whatever the scale.
shot() { grim -s 1 -g "$wx,$wy ${ww}x$wh" "$work/$1.png" || fail "grim could not take $1"; }
pixel() { convert "$work/$1.png" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:; }
bright() { convert "$work/$1.png" -crop "$4x$5+$2+$3" +repage -colorspace gray -threshold 60% -format '%[fx:mean]' info:; }
snake_centroid() { white_centroid "$work/$1.png" "$ww" "$wh"; }
is_black() { read -r r g b <<<"$1"; [ "$r" -le 20 ] && [ "$g" -le 20 ] && [ "$b" -le 20 ]; }
cursor_at() { sm seat seat0 cursor set $((wx + $1)) $((wy + $2)); }
# Waits up to 20 s for the snake to come within 110 pixels of x, y.
expect_snake_near() {
    local tx=$1 ty=$2 what=$3 sx sy n
    for _ in $(seq 1 80); do
        sleep 0.25
        shot near
        read -r sx sy n <<<"$(snake_centroid near)"
        [ "$n" -gt 100 ] && [ $(((sx - tx) * (sx - tx) + (sy - ty) * (sy - ty))) -lt $((110 * 110)) ] && return 0
    done
    fail "the snake did not come to the cursor at $tx,$ty ($what; centroid $sx,$sy of $n pixels)"
}
# The whole picture: the apple (wherever it is), the black field up to the
# window's corners, the text at the top left, the snake.
expect_picture() {
    local what=$1 p red=0
    for _ in $(seq 1 120); do
        sleep 0.25
        shot pic
        red=$(red_pixels "$work/pic.png")
        [ "$red" -gt 100 ] && break
        kill -0 "$game_pid" 2>/dev/null || fail "the game ended ($what)"
    done
    [ "$red" -gt 100 ] || fail "no red apple ($what; $red red pixels)"
    for corner in "2 $((wh - 3))" "$((ww - 3)) $((wh - 3))" "$((ww - 3)) $((wh / 2))"; do
        p=$(pixel pic $corner)
        is_black "$p" || fail "the field does not reach $corner ($what; got $p)"
    done
    local text
    text=$(bright pic 0 0 $((ww * 3 / 8)) $((wh * 2 / 5)))
    awk -v t="$text" 'BEGIN { exit !(t > 0.02) }' || fail "no white text at the top left ($what; bright fraction $text)"
    read -r _ _ n <<<"$(snake_centroid pic)"
    [ "$n" -gt 100 ] || fail "no snake drawn ($what; white pixels: $n)"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Sends a request and expects the game to end at once, with status 0. The
# request is taken within a frame (16.7 ms); the rest is the orderly
# shut-down, about 100 ms on an idle machine, which a busy one (two test
# runs sharing two cores with other work) can stretch tenfold. The bound
# keeps that margin; a game that does not take requests while hidden ends
# only when shown again, never here.
expect_quick_end() {
    local what=$1 t0 status=0 took
    shift
    t0=$(now_ms)
    "$@"
    ( sleep 10; kill -KILL "$game_pid" 2>/dev/null ) &
    local watchdog=$!
    wait "$game_pid" || status=$?
    took=$(($(now_ms) - t0))
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
    game_pid=""
    echo "$what while hidden: ended after $took ms"
    [ "$status" = 0 ] || fail "exit status $status after $what while hidden"
    [ "$took" -le 3000 ] || fail "$what while hidden took $took ms to end the game"
    [ ! -s "$work/err.txt" ] || { cat "$work/err.txt" >&2; fail "the game wrote to standard error"; }
}
hide() {
    sm '[title="^Morrow$"] move scratchpad'
    for _ in $(seq 1 50); do
        [ -z "$(window_rect)" ] && return 0
        sleep 0.1
    done
    fail "the window did not leave the screen"
}

# --- Picture, steering, resize ----------------------------------------------
# Inside the window-to-be, straight right of the start.
sm seat seat0 cursor set 712 384
start_game
[ "${ww}x$wh" = 800x600 ] || fail "the window is ${ww}x$wh, not 800x600"
expect_picture "at the start"
cursor_at 200 480
expect_snake_near 200 480 "at the start"

sm '[title="^Morrow$"] resize set 640 480'
wait_for_rect 640x480
expect_picture "resized to 640x480"
cursor_at 500 400
expect_snake_near 500 400 "resized to 640x480"

# --- Hidden -------------------------------------------------------------------
# Hidden, the game loop goes on (some CPU: a game stuck in presentation uses
# none at all) without spinning; shown again, new frames come.
hide
cpu=$(cpu_percent "$game_pid" 3)
kill -0 "$game_pid" 2>/dev/null || fail "the game ended while hidden"
echo "CPU while hidden: $cpu% of a core"
awk -v c="$cpu" -v b="$idle_cpu_bound" 'BEGIN { exit !(c <= b) }' ||
    fail "the hidden game used $cpu% of a core, more than $idle_cpu_bound%"
awk -v c="$cpu" 'BEGIN { exit !(c >= 0.05) }' || fail "the hidden game used no CPU ($cpu%): its loop stopped"
sm scratchpad show
wait_for_rect 640x480
expect_picture "shown again"
# The image held while hidden may come first; new ones must follow.
sleep 0.5
shot later
cmp -s <(convert "$work/pic.png" rgb:-) <(convert "$work/later.png" rgb:-) &&
    fail "shown again, the picture does not change"

hide
sleep 1
expect_quick_end SIGTERM kill -TERM "$game_pid"

# --- Output scale 2 -------------------------------------------------------------
sm output HEADLESS-1 resolution 2048x1536 scale 2
start_game
[ "${ww}x$wh" = 800x600 ] || fail "the window is ${ww}x$wh at scale 2, not 800x600"
expect_picture "at output scale 2"
cursor_at 200 480
expect_snake_near 200 480 "at output scale 2"
hide
sleep 1
expect_quick_end "the compositor's close" sm '[title="^Morrow$"] kill'

echo "game_wayland: ok"
