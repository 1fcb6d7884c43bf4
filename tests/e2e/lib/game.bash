# Shared steps of the end-to-end scripts that drive the real game.
# The sourcing script defines fail() and sets game_pid when it starts the game.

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
