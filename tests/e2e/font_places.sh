#!/bin/bash
# Where the game and the duel find font.dds: the working directory first,
# then beside the program, then in the installed data directory
# (<prefix>/share/snake_platform for a program in <prefix>/bin). Each case
# runs the program from a directory of its own, away from the build tree:
#   - the build tree's game and duel, started from elsewhere, run;
#   - a game in <prefix>/bin with the font only in the data directory runs;
#   - a font.dds in the working directory is the one read, even when it is
#     bad and a good one lies beside the program; likewise beside the
#     program before the data directory;
#   - with no font.dds anywhere the game ends with status 1 and one line
#     that names the three places.
# Run under tests/run_with_xvfb.sh with SNAKE_EXE, SNAKE_DUEL_EXE and
# SNAKE_BINARY_DIR set (SNAKE_GAME too in the sanitizer build, where
# SNAKE_EXE is the wrapper that starts it).
set -euo pipefail

work=$(mktemp -d /tmp/snake-font-places.XXXXXX)
game_pid=""
cleanup() {
    if [ -n "$game_pid" ] && kill -0 "$game_pid" 2>/dev/null; then kill "$game_pid"; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "$0")/lib/game.bash"

game=${SNAKE_GAME:-$SNAKE_EXE}
# run_game <game binary> <stdout> <stderr>: in the background from the
# current directory; sets game_pid.
run_game() {
    if [ -n "${SNAKE_GAME:-}" ]; then
        SNAKE_GAME=$1 "$SNAKE_EXE" >"$2" 2>"$3" &
    else
        "$1" >"$2" 2>"$3" &
    fi
    game_pid=$!
}
# runs_cleanly <what> <game binary>: the game shows its window and q ends
# it. A q that comes while the game is still starting may be lost: it is
# pressed again every half second, for 20 s at most.
runs_cleanly() {
    run_game "$2" "$work/out.txt" "$work/err.txt"
    wait_for_window "$work/err.txt"
    for _ in $(seq 1 40); do
        xdotool key --window "$win" q 2>/dev/null || true
        sleep 0.5
        kill -0 "$game_pid" 2>/dev/null || break
    done
    expect_clean_end "q ($1)" "$work/err.txt"
}
# refused <what> <game binary> <message>: the game ends with status 1 and
# exactly that line on standard error.
refused() {
    local status=0
    if [ -n "${SNAKE_GAME:-}" ]; then
        SNAKE_GAME=$2 timeout 60 "$SNAKE_EXE" >"$work/out.txt" 2>"$work/err.txt" || status=$?
    else
        timeout 60 "$2" >"$work/out.txt" 2>"$work/err.txt" || status=$?
    fi
    [ "$status" = 1 ] || { cat "$work/err.txt" >&2; fail "$1: exit status $status, want 1"; }
    [ "$(cat "$work/err.txt")" = "$3" ] ||
        fail "$1: standard error was
$(cat "$work/err.txt")
want
$3"
}

mkdir "$work/elsewhere" "$work/bad" "$work/empty"
printf 'not a texture' >"$work/bad/font.dds"
cd "$work/elsewhere"

# The build tree's programs, started from another directory: the font
# beside them.
runs_cleanly "the build tree's game" "$game"
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$SNAKE_DUEL_EXE" host "$port" >"$work/duel-out.txt" 2>"$work/duel-err.txt" &
game_pid=$!
duel_win=""
for _ in $(seq 1 300); do
    duel_win=$(xdotool search --all --pid "$game_pid" --name '^Morrow duel: host on port ' 2>/dev/null | head -n1 || true)
    [ -n "$duel_win" ] && break
    kill -0 "$game_pid" 2>/dev/null || { cat "$work/duel-err.txt" >&2; fail "the duel ended before its window appeared"; }
    sleep 0.1
done
[ -n "$duel_win" ] || fail "no window from the duel"
kill "$game_pid"
wait "$game_pid" || true
game_pid=""

# An installed program: the font only in the data directory.
mkdir -p "$work/prefix/bin" "$work/prefix/share/snake_platform"
cp "$game" "$work/prefix/bin/snake"
cp "$SNAKE_BINARY_DIR/font.dds" "$work/prefix/share/snake_platform/"
runs_cleanly "an installed game" "$work/prefix/bin/snake"

# The order: beside the program before the data directory, the working
# directory before both. A bad file found first is reported, not skipped.
cp "$work/bad/font.dds" "$work/prefix/bin/font.dds"
refused "a bad font beside the program" "$work/prefix/bin/snake" \
    "failed to read $work/prefix/bin/font.dds: truncated file"
rm "$work/prefix/bin/font.dds"
cd "$work/bad"
refused "a bad font in the working directory" "$work/prefix/bin/snake" \
    "failed to read font.dds: truncated file"
cp "$SNAKE_BINARY_DIR/font.dds" "$work/bad/font.dds"
runs_cleanly "the working directory's font" "$work/prefix/bin/snake"

# No font.dds anywhere.
rm "$work/prefix/share/snake_platform/font.dds"
cd "$work/empty"
refused "no font anywhere" "$work/prefix/bin/snake" \
    "failed to read font.dds: no such file in the working directory ($work/empty), beside the program ($work/prefix/bin) or in the installed data directory ($work/prefix/share/snake_platform)"

echo "font_places: ok"
