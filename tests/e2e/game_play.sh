#!/bin/bash
# Plays the real game on the virtual display: start-up picture, steering,
# eating the first apple, and quitting with q.
# Run under tests/run_with_xvfb.sh with SNAKE_EXE and SNAKE_BINARY_DIR set.
set -euo pipefail

work=$(mktemp -d /tmp/snake-e2e.XXXXXX)
game_pid=""
cleanup() {
    if [ -n "$game_pid" ] && kill -0 "$game_pid" 2>/dev/null; then kill "$game_pid"; fi
    rm -rf "$work"
}
trap cleanup EXIT
# Screenshots of a failed run are kept beside the build for a look.
fail() {
    echo "FAIL: $*" >&2
    keep="$SNAKE_BINARY_DIR/e2e-game_play"
    mkdir -p "$keep" && cp "$work"/*.png "$work"/*.txt "$keep"/ 2>/dev/null && echo "screenshots: $keep" >&2
    exit 1
}

source "$(dirname "$0")/lib/game.bash"

# The game reads font.dds from its working directory.
cp "$SNAKE_BINARY_DIR/font.dds" "$work/"
cd "$work"

# Pointer inside the window's future area, straight right of the start.
xdotool mousemove 800 384
"$SNAKE_EXE" >"$work/out.txt" 2>"$work/err.txt" &
game_pid=$!

wait_for_window "$work/err.txt"
eval "$(xdotool getwindowgeometry --shell "$win")"
[ "$WIDTH" = 800 ] && [ "$HEIGHT" = 600 ] || fail "window is ${WIDTH}x${HEIGHT}, not 800x600"
wx=$X wy=$Y

shot() { import -window "$win" "$work/$1.png"; }
# "r g b" of the window pixel at x, y.
pixel() { convert "$work/$1.png" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:; }
# Fraction of bright pixels in the window region w x h at x, y.
bright() { convert "$work/$1.png" -crop "$4x$5+$2+$3" +repage -colorspace gray -threshold 60% -format '%[fx:mean]' info:; }
# "x y count" centroid of the white pixels below the text block (of a
# window w x h, 800x600 when not given).
snake_centroid() {
    local w=${2:-800} h=${3:-600} top
    top=$((h * 2 / 5))
    convert "$work/$1.png" -crop "${w}x$((h - top))+0+$top" +repage txt:- |
        awk -F'[ ,:()]+' -v top="$top" 'NR > 1 && $0 ~ /#FFFFFF|#F[0-9A-F]F[0-9A-F]F[0-9A-F]/ { sx += $1; sy += $2 + top; n++ }
                          END { if (n) printf "%d %d %d\n", sx / n, sy / n, n; else print "0 0 0" }'
}
is_red() { read -r r g b <<<"$1"; [ "$r" -ge 200 ] && [ "$g" -le 60 ] && [ "$b" -le 60 ]; }
is_black() { read -r r g b <<<"$1"; [ "$r" -le 20 ] && [ "$g" -le 20 ] && [ "$b" -le 20 ]; }
# Window pixel of a field point.
field_px() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%d %d\n", x / 1.3333 * 800, (1 - y) * 600 }'; }

# --- Start-up picture -------------------------------------------------------
# The first apple of the seeded generator. Bringing up the pipeline on a
# software device can take a while on a busy machine: wait for the first
# drawn frame, then look at one a little later.
read -r ax ay <<<"$(field_px 0.9169013835432905 0.29874088260315423)"
for _ in $(seq 1 120); do
    sleep 0.25
    shot start
    p=$(pixel start "$ax" "$ay")
    is_red "$p" && break
    kill -0 "$game_pid" 2>/dev/null || fail "the game ended by itself"
done
is_red "$p" || fail "no red apple at $ax,$ay (got $p)"
sleep 0.5
shot start
p=$(pixel start "$ax" "$ay"); is_red "$p" || fail "the apple at $ax,$ay went away (got $p)"
p=$(pixel start $((ax + 16)) "$ay"); is_black "$p" || fail "apple wider than its square (got $p at $((ax + 16)),$ay)"
p=$(pixel start 790 590); is_black "$p" || fail "field is not black (got $p)"
text=$(bright start 0 0 300 240)
awk -v t="$text" 'BEGIN { exit !(t > 0.03) }' || fail "no white text at the top left (bright fraction $text)"
# The snake: white pixels near the centre.
read -r cx cy n <<<"$(snake_centroid start)"
[ "$n" -gt 100 ] || fail "no snake drawn (white pixels: $n)"

# --- Steering ---------------------------------------------------------------
# The frame rate of a software device on a busy machine varies: poll.
xdotool mousemove $((wx + 420)) $((wy + 560))   # below the start
turned=0
for _ in $(seq 1 40); do
    sleep 0.3
    shot down
    read -r dx dy n <<<"$(snake_centroid down)"
    if [ "$dy" -gt $((cy + 30)) ]; then turned=1; break; fi
done
[ "$turned" = 1 ] || fail "snake did not turn down toward the pointer (centroid y $cy -> $dy)"

# --- Eating -----------------------------------------------------------------
# "Length: 72" ends at the 10th cell; a three-digit length lights the 11th.
length_grew() { awk -v t="$(bright "$1" 90 32 9 16)" 'BEGIN { exit !(t > 0) }'; }
length_grew start && fail "the length line already has three digits"
# The second apple of the seeded generator: it appears once the first is
# eaten. A busy machine may take long between two screenshots, long enough
# for the grown snake to bite itself and start again at length 72, so the
# second apple counts as proof of eating as well as the longer length.
read -r bx by <<<"$(field_px 0.6576518153909833 0.7018593883919112)"
xdotool mousemove $((wx + ax)) $((wy + ay))
eaten=0
for _ in $(seq 1 80); do
    sleep 0.25
    shot eat
    if length_grew eat || is_red "$(pixel eat "$bx" "$by")"; then eaten=1; break; fi
done
[ "$eaten" = 1 ] || fail "the snake did not eat the apple under the pointer"
# Off to an empty corner before the snake coils round the pointer (it may
# still bite itself and start again; the apple stays where it was rolled).
# A screenshot may catch a frame half-presented, so look again a moment later.
xdotool mousemove $((wx + 60)) $((wy + 560))
sleep 0.3
shot eaten
p=$(pixel eaten "$ax" "$ay")
is_red "$p" && fail "the eaten apple is still drawn"
p=$(pixel eaten "$bx" "$by"); is_red "$p" || fail "no second apple at $bx,$by (got $p)"

# --- Resized window ---------------------------------------------------------
# The picture follows the window: the field fills all of it, the apple sits
# at its place in the stretched field, and steering follows the pointer
# there.
xdotool windowmove "$win" 0 0 windowsize "$win" 1000 700
for _ in $(seq 1 40); do
    eval "$(xdotool getwindowgeometry --shell "$win")"
    [ "$WIDTH" = 1000 ] && [ "$HEIGHT" = 700 ] && break
    sleep 0.25
done
[ "$WIDTH" = 1000 ] && [ "$HEIGHT" = 700 ] || fail "window is ${WIDTH}x${HEIGHT} after the resize, not 1000x700"
wx=$X wy=$Y
read -r rx ry <<<"$(awk -v x="$bx" -v y="$by" 'BEGIN { printf "%d %d\n", x * 1000 / 800, y * 700 / 600 }')"
for _ in $(seq 1 40); do
    sleep 0.25
    shot resized
    p=$(pixel resized "$rx" "$ry")
    is_red "$p" && break
done
is_red "$p" || fail "no apple at $rx,$ry of the resized window (got $p)"
p=$(pixel resized 995 695); is_black "$p" || fail "the bottom-right corner is not the black field (got $p)"
p=$(pixel resized 900 500); is_black "$p" || fail "the field is not black at 900,500 (got $p)"
# Toward the lower right of the field, a place where the unstretched
# picture would have put the pointer 170 pixels away.
tx=750 ty=525
xdotool mousemove $((wx + tx)) $((wy + ty))
near=0
for _ in $(seq 1 60); do
    sleep 0.25
    shot steer
    read -r sx sy n <<<"$(snake_centroid steer 1000 700)"
    if [ "$n" -gt 100 ] && [ $(((sx - tx) * (sx - tx) + (sy - ty) * (sy - ty))) -lt $((110 * 110)) ]; then
        near=1
        break
    fi
done
[ "$near" = 1 ] || fail "the snake did not come to the pointer at $tx,$ty of the resized window (centroid $sx,$sy)"

# --- Quit -------------------------------------------------------------------
xdotool key --window "$win" q
expect_clean_end q "$work/err.txt"
echo "game_play: ok"
