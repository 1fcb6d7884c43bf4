#!/bin/bash
# Proves that the run command's package lists cover what it really uses,
# that its screenshot shows a drawn frame, and that README's install
# command works right after it: runs tools/run.sh from scratch (a new build
# directory, no display, the same as a new user's first run) and collects
#   - every program the run command and the scripts it calls start,
#   - every program any of its processes runs (compilers and linkers too),
#   - every shared object the game loads, also what it opens at run time
#     (the Vulkan loader and driver),
#   - every library snake links (ldd),
#   - every header outside the tree the compiler read, and the files and
#     programs CMake found while configuring.
# Each is mapped to its Debian package (dpkg -S), which must be in the
# dependency closure of tools/deps/run.list (headless.list added for the
# programs and the display-less run), or be part of every Debian system
# (Essential or Priority required).
#
# Environment: SNAKE_SOURCE_DIR.
set -euo pipefail
src=${SNAKE_SOURCE_DIR:?}
work=$(mktemp -d /tmp/snake-run-path.XXXXXX)
trap 'rm -rf "$work"' EXIT
build=$work/build
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- The run, traced ----------------------------------------------------------
# Every bash script of the run starts with this file (BASH_ENV): before each
# simple command it records the program that command starts.
cat >"$work/trace.bash" <<'TRACE'
set -T
__trace_cmd() {
    local words w t
    read -r -a words <<<"$1" || true
    for w in "${words[@]}"; do
        case "$w" in
            exec|command|builtin|time) continue ;;
            [A-Za-z_]*=*) continue ;;
        esac
        break
    done
    case "$w" in ''|\$*|\"*|\'*|\(*) return 0 ;; esac
    t=$(type -t -- "$w" 2>/dev/null) || return 0
    [ "$t" = file ] || return 0
    printf '%s\n' "$(readlink -f -- "$(type -P -- "$w")")" >>"$SNAKE_TRACE_FILE"
}
trap '__trace_cmd "$BASH_COMMAND"' DEBUG
TRACE
mkdir -p "$work/ld" "$work/cwd"
# A display that does not answer: the run takes its display-less path. No
# layer is loaded, as on a machine without the validation layer.
(cd "$work/cwd" &&
  BASH_ENV=$work/trace.bash SNAKE_TRACE_FILE=$work/programs \
  LD_DEBUG=libs LD_DEBUG_OUTPUT=$work/ld/p VK_LOADER_LAYERS_DISABLE='~all~' \
  DISPLAY=:987654 SNAKE_BUILD_DIR=$build "$src/tools/run.sh") >"$work/run.out" 2>&1 ||
  { cat "$work/run.out" >&2; fail "tools/run.sh failed"; }
grep -q '^snake exited with status 0$' "$work/run.out" || { cat "$work/run.out" >&2; fail "the game did not end cleanly"; }
[ -s "$work/cwd/snake-screenshot.png" ] || fail "no screenshot"
# A drawn frame: the red apple is in the picture.
red=$(convert "$work/cwd/snake-screenshot.png" -channel GB -negate +channel -separate \
  -evaluate-sequence min -threshold 75% -format '%[fx:round(mean*w*h)]' info:)
[ "$red" -ge 30 ] || fail "the screenshot shows no apple ($red red pixels)"
# README's install command works straight after the run command.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install after tools/run.sh failed"; }
for f in lib/libsnake_platform.a share/snake_platform/font.dds include/snake_platform/oldskool_graphics.h \
         lib/cmake/SnakePlatform/SnakePlatformConfig.cmake; do
  [ -s "$work/prefix/$f" ] || fail "cmake --install after tools/run.sh did not install $f"
done

# --- What was used --------------------------------------------------------------
# "kind path" lines; kind "run" must be covered by run.list alone.
used=$work/used
: >"$used"
sort -u "$work/programs" | sed 's/^/tool /' >>"$used"
ldd "$build/snake" | awk '$2 == "=>" && $3 ~ /^\// { print "run " $3 } $1 ~ /^\// { print "run " $1 }' >>"$used"
# The game's own process: what it loaded, at start and at run time.
game_ld=$(grep -l "initialize program: \./snake$" "$work"/ld/p.* | head -n1 || true)
[ -n "$game_ld" ] || fail "no loader trace of the game"
sed -n 's/.*calling init: \(\/.*\)$/run \1/p' "$game_ld" >>"$used"
grep -q 'libvulkan' "$game_ld" || fail "the game never loaded the Vulkan loader: trace is incomplete"
# The other processes (build tools and the like started by other programs
# than bash): the program each one ran. Their own libraries are their
# packages' business, and the linker loads whatever plugins are installed.
for f in "$work"/ld/p.*; do
  [ "$f" = "$game_ld" ] && continue
  sed -n 's/.*initialize program: \(\/.*\)$/\1/p' "$f" | while read -r p; do
    echo "tool $(readlink -f "$p")"
  done
