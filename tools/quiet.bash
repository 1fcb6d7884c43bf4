# Quiet steps for the README commands (sourced by tools/run.sh and
# tools/test.sh): one short line per step on the terminal, everything else
# appended to the log file $SNAKE_LOG. A failing step prints the log's last
# lines and its path, and the script ends with the step's status.

# quiet_start <log file>
quiet_start() {
  export SNAKE_LOG=$1
  mkdir -p "$(dirname "$SNAKE_LOG")"
  : >"$SNAKE_LOG"
}

quiet_fail() {
  local status=$1
  echo "failed (status $status); the last lines of $SNAKE_LOG:" >&2
  tail -n 25 "$SNAKE_LOG" >&2
  echo "full log: $SNAKE_LOG" >&2
  exit "$status"
}

# step <command...>: runs the command with its output in the log.
step() {
  local status=0
  "$@" >>"$SNAKE_LOG" 2>&1 || status=$?
  [ "$status" = 0 ] || quiet_fail "$status"
}

# build_step <build dir> [cmake --build arguments...]: builds with the
# compiler output in the log, showing ninja's progress: in place on a
# terminal, every tenth part otherwise.
build_step() {
  local dir=$1
  shift
  local status=0 tty=0 shown=-1 line n total pct
  [ -t 1 ] && tty=1
  printf 'building'
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$SNAKE_LOG"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    pct=$((100 * n / total))
    if [ "$tty" = 1 ]; then
      printf '\rbuilding %d%% [%d/%d]' "$pct" "$n" "$total"
    elif [ $((pct / 10)) -gt "$shown" ]; then
      shown=$((pct / 10))
      printf ' %d%%' "$pct"
    fi
  done < <(cmake --build "$dir" "$@" 2>&1; echo "build status $?")
  status=$(tail -n 1 "$SNAKE_LOG" | sed -n 's/^build status //p')
  if [ "${status:-1}" = 0 ]; then
    echo " done"
  else
    echo
    quiet_fail "${status:-1}"
  fi
}
