#!/bin/bash
# Installs the Debian packages of one or more purposes; each purpose is a
# list in tools/deps/<purpose>.list (one package a line, # comments):
#   run       building the game and running it with a window
#   headless  running it without a display (virtual display, screenshot)
#   test      the test suite on top of run and headless
#   bench     the benchmarks
#   windows   the Windows cross build and wine
#
#   tools/install-deps.sh run headless     two purposes
#   tools/install-deps.sh                  every list
#
# Only what is missing is installed; when nothing is, it only checks. Runs
# as root, or as a user with sudo. Prints one line; apt's output goes to
# $SNAKE_LOG when that is set (the README commands set it), else to the
# terminal.
set -euo pipefail
deps=$(cd "$(dirname "$0")/deps" && pwd)

purposes=("$@")
if [ ${#purposes[@]} -eq 0 ]; then
  for f in "$deps"/*.list; do purposes+=("$(basename "$f" .list)"); done
fi

wanted=()
for purpose in "${purposes[@]}"; do
  list=$deps/$purpose.list
  [ -f "$list" ] || { echo "install-deps: no package list $list" >&2; exit 2; }
  while read -r p _; do
    case "$p" in ''|\#*) continue ;; esac
    wanted+=("$p")
  done < "$list"
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    case " ${missing[*]} " in *" $p "*) ;; *) missing+=("$p") ;; esac
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "packages: all ${#wanted[@]} present"
  exit 0
fi

SUDO=()
if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: ${#missing[@]} packages missing (${missing[*]});" \
         "run as root or as a user with sudo" >&2
    exit 1
  fi
  SUDO=(sudo)
  # Asked here, on the terminal, before apt's output goes to the log.
  sudo -v
fi
log=${SNAKE_LOG:-/dev/stdout}
echo "installing ${#missing[@]} package$([ ${#missing[@]} = 1 ] || echo s)"
{
  echo "== installing: ${missing[*]}"
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
} >>"$log" 2>&1