done >>"$used"
# Headers the compiler read, from ninja's dependency log.
(cd "$build" && ninja -t deps) | awk '/^    \// { print "run " $1 }' >>"$used"
# Programs and files CMake found.
sed -n 's/^[A-Za-z0-9_]*:\(FILEPATH\|STRING\|PATH\|INTERNAL\)=\(\/.*\)$/\2/p' "$build/CMakeCache.txt" |
  while read -r p; do if [ -f "$p" ]; then echo "run $p"; fi; done >>"$used"
grep -h '^[A-Za-z0-9_]*_DIR:PATH=/' "$build/CMakeCache.txt" | sed 's/^[^=]*=//' |
  while read -r d; do ls "$d"/*[Cc]onfig.cmake 2>/dev/null | sed 's/^/run /' || true; done >>"$used"

# Files of the tree and the build are nobody's package.
sort -u "$used" | awk -v a="$src/" -v b="$work/" 'index($2, a) != 1 && index($2, b) != 1' >"$used.sorted"

# --- Files to packages ------------------------------------------------------------
# dpkg knows each file under the path its package ships it at: try the path,
# its target, and both with and without /usr (merged /usr).
owner() {
  local p=$1 c out
  for c in "$p" "$(readlink -f "$p")"; do
    for c in "$c" "${c#/usr}" "/usr$c"; do
      out=$(dpkg -S "$c" 2>/dev/null | grep -v '^diversion' | head -n1) || continue
      [ -n "$out" ] && { echo "${out%%: *}" | tr -d ' ' | cut -d, -f1; return 0; }
    done
  done
  return 1
}
# The common case in one pass.
awk '{ print $2 }' "$used.sorted" | xargs -r dpkg -S 2>/dev/null | grep -v '^diversion' |
  awk -F': ' '{ print $2 "\t" $1 }' | sort -u -t$'\t' -k1,1 >"$work/owners" || true

closure() {
  local lists=("$@") pkgs=()
  for l in "${lists[@]}"; do
    while read -r p _; do case "$p" in ''|\#*) ;; *) pkgs+=("$p") ;; esac; done <"$src/tools/deps/$l.list"
  done
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "${pkgs[@]}" | grep -v '^ ' | tr -d '<>' | sed 's/:.*//' | sort -u
}
closure run >"$work/closure.run"
closure run headless >"$work/closure.headless"
dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' |
  awk '$2 == "yes" || $3 == "required" { print $1 }' | sort -u >"$work/base"

bad=0
checked=0
while read -r kind path; do
  pkg=$(awk -F'\t' -v p="$path" '$1 == p { print $2; exit }' "$work/owners" | cut -d, -f1 | tr -d ' ')
  [ -n "$pkg" ] || pkg=$(owner "$path") || { echo "not from a Debian package: $path ($kind)" >&2; bad=1; continue; }
  pkg=${pkg%%:*}
  checked=$((checked + 1))
  grep -qx "$pkg" "$work/base" && continue
  case "$kind" in
    run) grep -qx "$pkg" "$work/closure.run" ;;
    tool) grep -qx "$pkg" "$work/closure.headless" ;;
  esac && continue
  echo "$path comes from $pkg, which tools/deps/run.list$([ "$kind" = tool ] && echo ' or headless.list') does not bring" >&2
  bad=1
done <"$used.sorted"

# The display check runs before the display-less packages are installed.
xdpyinfo_pkg=$(owner "$(command -v xdpyinfo)") || fail "xdpyinfo is not installed"
grep -qx "${xdpyinfo_pkg%%:*}" "$work/closure.run" || { echo "xdpyinfo ($xdpyinfo_pkg) is not brought by run.list" >&2; bad=1; }

[ "$bad" = 0 ] || fail "the run command uses packages its lists do not install"
echo "run path: $checked files checked, $(wc -l <"$work/closure.run") packages in run.list's closure"
