# Shared steps of the end-to-end scripts that drive the real game.
# The sourcing script defines fail() and sets game_pid when it starts the game.

# The most CPU, in per cent of a core, that the game may use while it has
# nothing to draw. A loop that spins takes a whole core; the sanitizer
# build, a debug build that checks every access, sets a wider bound.
idle_cpu_bound=${SNAKE_IDLE_CPU_BOUND:-2}

# Starts openbox, a reparenting window manager, on the display, its output
# going to the file given; sets wm_pid (the sourcing script stops it).
start_openbox() {
    command -v openbox >/dev/null || fail "openbox is not installed (tools/install-deps.sh)"
    openbox --sm-disable >"$1" 2>&1 &
    wm_pid=$!
    for _ in $(seq 1 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        sleep 0.1
    done
    fail "openbox did not start"
}

# Sets win to the id of the game's window ("Morrow") once it is mapped. The
# argument, the file holding the game's standard error, is shown when the
# game ends first.
wait_for_window() {
    local err=$1 status=0
    win=""
    for _ in $(seq 1 300); do
        win=$(xdotool search --name '^Morrow$' 2>/dev/null | head -n1 || true)
        [ -n "$win" ] && return 0
        if ! kill -0 "$game_pid" 2>/dev/null; then
            wait "$game_pid" || status=$?
            game_pid=""
            echo "--- the game's standard error" >&2
            cat "$err" >&2
            fail "the game ended with status $status before its window appeared"
        fi
        sleep 0.1
    done
    fail "no window titled Morrow"
}

# Waits up to 5 s for the game to end after <what>; it must end with status
# 0 and nothing on standard error (the file given as the second argument).
expect_clean_end() {
    local what=$1 err=$2 status=0
    for _ in $(seq 1 50); do
        kill -0 "$game_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$game_pid" 2>/dev/null && fail "$what did not end the game within 5 s"
    wait "$game_pid" || status=$?
    game_pid=""
    [ "$status" = 0 ] || fail "exit status $status after $what"
    [ ! -s "$err" ] || { cat "$err" >&2; fail "the game wrote to standard error"; }
}

# CPU time of all the threads of process <pid>, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

# Percentage of one core that process <pid> uses over <seconds>.
cpu_percent() {
    local c0 c1
    c0=$(cpu_ns "$1")
    sleep "$2"
    c1=$(cpu_ns "$1")
    awk -v a="$c0" -v b="$c1" -v s="$2" 'BEGIN { printf "%.2f\n", (b - a) / (s * 1e9) * 100 }'
}

# Number of red (apple) pixels in a screenshot.
red_pixels() {
    convert "$1" -depth 8 -format %c histogram:info:- |
        sed -nE 's/^[[:space:]]*([0-9]+):[[:space:]]*\(([0-9.]+),([0-9.]+),([0-9.]+).*/\1 \2 \3 \4/p' |
        awk '$2 > 160 && $3 < 90 && $4 < 90 { n += $1 } END { print n + 0 }'
}

# "x y count": centroid of the white pixels of a w x h screenshot below its
# text block (the top two fifths).
white_centroid() {
    local file=$1 w=$2 h=$3 top
    top=$((h * 2 / 5))
    convert "$file" -crop "${w}x$((h - top))+0+$top" +repage txt:- |
        awk -F'[ ,:()]+' -v top="$top" 'NR > 1 && $0 ~ /#FFFFFF|#F[0-9A-F]F[0-9A-F]F[0-9A-F]/ { sx += $1; sy += $2 + top; n++ }
                          END { if (n) printf "%d %d %d\n", sx / n, sy / n, n; else print "0 0 0" }'
}

# Prints the id of <pid>'s window whose whole title matches the extended
# regular expression <title>, waiting up to 30 s; fails when <pid> ends first.
window_named() {
    local pid=$1 name=$2 w=""
    for _ in $(seq 1 300); do
        w=$(xdotool search --all --pid "$pid" --name "^$name\$" 2>/dev/null | head -n1 || true)
        [ -n "$w" ] && { echo "$w"; return 0; }
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
