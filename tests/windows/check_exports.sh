#!/bin/bash
# Checks that an executable exports exactly the documented interface:
#   check_exports.sh pe  <snake.exe> <build dir>   the PE export table
#                                       (objdump -p); also that it is a
#                                       self-contained console program
#   check_exports.sh elf <snake> <build dir>       the dynamic symbol table (nm -D)
# The documented interface is every call declared with SNAKE_API in the
# headers that `cmake --install <build dir>` installs. Both ways: every one
# is exported under its plain C name, and nothing else of the program is
# (no internal call, no C++ name). Also that the program carries all four
# built-in shader modules: the start, end and size symbol of each in its
# symbol table.
set -euo pipefail
kind=$1 exe=$2 build=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names=$work/exported symbols=$work/symbols declared=$work/declared

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; echo "cmake --install $build failed" >&2; exit 1; }
headers=("$work"/prefix/include/snake_platform/*.h)

# The name before the first "(" after each SNAKE_API, comments and
# preprocessor lines (export.h's own definitions) left out.
for h in "${headers[@]}"; do grep -v '^[[:space:]]*#' "$h" | sed 's://.*$::'; done |
  tr '\n' ' ' | sed 's:/\*\([^*]\|\*\+[^*/]\)*\*\+/::g' >"$work/text"
grep -o 'SNAKE_API[^;(]*(' "$work/text" |
  sed -E 's/^.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\($/\1/' | sort -u >"$declared"
# A declaration the pattern above misreads would go unchecked: every
# SNAKE_API must have given one distinct name.
uses=$(grep -o '\bSNAKE_API\b' "$work/text" | wc -l)
if [ "$uses" = 0 ] || [ "$(wc -l <"$declared")" != "$uses" ]; then
  echo "$uses uses of SNAKE_API in the installed headers, but $(wc -l <"$declared") names read from them:" >&2
  tr '\n' ' ' <"$declared" >&2; echo >&2
  exit 1
fi

case "$kind" in
  pe)
    objdump=objdump
    command -v x86_64-w64-mingw32-objdump >/dev/null && objdump=x86_64-w64-mingw32-objdump
    nm=nm
    command -v x86_64-w64-mingw32-nm >/dev/null && nm=x86_64-w64-mingw32-nm
    pe_headers=$("$objdump" -p "$exe")
    # Rows of the name pointer table: "[   3] TG_Init"
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$pe_headers" |
      awk '/^[[:space:]]*\[ *[0-9]+\]/ { print $NF }' | sort -u >"$names"
    # Also a console program (standard output and exit status work as on
    # any console), in one file: no compiler run-time, SDL2 or libsodium DLL.
    grep -q 'Subsystem.*(Windows CUI)' <<<"$pe_headers" ||
      { echo "$exe is not a console program" >&2; exit 1; }
    if grep -iE 'DLL Name: (lib|sdl)' <<<"$pe_headers" >&2; then
      echo "$exe needs DLLs beside the system's" >&2; exit 1
    fi
    ;;
  elf)
    nm=nm
    # Left out: the C run-time's and the linker's own symbols, which every
    # program has, and versioned names, which are a library's data copied
    # into the program (stdout@GLIBC_2.2.5).
    nm -D --defined-only "$exe" | awk 'NF >= 3 && $3 !~ /@/ { print $3 }' |
      grep -vxE '_start|_init|_fini|_IO_stdin_used|__data_start|data_start|_edata|_end|__bss_start' |
      sort -u >"$names"
    ;;
  *) echo "usage: $0 pe|elf <executable> <build dir>" >&2; exit 2 ;;
esac

status=0
echo "$(wc -l <"$names") exported names in $exe, $(wc -l <"$declared") calls declared with SNAKE_API"
missing=$(comm -23 "$declared" "$names" | tr '\n' ' ')
if [ -n "$missing" ]; then
  echo "declared with SNAKE_API but not exported: $missing" >&2
  status=1
fi
extra=$(comm -13 "$declared" "$names" | tr '\n' ' ')
if [ -n "$extra" ]; then
  echo "exported but not declared with SNAKE_API: $extra" >&2
  status=1
fi

"$nm" --defined-only "$exe" | awk 'NF >= 3 { print $3 }' >"$symbols"
shader_modules=(oldskool_vert oldskool_frag fullscreen_tri_vert tonemap_1x_frag)
missing=()
for m in "${shader_modules[@]}"; do
  for part in start end size; do
    grep -qx "_binary_${m}_spv_${part}" "$symbols" || missing+=("_binary_${m}_spv_${part}")
  done
done
echo "$(grep -c '^_binary_.*_spv_\(start\|end\|size\)$' "$symbols" || true) shader module symbols in $exe"
if [ ${#missing[@]} -gt 0 ]; then
  echo "shader module symbols missing: ${missing[*]}" >&2
  status=1
fi
exit $status
