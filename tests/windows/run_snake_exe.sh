#!/bin/bash
# Runs the Windows executable under wine on the virtual X display that
# tests/run_with_xvfb.sh provides, with the Vulkan validation layer enabled
# from the host side (programs under wine cannot see it themselves):
#  - the window "Morrow" appears;
#  - a screenshot of it shows the black field, the red apple and white text;
#  - the key q ends the program with status 0;
#  - nothing was written to standard error.
# Environment: SNAKE_WIN_EXE (snake.exe), SNAKE_WINEPREFIX, SNAKE_FONT_DDS
# (font.dds to run with), SNAKE_SOURCE_DIR, SNAKE_SHOT (where to keep the
# screenshot).
set -euo pipefail
: "${SNAKE_WIN_EXE:?}" "${SNAKE_WINEPREFIX:?}" "${SNAKE_FONT_DDS:?}" "${SNAKE_SOURCE_DIR:?}"
shot=${SNAKE_SHOT:-$PWD/windows-snake-screenshot.png}

work=$(mktemp -d /tmp/snake-win.XXXXXX)
source "$(dirname "$0")/lib.bash"
stop_wine

# The game reads font.dds from its working directory.
cp "$SNAKE_FONT_DDS" "$work/font.dds"
cd "$work"
export VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation
"$SNAKE_SOURCE_DIR/tools/wine-run.sh" "$SNAKE_WINEPREFIX" "$SNAKE_WIN_EXE" >"$work/out" 2>"$work/err" </dev/null &
pid=$!

wait_for_window

# Let a few frames reach the screen.
sleep 3
import -window "$win" "$work/shot.png" || fail "could not take a screenshot"
cp "$work/shot.png" "$shot"
echo "screenshot: $shot"

# Count the pixels of each colour the game draws.
read -r total black red white < <(
  convert "$work/shot.png" -depth 8 -format %c histogram:info:- |
    sed -nE 's/^[[:space:]]*([0-9]+):[[:space:]]*\(([0-9.]+),([0-9.]+),([0-9.]+).*/\1 \2 \3 \4/p' |
    awk '{ n = $1; r = $2; g = $3; b = $4; t += n
           if (r < 24 && g < 24 && b < 24) k += n
           if (r > 160 && g < 90 && b < 90) red += n
           if (r > 200 && g > 200 && b > 200) w += n }
         END { print t + 0, k + 0, red + 0, w + 0 }')
echo "pixels: $total, black $black, red $red, white $white"
[ "$total" -gt 0 ] || fail "empty screenshot"
[ $((black * 2)) -gt "$total" ] || fail "the field is not black"
[ "$red" -ge 50 ] || fail "no red apple"
[ "$white" -ge 100 ] || fail "no white text"

xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key --window "$win" q 2>/dev/null || true
xdotool key q 2>/dev/null || true
wait_for_end 30 "the q key"
[ "$status" = 0 ] || fail "exit status $status"
[ ! -s "$work/err" ] || fail "output on standard error"
if grep -qiE "validation (error|warning)|VUID-" "$work/out"; then fail "validation messages on standard output"; fi
echo "snake.exe ended with status 0"
cat "$work/out"
